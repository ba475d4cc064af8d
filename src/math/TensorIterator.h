#ifndef VOSTRINE_MATH_TENSORITERATOR_H
#define VOSTRINE_MATH_TENSORITERATOR_H

#include "math/TensorIteratorTarget.h"

#include <ostream>
#include <vector>

namespace vostrine {

/// Walks the multi-indices of a shape, keeping the flat position of the current
/// one, in first order (dimension 0 fastest, the storage order of dense tensors)
/// or last order (the last dimension fastest, row-major). Every index change is
/// reported to an optional target; an iterator is itself a target, so
/// iterators can follow one another. Copies notify the same target.
class TensorIterator : public TensorIteratorTarget
{
public:
  TensorIterator(const std::vector<int>& dims, bool firstOrder);
  ~TensorIterator() override = default;

  /// Moves one index, keeping the position, and tells the target. Setting the
  /// current value does nothing; a clamped dimension refuses another value.
  void set(int dim, int value) override;

  /// Advances to the next multi-index of the scan; false when the scan wrapped
  /// around to its first multi-index.
  bool next();

  /// Like next, but the carry starts at dim; faster dimensions stay untouched.
  bool nextFromDim(int dim);

  /// Advances one dimension by one, wrapping to 0; false when it wrapped or
  /// when the dimension is clamped or of size 1.
  bool nextDim(int dim);

  /// nextDim without the clamp and size-1 tests.
  bool nextDimImpl(int dim);

  /// Fixes a dimension at a value and removes it from the scan.
  void clamp(int dim, int value);

  /// Removes every clamp and returns every index to 0.
  void reset();

  /// Jumps to a flat position in [0, size()) and tells the target every index.
  void setPos(int pos);

  /// Attaches the target (not owned) and tells it the whole multi-index.
  void setTarget(TensorIteratorTarget& target);

  /// Tells the target the current value of one index again.
  void updateTarget(int dim);

  void calcDimSteps();
  void calcScanDims();

  virtual void debugPrint(std::ostream& out) const;

  /// Whether the current multi-index lies inside the shape.
  virtual bool isValid() const { return true; }

  const std::vector<int>& getDims() const { return dims; }
  int getNumDims() const { return static_cast<int>(dims.size()); }
  int getIndex(int dim) const { return indexes[dim]; }
  const std::vector<int>& getIndexes() const { return indexes; }
  /// The change of the position when one index grows by one.
  const std::vector<int>& getDimSteps() const { return dimSteps; }
  int getPos() const { return pos; }
  int size() const { return numElements; }
  bool isFirstOrder() const { return firstOrder; }

protected:
  bool isClamped(int dim) const;

  /// Moves the index and position and tells the target, with no checks.
  void moveIndex(int dim, int value);

private:
  std::vector<int> dims;
  bool firstOrder;
  int pos = 0;
  std::vector<int> indexes;
  std::vector<int> dimSteps;
  std::vector<int> dimRewinds;
  std::vector<int> scanDims;
  std::vector<bool> clampedDims;
  int numElements = 1;
  TensorIteratorTarget* target = nullptr;

  /// One step of a scan on one dimension: grows it, or wraps it to 0.
  bool advance(int dim);

  /// Whether a scan may advance the dimension.
  bool isScannable(int dim) const;

  /// The dimensions in scan order, fastest first.
  std::vector<int> dimsFastestFirst() const;

  void tellTarget(int dim);
};

std::ostream& operator<<(std::ostream& out, const TensorIterator& it);

} // namespace vostrine

#endif
