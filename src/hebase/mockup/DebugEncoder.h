#ifndef VOSTRINE_HEBASE_MOCKUP_DEBUGENCODER_H
#define VOSTRINE_HEBASE_MOCKUP_DEBUGENCODER_H

#include "hebase/impl/AbstractEncoder.h"

#include <complex>
#include <memory>
#include <vector>

namespace vostrine {

class DebugContext;
class DebugCiphertext;

/// The encoder of a debug context: one encoder of each wrapped context.
/// Encoding and encryption fill both halves; decoding and decryption results
/// are those of the first context.
class DebugEncoder : public AbstractEncoder
{
public:
  explicit DebugEncoder(const DebugContext& he);

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;

  /// The first encoder only: the second context is the reference.
  void setDecryptAddedNoiseEnabled(bool enabled) override;
  bool getDecryptAddedNoiseEnabled() const override;
  void setDecryptAddedNoisePrecision(int precision) override;
  int getDecryptAddedNoisePrecision() const override;

  using AbstractEncoder::encode;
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

  /// First half minus second half, slot by slot (signed).
  std::vector<double> diffDouble(const DebugCiphertext& c) const;
  /// The modulus of the complex difference of the halves, slot by slot.
  std::vector<double> diffComplex(const DebugCiphertext& c) const;

private:
  const DebugContext& he;
  std::shared_ptr<AbstractEncoder> encoder1;
  std::shared_ptr<AbstractEncoder> encoder2;
};

} // namespace vostrine

#endif
