#ifndef VOSTRINE_CIRCUIT_NODEKINDS_H
#define VOSTRINE_CIRCUIT_NODEKINDS_H

#include "circuit/Node.h"
#include "circuit/Types.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {
class HeContext;
class TensorRepository;
} // namespace vostrine

namespace vostrine::circuit {

/// The names and the copy of a concrete kind: its class name (the record's)
/// and gate name (the gate list's) are Kind::CLASS_NAME and Kind::GATE_NAME.
template <typename Kind, typename Base>
class NodeKind : public Base
{
public:
  using Base::Base;
  std::string getClassNameImpl() const override { return Kind::CLASS_NAME; }
  const char* getGateName() const override { return Kind::GATE_NAME; }
  std::shared_ptr<Node> clone() const override
  {
    return std::make_shared<Kind>(static_cast<const Kind&>(*this));
  }
};

// Kinds that apply one tile operation in place on input slot 0.

#define VOSTRINE_CIRCUIT_CTXT_KIND(Kind, Base, Gate)                        \
  class Kind final : public NodeKind<Kind, Base>                           \
  {                                                                        \
  public:                                                                  \
    static constexpr const char* CLASS_NAME = #Kind;                       \
    static constexpr const char* GATE_NAME = Gate;                         \
    using NodeKind<Kind, Base>::NodeKind;                                  \
                                                                           \
  protected:                                                               \
    void executeBinaryOp(CTile& a, const CTile& b) override;               \
  };

#define VOSTRINE_CIRCUIT_PTXT_KIND(Kind, Gate)                              \
  class Kind final : public NodeKind<Kind, BinaryPtxtNode>                 \
  {                                                                        \
  public:                                                                  \
    static constexpr const char* CLASS_NAME = #Kind;                       \
    static constexpr const char* GATE_NAME = Gate;                         \
    using NodeKind<Kind, BinaryPtxtNode>::NodeKind;                        \
                                                                           \
  protected:                                                               \
    void executeBinaryOp(CTile& a, const PTile& b) override;               \
  };

#define VOSTRINE_CIRCUIT_UNARY_KIND(Kind, Base, Gate)                       \
  class Kind final : public NodeKind<Kind, Base>                           \
  {                                                                        \
  public:                                                                  \
    static constexpr const char* CLASS_NAME = #Kind;                       \
    static constexpr const char* GATE_NAME = Gate;                         \
    using NodeKind<Kind, Base>::NodeKind;                                  \
                                                                           \
  protected:                                                               \
    void executeUnaryOp(CTile& c) override;                                \
  };

VOSTRINE_CIRCUIT_CTXT_KIND(SubNode, BinaryCtxtNode, "SUB")
VOSTRINE_CIRCUIT_CTXT_KIND(SubRawNode, BinaryCtxtNode, "SUB_RAW")
VOSTRINE_CIRCUIT_CTXT_KIND(AddNode, BinaryCommutativeCtxtNode, "ADD")
VOSTRINE_CIRCUIT_CTXT_KIND(AddRawNode, BinaryCommutativeCtxtNode, "ADD_RAW")
VOSTRINE_CIRCUIT_CTXT_KIND(MulNode, BinaryCommutativeCtxtNode, "MUL")
VOSTRINE_CIRCUIT_CTXT_KIND(MulRawNode, BinaryCommutativeCtxtNode, "MUL_RAW")

VOSTRINE_CIRCUIT_PTXT_KIND(SubPlainNode, "PSUB")
VOSTRINE_CIRCUIT_PTXT_KIND(SubPlainRawNode, "PSUB_RAW")
VOSTRINE_CIRCUIT_PTXT_KIND(AddPlainNode, "PADD")
VOSTRINE_CIRCUIT_PTXT_KIND(AddPlainRawNode, "PADD_RAW")
VOSTRINE_CIRCUIT_PTXT_KIND(MulPlainNode, "PMUL")
VOSTRINE_CIRCUIT_PTXT_KIND(MulPlainRawNode, "PMUL_RAW")

/// Its output is the brought tile itself: the producer's own for its last use.
VOSTRINE_CIRCUIT_UNARY_KIND(OutputNode, UnaryNode, "OUTPUT")
VOSTRINE_CIRCUIT_UNARY_KIND(SquareNode, UnaryNode, "SQ")
VOSTRINE_CIRCUIT_UNARY_KIND(SquareRawNode, UnaryNode, "SQ_RAW")
VOSTRINE_CIRCUIT_UNARY_KIND(RelinNode, UnaryNode, "RELIN")
VOSTRINE_CIRCUIT_UNARY_KIND(RescNode, UnaryNode, "RESC")
VOSTRINE_CIRCUIT_UNARY_KIND(RescRawNode, UnaryNode, "RESC_RAW")
VOSTRINE_CIRCUIT_UNARY_KIND(NegNode, UnaryNode, "NEG")
VOSTRINE_CIRCUIT_UNARY_KIND(ConjNode, UnaryNode, "CONJ")
VOSTRINE_CIRCUIT_UNARY_KIND(ConjRawNode, UnaryNode, "CONJ_RAW")
VOSTRINE_CIRCUIT_UNARY_KIND(BootstrapNode, UnaryNode, "BOOTSTRAP")
VOSTRINE_CIRCUIT_UNARY_KIND(MultiplyImaginaryUnitNode, UnaryNode, "MUL_IMAGINARY_UNIT")
VOSTRINE_CIRCUIT_UNARY_KIND(NullifyImaginaryPartNode, UnaryNode, "NULLIFY_IMAGINARY_PART")

VOSTRINE_CIRCUIT_UNARY_KIND(RotateNode, GenericUnaryNode<int>, "ROTATE")
VOSTRINE_CIRCUIT_UNARY_KIND(SetCINode, GenericUnaryNode<int>, "SET_CI")
VOSTRINE_CIRCUIT_UNARY_KIND(AddScalarIntNode, GenericUnaryNode<int>, "ADD_SCALAR_INT")
VOSTRINE_CIRCUIT_UNARY_KIND(MultiplyScalarIntNode, GenericUnaryNode<int>, "MUL_SCALAR_INT")
VOSTRINE_CIRCUIT_UNARY_KIND(AddScalarDoubleNode, GenericUnaryNode<double>, "ADD_SCALAR_DOUBLE")
VOSTRINE_CIRCUIT_UNARY_KIND(MultiplyScalarDoubleNode,
                            GenericUnaryNode<double>,
                            "MUL_SCALAR_DOUBLE")
VOSTRINE_CIRCUIT_UNARY_KIND(AddScalarComplexNode,
                            GenericUnaryNode<std::complex<double>>,
                            "ADD_SCALAR_COMPLEX")
VOSTRINE_CIRCUIT_UNARY_KIND(MultiplyScalarComplexNode,
                            GenericUnaryNode<std::complex<double>>,
                            "MUL_SCALAR_COMPLEX")
VOSTRINE_CIRCUIT_UNARY_KIND(ToDeviceNode, GenericUnaryNode<Device>, "TO_DEVICE")

#undef VOSTRINE_CIRCUIT_CTXT_KIND
#undef VOSTRINE_CIRCUIT_PTXT_KIND
#undef VOSTRINE_CIRCUIT_UNARY_KIND

// Kinds with their own behaviour.

/// An input ciphertext; its output is the tile given by initOutput.
class InputCtxtNode final : public NodeKind<InputCtxtNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "InputCtxtNode";
  static constexpr const char* GATE_NAME = "READ";
  using NodeKind<InputCtxtNode, Node>::NodeKind;

