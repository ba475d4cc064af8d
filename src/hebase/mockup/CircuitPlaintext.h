#ifndef VOSTRINE_HEBASE_MOCKUP_CIRCUITPLAINTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_CIRCUITPLAINTEXT_H

#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/SlotValues.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace vostrine {

class CircuitContext;

/// The plaintext of a circuit-recording context: slot values set by the
/// encoder and the id under which they enter the circuit.
class CircuitPlaintext : public AbstractPlaintext
{
public:
  /// The largest value count of a loaded record.
  static constexpr uint64_t MAX_VALUES = 100000;

  /// Takes a fresh id.
  explicit CircuitPlaintext(const CircuitContext& ctx);
  CircuitPlaintext(const CircuitPlaintext& src) = default;
  ~CircuitPlaintext() override = default;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  /// Takes a fresh id; records nothing. A failed load changes nothing.
  std::streamoff load(std::istream& in) override;

  void toDevice(DeviceType type, int id) override { device = Device(type, id); }
  Device getCurrentDevice() const override { return device; }

  using AbstractPlaintext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;

  void setScale(double) override {}
  double getScale() const override { return 1.0; }

  int slotCount() const override;

  uint64_t getId() const { return id; }
  bool isLogged() const { return logged; }
  const CircuitValues& getRawValues() const { return rawVals; }

private:
  friend class CircuitEncoder;

  CircuitValues rawVals;
  int32_t chainIndex = -1;
  Device device{DEVICE_CPU, 0};
  uint64_t id;
  bool logged = false;
  const CircuitContext& ctx;
};

} // namespace vostrine

#endif
