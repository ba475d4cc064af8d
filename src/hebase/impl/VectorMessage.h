#ifndef VOSTRINE_HEBASE_IMPL_VECTORMESSAGE_H
#define VOSTRINE_HEBASE_IMPL_VECTORMESSAGE_H

#include "hebase/impl/AbstractMessage.h"

#include <complex>
#include <vector>

namespace vostrine {

/// The message of a vector of complex slot values: what every context's
/// createAbstractMessage returns.
class VectorMessage : public AbstractMessage
{
  std::vector<std::complex<double>> values;

public:
  explicit VectorMessage(const HeContext& he) : AbstractMessage(he) {}
  VectorMessage(const VectorMessage& src) = default;
  ~VectorMessage() override = default;

  /// Replaces the values; at most the context's slot count of them, otherwise
  /// the content stays unchanged.
  void set(const std::vector<std::complex<double>>& vals) override;

  /// The number of stored values, not the context's slot count.
  int slotCount() const override { return static_cast<int>(values.size()); }

  void toDevice(DeviceType, int) override {}

  const std::vector<std::complex<double>>& getValues() const { return values; }
};

} // namespace vostrine

#endif