  int getNodeType() const override { return 4; }
  void execute() override;
  /// The output becomes this tile itself (shared, not copied).
  void initOutput(std::shared_ptr<CTile> tile);

protected:
  void executeOp() override {}
};

/// An input plaintext encoded from its raw values at their chain index.
class InputPtxtNode final : public NodeKind<InputPtxtNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "InputPtxtNode";
  static constexpr const char* GATE_NAME = "SET";

  InputPtxtNode() = default;
  /// Keeps a compressed copy of the values.
  InputPtxtNode(const uint64_t& id, const LeveledRawValues& values);

  int getNodeType() const override { return 4; }
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;
  const LeveledRawValues& getRawValues() const { return rawValues; }

protected:
  void executeOp() override;
  void saveTail(std::ostream& out) const override;
  TailCommit loadTail(std::istream& in) override;

private:
  LeveledRawValues rawValues;
  const HeContext* heContext = nullptr;
};

/// The message tile of one tile of a tensor of the tensor repository.
class ExtractMTileNode final : public NodeKind<ExtractMTileNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "ExtractMTileNode";
  static constexpr const char* GATE_NAME = "EXTRACT_MTILE";

  ExtractMTileNode() = default;
  ExtractMTileNode(const uint64_t& id, int tensorId, int tileFlatIndex);

  int getNodeType() const override { return 4; }
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;
  int getTensorId() const { return tensorId; }
  int getTileFlatIndex() const { return tileFlatIndex; }

  /// The tile's values from the circuit's tensor repository.
  std::vector<double> getRawValues(Circuit& circuit) const;
  std::vector<std::complex<double>> getRawValuesComplex(Circuit& circuit) const;
  /// The signature of the tile's values (real ones, else complex ones)
  /// folded with the chain index.
  uint64_t getSignature(Circuit& circuit, int chainIndex) const;

