#ifndef VOSTRINE_HEBASE_MOCKUP_CIRCUITENCODER_H
#define VOSTRINE_HEBASE_MOCKUP_CIRCUITENCODER_H

#include "hebase/impl/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace vostrine {

class CircuitContext;
class DoubleTensor;
class ComplexTensor;
class TTShape;

/// The encoder of a circuit-recording context: encoding stores slot values
/// in the plaintext, encryption records an input ciphertext, decryption hands
/// the stored values back.
class CircuitEncoder : public AbstractEncoder
{
public:
  explicit CircuitEncoder(const CircuitContext& ctx);

  void setDefaultScale(double scale) override { defaultScale = scale; }
  double getDefaultScale(int) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

  using AbstractEncoder::encode;
  /// Checks the value count before the plaintext changes.
  void encode(AbstractPlaintext& dest, const std::vector<double>& values, int chainIndex) const override;
  void encode(AbstractPlaintext& dest,
              const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  using AbstractEncoder::encodeEncrypt;
  /// Checks the ciphertext's kind before anything is recorded.
  void encodeEncrypt(AbstractCiphertext& dest,
                     const std::vector<double>& values,
                     int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& dest,
                     const std::vector<std::complex<double>>& values,
                     int chainIndex) const override;

  /// Records tile tileIndex of tensor tensorId (stored once in the tensor
  /// repository) as an extraction followed by an encoding at chainIndex.
  void encodeWithMTile(AbstractPlaintext& p,
                       int tensorId,
                       const DoubleTensor& tensor,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const;
  void encodeWithMTile(AbstractPlaintext& p,
                       int tensorId,
                       const ComplexTensor& tensor,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const;

  const HeContext& getHeContext() const override;

private:
  const CircuitContext& ctx;
  double defaultScale = 1.0;

  template <typename T>
  void storeValues(AbstractPlaintext& dest, const std::vector<T>& values, int chainIndex) const;
  void recordMTile(AbstractPlaintext& p, int tensorId, int tileIndex, int chainIndex) const;
};

} // namespace vostrine

#endif
