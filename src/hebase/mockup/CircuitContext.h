#ifndef VOSTRINE_HEBASE_MOCKUP_CIRCUITCONTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_CIRCUITCONTEXT_H

#include "circuit/Circuit.h"
#include "hebase/HeContext.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class CTile;
class CTileTensor;
class CircuitCiphertext;
class CircuitPlaintext;
class DoubleTensor;
class ComplexTensor;
class TTShape;

namespace circuit {
class Node;
class BinaryPtxtNode;
} // namespace circuit

/// A context that computes nothing: its ciphertexts, plaintexts, encoder and
/// bootstrap evaluator record every operation as a node of the circuit it
/// owns. Constructed directly; not registered and not bound to Python.
class CircuitContext : public HeContext
{
public:
  CircuitContext();
  ~CircuitContext() override = default;

  /// Refuses a bootstrappable requirement without a target chain index before
  /// anything changes; any failure leaves the context uninitialised.
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  std::shared_ptr<HeContext> clone() const override;

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;

  bool hasSecretKey() const override { return true; }
  int slotCount() const override { return requirement.numSlots; }
  int getTopChainIndex() const override { return requirement.multiplicationDepth; }
  int getSecurityLevel() const override { return 0; }

  std::string getLibraryName() const override { return "Circuit"; }
  std::string getSchemeName() const override { return "Circuit"; }
  std::string getSignature() const override;
  void printSignature(std::ostream& out) const override;

  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain) override;

  void saveSecretKey(std::ostream&, bool) override {}
  void loadSecretKey(std::istream&, bool) override {}

  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  bool publicFunctionsSupported(const PublicFunctions&) const override { return true; }

  /// Records on behalf of other: its traits (still a circuit), requirement at
  /// security level 0 and default device. A failure leaves the traits as
  /// they were.
  void imitate(const HeContext& other);
  /// dst becomes an encryption under its own context of ones in src's shape.
  static void imitate(CTileTensor& dst, const CTileTensor& src);

  void labelCtxt(const CTile& tile, const std::string& label);
  void labelCtxt(const CTileTensor& tensor, const std::string& label);

  void addToTensorRepository(int tensorId, const DoubleTensor& tensor, const TTShape& shape) const;
  void addToTensorRepository(int tensorId, const ComplexTensor& tensor, const TTShape& shape) const;

  // ----- Recording entry points of the recording objects -----

  void logInputNode(const CircuitCiphertext& c) const;
  void logOperator(const std::shared_ptr<circuit::Node>& node) const;
  void logPlaintextOperator(const std::shared_ptr<circuit::BinaryPtxtNode>& node,
                            const CircuitPlaintext& p) const;
  void logMultiOutputsOperator(const std::shared_ptr<circuit::Node>& node,
                               const std::vector<uint64_t>& outputIds) const;
  /// A fresh node id.
  uint64_t takeNodeId() const { return circuit.takeNodeId(); }

  void flush();

  circuit::Circuit& getCircuit() { return circuit; }
  const circuit::Circuit& getCircuit() const { return circuit; }

private:
  std::vector<uint64_t> modulusChain;
  /// Recording objects hold the context as const; recording changes only the
  /// circuit, which serialises additions internally.
  mutable circuit::Circuit circuit;

  static HeTraits circuitTraits();
};

} // namespace vostrine

#endif
