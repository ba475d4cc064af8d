#ifndef VOSTRINE_MATH_SHAPE_CTILEREDUCER_H
#define VOSTRINE_MATH_SHAPE_CTILEREDUCER_H

namespace vostrine {

class CTile;

/// Combines a stream of ciphertext tiles into one result tile by one binary
/// tile operation applied in place on the left operand. Subclasses choose the
/// order of evaluation. A reducer serves one reduction on one thread; it does
/// not own the result tile, which must outlive it.
class CTileReducer
{
public:
  /// A free operation: changes target in place using source.
  using Func = void (*)(CTile& target, const CTile& source);
  /// A member operation of the target, such as &CTile::add or &CTile::multiply.
  using Op = void (CTile::*)(const CTile& source);

  /// Reduces by the member operation op; a null op throws std::invalid_argument.
  CTileReducer(CTile& result, Op op);
  /// Reduces by the free function func; a null func throws std::invalid_argument.
  CTileReducer(CTile& result, Func func);
  virtual ~CTileReducer() = default;

  // Several reducers writing one result tile would corrupt it.
  CTileReducer(const CTileReducer&) = delete;
  CTileReducer& operator=(const CTileReducer&) = delete;

  /// Adds one tile to the reduction.
  virtual void push(const CTile& c) = 0;
  /// Completes the result tile from every tile pushed so far.
  virtual void flush() = 0;

  /// Applies func to (target, source) when it is set, else target.*op(source).
  void runReduce(CTile& target, const CTile& source) const;

  /// The number of tiles pushed so far.
  int getCount() const { return count; }
  CTile& getResult() const { return *result; }

protected:
  CTile* result;
  Func func = nullptr;
  Op op = nullptr;
  int count = 0;
};

} // namespace vostrine

#endif
