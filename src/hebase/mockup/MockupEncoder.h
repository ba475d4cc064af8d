#ifndef VOSTRINE_HEBASE_MOCKUP_MOCKUPENCODER_H
#define VOSTRINE_HEBASE_MOCKUP_MOCKUPENCODER_H

#include "hebase/impl/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace vostrine {

class MockupContext;

/// Moves values between vectors, mockup plaintexts and mockup ciphertexts
/// with no encoding error and no encryption. Another backend's plaintext or
/// ciphertext fails with std::bad_cast.
class MockupEncoder : public AbstractEncoder
{
public:
  explicit MockupEncoder(const MockupContext& he);

  void setDefaultScale(double scale) override;
  /// The same default scale at every chain index.
  double getDefaultScale(int chainIndex) const override;
  /// The default scale becomes 1.0.
  void restoreDefaultScale() override;

  using AbstractEncoder::encode;
  /// Fills the plaintext with the values, then zeros up to the slot count;
  /// more values than slots fail the assertion
  /// "p.rawVals.size() == p.slotCount()".
  void encode(AbstractPlaintext& dest,
              const std::vector<double>& values,
              int chainIndex) const override;
  void encode(AbstractPlaintext& dest,
              const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;
  /// Exact: no noise is ever added.
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  const MockupContext& he;
  double defaultScale;

  template <typename T>
  void encodeValues(AbstractPlaintext& dest, const std::vector<T>& values, int chainIndex) const;
};

} // namespace vostrine

#endif