protected:
  void executeOp() override;
  void printGateListParameters(std::ostream& out) const override;
  void saveTail(std::ostream& out) const override;
  TailCommit loadTail(std::istream& in) override;

private:
  const HeContext* heContext = nullptr;
  const TensorRepository* runTensorRepository = nullptr;
  int32_t tensorId = 0;
  int32_t tileFlatIndex = 0;
};

/// Encodes the message tile of its one input into a plaintext tile.
class EncodeNode final : public NodeKind<EncodeNode, NonInputNode>
{
public:
  static constexpr const char* CLASS_NAME = "EncodeNode";
  static constexpr const char* GATE_NAME = "ENCODE";

  EncodeNode() = default;
  EncodeNode(const uint64_t& id, const uint64_t& inputId, int chainIndex);

  int getNodeType() const override { return 3; }
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;
  int getEncodeChainIndex() const { return encodeChainIndex; }

protected:
  void executeOp() override;
  void saveTail(std::ostream& out) const override;
  TailCommit loadTail(std::istream& in) override;

private:
  const HeContext* heContext = nullptr;
  int32_t encodeChainIndex = 0;
};

/// Output selectorIndex of its one multi-output input, shared.
class SelectorNode final : public NodeKind<SelectorNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "SelectorNode";
  static constexpr const char* GATE_NAME = "SELECTOR";

  SelectorNode() = default;
  SelectorNode(const uint64_t& id, int selectorIndex);

  int getNodeType() const override { return 3; }
  void execute() override;
  int getSelectorIndex() const { return selectorIndex; }

protected:
  void executeOp() override {}
  void saveTail(std::ostream& out) const override;
  TailCommit loadTail(std::istream& in) override;

private:
  int32_t selectorIndex = 0;
};

/// Bootstraps its two input ciphertexts together; two outputs.
class BootstrapRealNode final : public NodeKind<BootstrapRealNode, Node>
{
public:
  static constexpr const char* CLASS_NAME = "BootstrapRealNode";
  static constexpr const char* GATE_NAME = "BOOTSTRAPREAL";
  using NodeKind<BootstrapRealNode, Node>::NodeKind;

  int getNodeType() const override { return 5; }
  void prepareForCircuitRun(const Runner& runner) override;
  void execute() override;

protected:
  /// Through the run context's own bootstrap evaluator.
  void executeOp() override;

private:
  const HeContext* heContext = nullptr;
};

/// Waits for its inputs; produces no tile.
class BarrierNode final : public NodeKind<BarrierNode, NonInputNode>
{
public:
  static constexpr const char* CLASS_NAME = "BarrierNode";
  static constexpr const char* GATE_NAME = "BARRIER";
  using NodeKind<BarrierNode, NonInputNode>::NodeKind;

  int getNodeType() const override { return 6; }
  void execute() override;

protected:
  void executeOp() override {}
};

/// The class names of the 40 kinds, in the order their loaders were registered.
const std::vector<std::string>& getNodeKindClassNames();

/// A new node of the kind registered under className (as a loader makes it),
/// or null when className names no kind.
std::shared_ptr<Node> createNodeOfKind(const std::string& className);

} // namespace vostrine::circuit

#endif
