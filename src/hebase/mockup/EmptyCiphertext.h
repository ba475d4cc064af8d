#ifndef VOSTRINE_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H

#include "hebase/mockup/TrackingCiphertext.h"

#include <memory>

namespace vostrine {

class EmptyContext;

/// A ciphertext of the empty backend: a chain index, a device and whether it
/// was ever given content. Operations check and lower chain indexes as a
/// levelled scheme does and count themselves; no data is held.
///
/// Saved body: the stored chain index (4 bytes, little-endian, signed) and
/// the content flag (1 byte).
class EmptyCiphertext : public TrackingCiphertext
{
public:
  explicit EmptyCiphertext(const EmptyContext& he);
  EmptyCiphertext(const EmptyCiphertext& src) = default;
  ~EmptyCiphertext() override = default;

  /// Counts "cCopy" unless the chain index reads -1.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  std::streamoff save(std::ostream& out) const override;
  /// Reads both fields before anything changes: a failed load leaves the
  /// ciphertext as it was.
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  /// multiplyRaw, relinearize, rescale.
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;

  void addPlain(const AbstractPlaintext& plain) override;
  void addPlainRaw(const AbstractPlaintext& plain) override;
  void subPlain(const AbstractPlaintext& plain) override;
  void subPlainRaw(const AbstractPlaintext& plain) override;
  /// multiplyPlainRaw, rescale.
  void multiplyPlain(const AbstractPlaintext& plain) override;
  void multiplyPlainRaw(const AbstractPlaintext& plain) override;

  /// squareRaw, relinearize, rescale.
  void square() override;
  void squareRaw() override;

  using AbstractCiphertext::multiplyScalar;
  /// Counted as a plaintext multiplication; the chain index stays.
  void multiplyScalar(int scalar) override;
  void multiplyImaginaryUnit() override;

  void relinearize() override;
  /// Counts "rescaleRaw", then lowers the chain index by one.
  void rescale() override;
  void rescaleRaw() override;

  /// The scale is not stored: getScale() is always 1.0.
  void setScale(double scale) override;
  double getScale() const override;

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;

  /// While rot < limit: adds a copy rotated by rot (by -rot when reverse)
  /// and doubles rot. Both must be positive.
  using AbstractCiphertext::innerSum;
  void innerSum(int rot, int limit, bool reverse) override;

  /// Gives the ciphertext content. With explicit chain indexes, the new one
  /// must lie in 0 .. top and not above the current one (any, for a
  /// ciphertext that has none yet).
  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  /// -1 when the context does not support explicit chain indexes.
  int getChainIndex() const override;
  int slotCount() const override;

  /// Throws "Not implemented".
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override { return !hasContent; }

  /// The chain-index check of two operands: equal chain indexes unless the
  /// context manages them ("mismatching chain indexes").
  void validateCompatibility(const AbstractCiphertext& other) const;
  void validateCompatibility(const AbstractPlaintext& other) const;

private:
  const EmptyContext& emptyHe;
  bool hasContent = false;

  void validateChainIndexes(int otherChainIndex) const;
};

} // namespace vostrine

#endif
