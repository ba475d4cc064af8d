#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H

#include "hebase/mockup/SlotValues.h"
#include "hebase/mockup/TrackingCiphertext.h"

#include <complex>
#include <iostream>
#include <memory>

namespace vostrine {

class MockupContext;
struct MockupSavedBody;
class MockupPlaintext;

/// A mockup ciphertext: its slot values in the clear, as complex numbers of
/// long double, with a chain index, a scale and a device. Operations compute
/// the exact result, follow the CKKS chain-index rules (a multiplication with
/// rescaling consumes one chain index), count themselves and report the
/// largest magnitude of their new values to the context. Arithmetic never
/// changes the scale.
class MockupCiphertext : public TrackingCiphertext
{
public:
  using Values = MockupValues;

  explicit MockupCiphertext(const MockupContext& he);
  MockupCiphertext(const MockupCiphertext& src) = default;
  /// Takes the values; copies every other member.
  MockupCiphertext(MockupCiphertext&& src) noexcept;
  ~MockupCiphertext() override = default;

  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Chain index, scale, count (8 bytes) and the values narrowed to doubles.
  std::streamoff save(std::ostream& out) const override;
  /// A count above 100000 or a truncated body fails and changes nothing.
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;

  void addPlain(const AbstractPlaintext& plain) override;
  void addPlainRaw(const AbstractPlaintext& plain) override;
  void subPlain(const AbstractPlaintext& plain) override;
  void subPlainRaw(const AbstractPlaintext& plain) override;
  void multiplyPlain(const AbstractPlaintext& plain) override;
  void multiplyPlainRaw(const AbstractPlaintext& plain) override;

  void square() override;
  void squareRaw() override;

  using AbstractCiphertext::multiplyScalar;
  /// Exact integer product, counted as "multiplyPlainRaw"; no rescale.
  void multiplyScalar(int scalar) override;
  void multiplyImaginaryUnit() override;

  void relinearize() override;
  void rescale() override;
  /// One chain index down; the scale is kept.
  void rescaleRaw() override;

  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  /// Slot i receives slot i + n, cyclically; counted as one rotation by n.
  void rotate(int n) override;

  using AbstractCiphertext::innerSum;
  void innerSum(int rot1, int rot2, bool reverse) override;

  using AbstractCiphertext::setChainIndex;
  /// Lowers the chain index (0 <= ci <= min(top, current)); nothing when the
  /// context has no explicit chain indexes.
  void setChainIndex(int ci) override;
  /// The stored chain index, or -1 on a context without explicit chain indexes.
  int getChainIndex() const override;

  int slotCount() const override;

  /// Multiplies the values by factor; the scale is kept.
  void multiplyByChangingScale(double factor) override;

  // One pass over the operands' values into a new ciphertext, counted as
  // the in-place form on a clone: the copy, then the operation.
  std::shared_ptr<AbstractCiphertext> getAdd(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getAddRaw(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getSub(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getSubRaw(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getMultiply(const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyRaw(
      const AbstractCiphertext& other) const override;
  std::shared_ptr<AbstractCiphertext> getAddPlain(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getAddPlainRaw(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getSubPlain(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getSubPlainRaw(const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyPlain(
      const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyPlainRaw(
      const AbstractPlaintext& plain) const override;
  std::shared_ptr<AbstractCiphertext> getSquare() const override;
  std::shared_ptr<AbstractCiphertext> getSquareRaw() const override;
  std::shared_ptr<AbstractCiphertext> getNegate() const override;
  std::shared_ptr<AbstractCiphertext> getConjugate() const override;
  using AbstractCiphertext::getAddScalar;
  std::shared_ptr<AbstractCiphertext> getAddScalar(double scalar) const override;
  std::shared_ptr<AbstractCiphertext> getAddScalar(
      const std::complex<double>& scalar) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyScalar(int scalar) const override;
  std::shared_ptr<AbstractCiphertext> getMultiplyScalarRaw(double scalar) const override;

  bool isEmpty() const override { return values.empty(); }

  void validateCompatibility(const MockupCiphertext& other) const;
  void validateCompatibility(const MockupPlaintext& other) const;
  void validateSameDevice(const AbstractCiphertext& other) const;
  void validateSameDevice(const AbstractPlaintext& other) const;

  const Values& getValues() const { return values; }
  /// Replaces the values (no update of the seen maxima, nothing counted).
  void setValues(Values v) { values = std::move(v); }
  const MockupContext& getMockupContext() const { return mockupHe; }

private:
  friend class MockupEncoder;
  friend struct MockupSavedBody;

  Values values;
  double scale = 1.0;
  const MockupContext& mockupHe;

  /// Reports the values at getChainIndex() to the context's seen maxima.
  void updateSeenValues() const;
  const Values& valuesRef() const { return values; }
  /// Exchanges chain index, scale and values with the body.
  void swapBody(MockupSavedBody& body);
  const MockupCiphertext& checkedOperand(const AbstractCiphertext& other) const;
  const MockupPlaintext& checkedOperand(const AbstractPlaintext& other) const;
  /// Real and imaginary parts multiplied by factor; update.
  void scaleValues(long double factor);
  /// Value i becomes op(value i, operand's value i).
  template <typename Op>
  void combine(const Values& operand, Op op);

  /// A new ciphertext of the context (of the kind it makes, which may derive
  /// from this one's) with this one's chain index, scale and device and no
  /// values.
  std::shared_ptr<MockupCiphertext> newResult() const;
  /// A new ciphertext whose value i is op(value i), reported as combine does.
  template <typename Op>
  std::shared_ptr<MockupCiphertext> mapped(Op op) const;
  /// A new ciphertext whose value i is op(value i, operand's value i),
  /// reported as combine does.
  template <typename Op>
  std::shared_ptr<MockupCiphertext> combined(const Values& operand, Op op) const;
  /// The checks and the count of the in-place form called timer, then
  /// combined with the operand's values.
  template <typename Operand, typename Op>
  std::shared_ptr<MockupCiphertext> combinedWith(const char* timer,
                                                 const Operand& other,
                                                 RunStats::OperationType type,
                                                 Op op) const;
};

} // namespace vostrine

#endif
