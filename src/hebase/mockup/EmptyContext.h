#ifndef VOSTRINE_HEBASE_MOCKUP_EMPTYCONTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_EMPTYCONTEXT_H

#include "hebase/mockup/TrackingContext.h"

#include <memory>
#include <string>

namespace vostrine {

/// A context whose objects hold no data, only the bookkeeping of a levelled
/// scheme: chain indexes go down with multiplications and rescales and never
/// up, operands must stand at equal chain indexes unless the context manages
/// them, and every operation is counted while counting is on. Used to
/// measure the multiplication depth of a computation. It can raise the abort
/// flag as soon as any object reaches a threshold chain index.
///
/// Built only by its constructor: never registered, saved or loaded.
class EmptyContext : public TrackingContext
{
public:
  EmptyContext();
  ~EmptyContext() override;

  /// Throw "Not implemented".
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;

  /// The common initialisation; a bootstrappable requirement also gets its
  /// (tracking) bootstrap evaluator.
  void init(const HeConfigRequirement& req) override;
  /// Throws "Not implemented".
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  /// A new encoder at every call, default scale 1.0.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;

  bool hasSecretKey() const override { return true; }
  int slotCount() const override { return requirement.numSlots; }
  int getTopChainIndex() const override { return requirement.multiplicationDepth; }
  int getSecurityLevel() const override { return 0; }

  /// Throw "Not implemented".
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// Throws "Not implemented".
  std::string getSignature() const override;

  /// The configured minimum chain index for bootstrapping, 0 when unset.
  int getMinChainIndexForBootstrapping() const override;
  /// The configured target chain index, 4 when unset.
  int getChainIndexAfterBootstrapping() const override;
  bool publicFunctionsSupported(const PublicFunctions&) const override { return true; }
  /// A copy of the traits, still marked as data-less.
  void imitateTraits(const HeTraits& other) override;

  /// On: explicit chain indexes that operands must share. Off: the context
  /// manages chain indexes and every object reports -1.
  void setSupportsChainIndices(bool supports);

  /// A value kept for the caller; nothing here reads it.
  void setChainIndexOffset(int offset) { chainIndexOffset = offset; }
  int getChainIndexOffset() const { return chainIndexOffset; }

  /// Objects that reach chainIndex or below raise the abort flag; -1 turns
  /// the rule off. chainIndex must lie below the top chain index.
  void setChainIndexToAbort(int chainIndex);
  int getChainIndexToAbort() const { return chainIndexToAbort; }
  /// Sets the threshold 50 below the top chain index, unless the
  /// requirement asks for automatic bootstrapping.
  void enableAbort();
  /// Copies the threshold of other when it is a data-less context.
  void followAbortBehaviour(const HeContext& other);

  /// Called by ciphertexts and plaintexts for every chain index they store:
  /// applies the abort rule and records the chain index in the statistics.
  void reachChainIndex(int chainIndex) const;

private:
  int chainIndexOffset = 0;
  int chainIndexToAbort = -1;
};

} // namespace vostrine

#endif
