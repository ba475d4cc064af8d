#ifndef VOSTRINE_HEBASE_MOCKUP_CIRCUITCIPHERTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_CIRCUITCIPHERTEXT_H

#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/mockup/SlotValues.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vostrine {

class CircuitContext;
class CircuitPlaintext;

namespace circuit {
class Node;
class BinaryPtxtNode;
} // namespace circuit

/// The ciphertext of a circuit-recording context: the id of the node that
/// produces its current value, that value's chain index and device, and the
/// values it was encrypted or loaded with. Every operation records a node.
class CircuitCiphertext : public AbstractCiphertext
{
public:
  /// The largest value count of a loaded record.
  static constexpr int MAX_VALUES = 100000;

  explicit CircuitCiphertext(const CircuitContext& ctx);
  CircuitCiphertext(const CircuitCiphertext& src) = default;
  ~CircuitCiphertext() override = default;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  /// Takes a new id and records the loaded values as an input.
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

  void multiplyImaginaryUnit() override;
  void nullifyImaginaryPart() override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;

  void setScale(double) override {}
  double getScale() const override { return 1.0; }

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;

  using AbstractCiphertext::innerSum;
  void innerSum(int rot1, int rot2, bool reverse) override;

  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override { return device; }

  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override { return chainIndex; }

  int slotCount() const override;

  /// Scales the stored values, then fails: changing the scale is not recorded.
  void multiplyByChangingScale(double factor) override;

  bool isEmpty() const override { return rawVals.empty(); }

  // ----- Recording -----

  /// Takes a fresh id from the context's counter.
  uint64_t& setNewId();
  /// The node id; refused when the ciphertext was never encrypted, loaded
  /// or assigned.
  uint64_t getId() const;
  bool hasId() const { return id.has_value(); }
  void validateHasId() const;
  void validateCompatibility(const CircuitCiphertext& other) const;
  void validateCompatibility(const CircuitPlaintext& other) const;

  const CircuitValues& getRawValues() const { return rawVals; }
  const CircuitContext& getCircuitContext() const { return ctx; }

private:
  friend class CircuitEncoder;
  friend class CircuitBootstrapEvaluator;

  CircuitValues rawVals;
  int32_t chainIndex = -1;
  Device device{DEVICE_CPU, 0};
  std::optional<uint64_t> id;
  const CircuitContext& ctx;

  template <typename Kind>
  void recordBinary(const char* section, const AbstractCiphertext& other, bool lowers);
  template <typename Kind>
  void recordPlain(const char* section, const AbstractPlaintext& plain, bool lowers);
  template <typename Kind, typename... Param>
  void recordUnary(const char* section, bool lowers, const Param&... param);
  /// Gives node the result's chain index (one less when lowers) and the
  /// device, and moves this ciphertext to that chain index.
  void finishNode(circuit::Node& node, bool lowers);
};

} // namespace vostrine

#endif
