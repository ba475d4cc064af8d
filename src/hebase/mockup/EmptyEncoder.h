#ifndef VOSTRINE_HEBASE_MOCKUP_EMPTYENCODER_H
#define VOSTRINE_HEBASE_MOCKUP_EMPTYENCODER_H

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractEncoder.h"

#include <complex>
#include <vector>

namespace vostrine {

class EmptyContext;

/// The encoder of the empty backend: values are ignored, decoding gives
/// zeros; only chain indexes and devices are passed on, and every operation
/// is counted on the context.
class EmptyEncoder : public AbstractEncoder
{
public:
  explicit EmptyEncoder(const EmptyContext& he);

  void setDefaultScale(double scale) override { defaultScale = scale; }
  /// The same at every chain index.
  double getDefaultScale(int) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

  using AbstractEncoder::encode;
  /// Counts "encode", then sets the plaintext's chain index and moves it to
  /// this encoder's default device.
  void encode(AbstractPlaintext& dest,
              const std::vector<double>& values,
              int chainIndex) const override;
  void encode(AbstractPlaintext& dest,
              const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  /// slotCount() zeros; both forms count "decodeDouble".
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& src) const override;

  /// Passes the chain index and device of src on to dest.
  void encrypt(AbstractCiphertext& dest, const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& dest, const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  const EmptyContext& he;
  double defaultScale = 1.0;

  void encodeAt(AbstractPlaintext& dest, int chainIndex) const;
  void countAt(RunStats::OperationType type, int chainIndex, const Device& device) const;
};

} // namespace vostrine

#endif
