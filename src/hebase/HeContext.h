#ifndef VOSTRINE_HEBASE_HECONTEXT_H
#define VOSTRINE_HEBASE_HECONTEXT_H

#include "hebase/DeviceType.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeTraits.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Printable.h"

#include <atomic>
#include <cstdint>
#include <ios>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vostrine {

class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;
class AbstractEncoder;
class AbstractFunctionEvaluator;
class AbstractBootstrapEvaluator;
class BootstrapEvaluator;
class BitwiseEvaluator;
class MultiPartyUtils;
class SaveableHeader;

/// A non-negative id from the operating system's random source, so that
/// contexts (and multi-party settings) made at the same moment do not share one.
int drawRandomContextId();

/// The backend-neutral encryption context: one library and scheme, configured
/// by a requirement, initialised exactly once (by init or by loading), and the
/// factory of every ciphertext, plaintext and encoder made for it. Objects made
/// by a context refer to it and must not outlive it.
///
/// A process-wide registry keeps one uninitialised prototype per backend under
/// its code (library name, "_", scheme name); contexts are created by name.
class HeContext : public Printable
{
public:
  /// Writes and checks the header of a saved secret key ("SECRETKEY").
  class KeySaver;

  HeContext();
  ~HeContext() override;

  HeContext(const HeContext&) = delete;
  HeContext& operator=(const HeContext&) = delete;

  // ----- Registry -----

  /// Takes ownership of an uninitialised prototype under its code; a code
  /// already registered throws "Duplicate context <code>".
  static bool internalRegisterContext(const HeContext* prototype);
  static bool isRegisteredHeContext(const std::string& name);
  /// A fresh uninitialised clone of the prototype registered under name.
  static std::shared_ptr<HeContext> getRegisteredHeContext(const std::string& name);
  /// A fresh context of the named backend, initialised with req.
  static std::shared_ptr<HeContext> create(const std::string& name,
                                           const HeConfigRequirement& req);
  /// An uninitialised clone of the first registered name of the list.
  static std::shared_ptr<HeContext> create(const std::vector<std::string>& names);

  /// Library name, "_", scheme name: the registry key and the saved code.
  std::string getContextFileHeaderCode() const;

  // ----- State -----

  bool isInitialized() const { return initialized; }
  /// Throws "HE context has not been initialized yet" when not initialised.
  void validateInit() const;
  /// Throws "HE context has already been initialized" when initialised.
  void validateNotInit() const;

  // ----- Virtual operations -----

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the common record body; backends append their own after it.
  virtual void saveImpl(std::ostream& out, const PublicFunctions& pf) const;
  /// Reads the common record body; backends read their own after it.
  virtual void loadImpl(std::istream& in);

  virtual void init(const HeConfigRequirement& req);
  virtual HeConfigRequirement getConfigRequirementForGenericPacking(bool light) const;
  virtual bool isConfigRequirementFeasible(const HeConfigRequirement& req) const = 0;
  virtual HeConfigRequirement getActualConfigRequirement(
    const HeConfigRequirement& req) const;
  virtual int getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const;
  virtual int getBestFeasibleMulDepth(const HeConfigRequirement& req) const;
  virtual int getMinFeasibleNumSlots(const HeConfigRequirement& req) const;

  virtual std::shared_ptr<AbstractCiphertext> createAbstractCipher() const = 0;
  virtual std::shared_ptr<AbstractPlaintext> createAbstractPlain() const = 0;
  /// A new empty VectorMessage of this context.
  virtual std::shared_ptr<AbstractMessage> createAbstractMessage() const;
  /// A new encoder on every call: encoders are never shared.
  virtual std::shared_ptr<AbstractEncoder> getEncoder() const = 0;
  virtual std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator() const;
  virtual std::shared_ptr<BitwiseEvaluator> getBitwiseEvaluator() const;
  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils();
  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const;
  virtual std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const;

  virtual bool hasSecretKey() const = 0;
  virtual int slotCount() const = 0;
  virtual int getTopChainIndex() const = 0;
  virtual int getSecurityLevel() const = 0;

  virtual void printSignature(std::ostream& out) const;

