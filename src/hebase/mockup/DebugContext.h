#ifndef VOSTRINE_HEBASE_MOCKUP_DEBUGCONTEXT_H
#define VOSTRINE_HEBASE_MOCKUP_DEBUGCONTEXT_H

#include "hebase/HeContext.h"

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

/// Runs one computation on two contexts at once and compares them after every
/// ciphertext operation. Queries are answered by the first context; whatever
/// changes state is done to both, the first one first.
///
/// The two contexts are not owned: both must outlive this context and every
/// object made from it. It cannot bootstrap and is registered nowhere.
class DebugContext : public HeContext
{
public:
  /// Copies the traits of h1. When both contexts are initialised, this
  /// context's own part is initialised with h1's requirement (h1 and h2 are
  /// not touched); exactly one of them initialised fails an assertion.
  DebugContext(HeContext& h1, HeContext& h2, double eps = 1e-5, bool verbose = false);
  ~DebugContext() override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The common body, then h1 and h2 each saved whole.
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  /// The common body, then h1 and h2 each loaded whole. Where both contexts
  /// can be cloned, the two are first loaded into clones, so that a failure
  /// leaves h1 and h2 as they were.
  void loadImpl(std::istream& in) override;

  /// This context's own part, then h1, then h2.
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;

  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  /// h1's key, then h2's. Where h1 can be cloned, a refused key leaves both
  /// halves as they were.
  void loadSecretKey(std::istream& in, bool seedOnly) override;

  void setDefaultDevice(DeviceType type, int id, bool hybrid = false) override;
  double getDefaultScale() const override;
  void setDefaultScale(double scale) override;

  /// "DEBUG:" + h1's name + ":" + h2's name.
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// "DEBUG_" + h1's signature.
  std::string getSignature() const override;

  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedValueByRange(int highChainIndex, int lowChainIndex) const override;
  double getMaxAllowedValue(int chainIndex) const override;
  double getMaxAllowedBsValue() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  HeContext& getH1() const { return h1; }
  HeContext& getH2() const { return h2; }

  /// Largest absolute difference allowed between the two halves; a negative
  /// value switches comparison off (Python: diff_threshold).
  double getEps() const { return eps; }
  void setEps(double threshold) { eps = threshold; }

  /// When set, every comparison prints its operation and value profiles.
  bool getVerbose() const { return verbose; }
  void setVerbose(bool v) { verbose = v; }

private:
  HeContext& h1;
  HeContext& h2;
  double eps;
  bool verbose;

  /// Loads h1 and h2 into clones from a seekable stream and rewinds it;
  /// false when the contexts cannot be cloned or the stream cannot seek.
  bool rehearseLoad(std::istream& in) const;
  /// An initialised copy of he with its context id and no keys; nullptr when
  /// he cannot be cloned.
  static std::shared_ptr<HeContext> keylessCopy(const HeContext& he);
};

} // namespace vostrine

#endif
