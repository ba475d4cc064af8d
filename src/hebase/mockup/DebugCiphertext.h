#ifndef VOSTRINE_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H

#include "hebase/impl/AbstractCiphertext.h"

#include <complex>
#include <functional>
#include <memory>
#include <string>

namespace vostrine {

class DebugContext;

/// A ciphertext of a debug context: one ciphertext of each wrapped context.
/// Every operation is applied to both halves, logged, and then verified: the
/// halves must still decrypt to the same values within the context's
/// threshold, or the divergence is reported on standard output and
/// "DebugCiphertext verification error" is thrown.
class DebugCiphertext : public AbstractCiphertext
{
public:
  DebugCiphertext(const DebugContext& he,
                  std::shared_ptr<AbstractCiphertext> c1,
                  std::shared_ptr<AbstractCiphertext> c2);
  /// Deep-copies both halves; the copy starts with an empty log.
  DebugCiphertext(const DebugCiphertext& src);
  ~DebugCiphertext() override;

  /// Both halves, then the mean errors between them.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// Both halves count the copy that a clone would.
  void countCopy() const override;

  /// The body of c1, then that of c2; nothing logged or compared.
  std::streamoff save(std::ostream& out) const override;
  /// Reads both halves into fresh ciphertexts and installs them only when
  /// both loaded (a failed load leaves this ciphertext as it was); then
  /// logged and verified as "load".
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

  using AbstractCiphertext::addScalar;
  using AbstractCiphertext::multiplyScalar;
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  void multiplyScalar(int scalar) override;
  void multiplyScalar(double scalar) override;

  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;

  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;

  /// Raises the first half only; the second is resynchronised by the caller
  /// (copyFirstToSecond). Nothing logged or verified.
  void remod(int chainIndex) override;

  int slotCount() const override;
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override;
  bool isTransparent() const override;

  /// Appends name to the log, then verifies with "After operation " + name.
  void verifyAndLog(const std::string& name);
  void addToLog(const std::string& text);

  /// Compares the halves slot by slot, real and imaginary parts each against
  /// the threshold; a NaN difference fails. Does nothing when the threshold
  /// is negative; only warns when a context has no secret key.
  void assertSimilar(const std::string& text) const;

  /// The mean over the slots of the absolute differences of the real parts.
  double getMeanAbsoluteError() const;

  /// Overwrites one half with a re-encryption of the values of the other, at
  /// the chain index of the first half. Nothing logged or verified.
  void copyFirstToSecond();
  void copySecondToFirst();

  const std::shared_ptr<AbstractCiphertext>& getC1() const { return c1; }
  const std::shared_ptr<AbstractCiphertext>& getC2() const { return c2; }
  const std::string& getOperationLog() const { return operationLog; }

private:
  const DebugContext& debugContext;
  std::shared_ptr<AbstractCiphertext> c1;
  std::shared_ptr<AbstractCiphertext> c2;
  std::string operationLog;

  using CipherOp = void (AbstractCiphertext::*)(const AbstractCiphertext&);
  using PlainOp = void (AbstractCiphertext::*)(const AbstractPlaintext&);

  /// Applies op to c1 and then to c2, then logs and verifies name.
  void onBoth(const std::string& name, const std::function<void(AbstractCiphertext&)>& op);
  void withCipher(const std::string& name, const AbstractCiphertext& other, CipherOp op);
  void withPlain(const std::string& name, const AbstractPlaintext& plain, PlainOp op);

  void reportDivergence(size_t slot, double v1, double v2, double diff) const;
};

} // namespace vostrine

#endif
