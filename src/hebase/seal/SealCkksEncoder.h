#ifndef VOSTRINE_HEBASE_SEAL_SEALCKKSENCODER_H
#define VOSTRINE_HEBASE_SEAL_SEALCKKSENCODER_H

#include "hebase/impl/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace vostrine {

class SealCkksContext;
class SealCkksPlaintext;
class SealCkksCiphertext;

/// Encodes numbers into SEAL CKKS plaintexts at the parameters and scale of a
/// chain index, decodes them, and encrypts and decrypts with the context's
/// keys. Non-finite values are refused with std::invalid_argument.
class SealCkksEncoder : public AbstractEncoder
{
public:
  explicit SealCkksEncoder(const SealCkksContext& he);
  ~SealCkksEncoder() override;

  /// An explicit scale used at every chain index; no check.
  void setDefaultScale(double scale) override;
  /// The explicit scale when set; else the context's accurate scale of the
  /// chain index under accurate scaling; else the context's default scale.
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;

  /// Encoding is deterministic; values that differ cost an inverse FFT and
  /// an NTT a prime.
  bool sharesEqualEncodings() const override { return true; }

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& dest, int value, int chainIndex) const override;
  void encode(AbstractPlaintext& dest, double value, int chainIndex) const override;
  void encode(AbstractPlaintext& dest,
              const std::vector<double>& values,
              int chainIndex) const override;
  void encode(AbstractPlaintext& dest,
              const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  const SealCkksContext& he;
  /// -1.0: no explicit scale.
  double defaultScale = -1.0;

  template <typename T>
  void encodeAtChainIndex(AbstractPlaintext& dest, const T& values, int chainIndex) const;
};

} // namespace vostrine

#endif