  virtual std::shared_ptr<std::vector<uint64_t>> getModulusChain() const;
  virtual void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain);

  /// Writes the secret-key header and the seedOnly flag; backends append the
  /// key material.
  virtual void saveSecretKey(std::ostream& out, bool seedOnly);
  /// Reads and checks the secret-key header and the seedOnly flag.
  virtual void loadSecretKey(std::istream& in, bool seedOnly);

  virtual int getNumDevicesOfType(DeviceType type) const;
  virtual Device getDefaultDevice() const;
  virtual void setDefaultDevice(DeviceType type, int id, bool hybrid = false);
  virtual double getDefaultScale() const;
  virtual void setDefaultScale(double scale);

  virtual std::string getLibraryName() const = 0;
  virtual std::string getSchemeName() const = 0;
  virtual std::string getSignature() const;

  virtual std::map<std::string, int64_t> getEstimatedMeasures() const;
  /// Maximal allowed slot values, by chain index.
  virtual std::vector<double> getMaxAllowedValues() const;
  /// The largest of the maxima from lowChainIndex up to, not including,
  /// highChainIndex (the maximum at lowChainIndex when both are equal).
  virtual double getMaxAllowedValueByRange(int highChainIndex, int lowChainIndex) const;
  virtual double getMaxAllowedValue(int chainIndex) const;
  virtual double getMaxAllowedBsValue() const;

  /// A fresh uninitialised context of the same backend.
  virtual std::shared_ptr<HeContext> clone() const;
  virtual double getAccurateScale(int chainIndex) const;
  virtual int getMinChainIndexForBootstrapping() const;
  virtual int getChainIndexAfterBootstrapping() const;
  virtual BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const;
  virtual int getMinSupportedNumSlots() const;
  virtual int getMaxSupportedNumSlots() const;
  virtual bool isRotationExist(int rot) const;
  virtual bool publicFunctionsSupported(const PublicFunctions& pf) const = 0;
  /// Refuses to save public functions that are unsupported or not a subset of
  /// those the context was initialised with.
  virtual void assertSavePublicFunctionsSupported(const PublicFunctions& pf) const;
  virtual void genRotKeysFromHierarchicalKeys();

  // ----- Initialisation helpers -----

  void initForGenericPacking(bool light);
  /// Makes the rotation map for the requirement's slot count, from steps, or
  /// from the requirement's rotation steps when steps is empty. A step that no
  /// rotation key can have (not strictly between -slots and slots) throws
  /// std::invalid_argument; repeated steps count once.
  void initRotateDependencyMapper(const std::vector<int>& steps);
  bool composeRotate(int rot, std::vector<int>& steps) const;
  bool canComposeRotate(int rot) const;

  // ----- Accessors -----

  bool isMultiParty() const;
  const HeTraits& getTraits() const { return traits; }
  const HeConfigRequirement& getHeConfigRequirement() const { return requirement; }
  const PublicFunctions& getPublicFunctions() const
  {
    return requirement.publicFunctions;
  }
  int getContextId() const { return contextId; }
  /// Refuses (std::invalid_argument, naming both ids) an operand made by
  /// another context: one of another id or another backend. A context saved
  /// and loaded keeps its id, so objects of the two still combine.
  void validateSameContext(const HeContext& operandContext) const;
  /// Used by the multi-party init protocol to install the common context id.
  void setContextId(int id) { contextId = id; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }
  bool getAutomaticBootstrapping() const { return requirement.automaticBootstrapping; }
  /// Turning it on needs a bootstrappable context.
  void setAutomaticBootstrapping(bool v);

  /// May be raised from worker threads to stop a computation.
  void raiseAbortFlag() const;
  bool wasAbortFlagRaised() const;

  // ----- Bootstrapping -----

  bool getBootstrappable() const { return requirement.bootstrappable; }
  /// Called by backend init overrides after HeContext::init.
  void initBootstrap();
  /// Creates the bootstrap evaluator of a bootstrappable requirement.
  void initBootstrapEvaluator();
  const BootstrapConfig& getBootstrapConfig() const;
  const BootstrapEvaluator& getBootstrapEvaluator() const;

  // ----- Persistence -----

  void saveHeader(std::ostream& out) const;
  /// Requires the class name "HeContext"; the context id is not compared.
  static void verifyHeader(const SaveableHeader& header);
  /// Reads the backend code that follows the header of a saved context.
  static std::string readContextFileHeaderCode(std::istream& in);
  /// Header, then the record body with the context's own public functions.
  std::streamoff save(std::ostream& out) const;
  std::streamoff save(std::ostream& out, const PublicFunctions& pf) const;
  /// Loads into an uninitialised context. A failed load leaves the context
  /// as it was (context id included).
  std::streamoff load(std::istream& in);
  std::streamoff saveToFile(const std::string& fileName) const;
  std::streamoff saveToFile(const std::string& fileName, const PublicFunctions& pf) const;
  std::streamoff loadFromFile(const std::string& fileName);
  /// The file is written with mode 0600 through a temporary file and rename.
  void saveSecretKeyToFile(const std::string& fileName, bool seedOnly);
  void loadSecretKeyFromFile(const std::string& fileName, bool seedOnly);

protected:
  Device defaultDevice{DEVICE_CPU, 0};
  bool hybridDeviceUtilization = false;
  double defaultScale = 1.0;
  int contextId = 0;
  std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
  HeConfigRequirement requirement;
  RotateDependencyMapper rotateDependencyMapper;
  mutable std::atomic<bool> abortFlag{false};
  HeTraits traits;
  bool initialized = false;

  /// Every base field that init and the loads may change, so that a failure
  /// can put it back.
  struct BaseState
  {
    Device defaultDevice;
    bool hybridDeviceUtilization;
    double defaultScale;
    int contextId;
    std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
    HeConfigRequirement requirement;
    RotateDependencyMapper rotateDependencyMapper;
    HeTraits traits;
    bool initialized;
  };
  BaseState captureBaseState() const;
  void restoreBaseState(BaseState&& state);

private:
  /// A default scale must be positive and finite (set or loaded).
  static void validateDefaultScale(double scale);
  /// Refuses a loaded requirement that init would refuse for every backend.
  static void validateLoadedRequirement(const HeConfigRequirement& req);
  static RotateDependencyMapper buildRotateDependencyMapper(const HeConfigRequirement& req,
                                                            const std::vector<int>& steps);
  void loadBodyAfterHeader(std::istream& in, int headerContextId);
};

} // namespace vostrine

#endif
