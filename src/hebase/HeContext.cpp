/*
 * Carries an encryption context from registered prototype to working object and to saved form and
 * back. The registry holds one prototype for each library and scheme name; create clones it and
 * runs init, which, like load, works only on a context not yet initialised. Saving writes a header
 * with the context id and then a body; loading verifies the header, reads the body and puts the
 * earlier base state back if anything throws. Secret keys travel apart from the context, with a
 * header and a seed flag of their own. Many scheme-specific methods here only throw, and a scheme
 * overrides those it supports.
 */
#include "hebase/HeContext.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/FileUtils.h"
#include "hebase/impl/AbstractBootstrapEvaluator.h"
#include "hebase/impl/AbstractFunctionEvaluator.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/WrittenBytes.h"
#include "seal/util/forksafestatic.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/random.h>
#include <typeinfo>

namespace vostrine {

namespace {

const std::string CONTEXT_CLASS_NAME = "HeContext";
const std::string SECRET_KEY_CLASS_NAME = "SECRETKEY";
// Limit handed to readString for the context code, so that a damaged length field in the input
// cannot ask for an arbitrarily long string.
constexpr long long MAX_CODE_LENGTH = 10240;

using ContextRegistry = std::map<std::string, std::shared_ptr<const HeContext>>;

ContextRegistry& contextRegistry()
{
  // constinit demands constant initialisation, so the holder is ready before any dynamic
  // initialiser runs. A registration made from a static initialiser in another translation unit
  // can therefore use it, whatever the order.
  static constinit seal::util::ForkSafeStatic<ContextRegistry> registry;
  return registry.get();
}

} // namespace

// Declared in HeContext.h; the multi-party init protocol draws its common id here too.
int drawRandomContextId()
{
  uint32_t value = 0;
  ssize_t got = -1;
  do {
    // A signal can interrupt the call before it delivers anything; only that case is tried again.
    got = getrandom(&value, sizeof(value), 0);
  } while (got < 0 && errno == EINTR);
  // Any other error, or fewer than the 4 bytes asked for, falls back to the device file. If
  // opening it fails, the read fails too, so the one check after the read covers both.
  if (got != static_cast<ssize_t>(sizeof(value))) {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(&value), sizeof(value));
    if (!urandom)
      throw std::runtime_error("Failed to read the operating system's random source");
  }
  // Clearing the top bit keeps the id non-negative as an int: 0xffffffff becomes 2147483647. Zero
  // remains a possible result.
  return static_cast<int>(value & 0x7fffffffu);
}

namespace {

void requireReadable(const std::istream& in)
{
  // Tests for a failed read and not for the end of input as such: a stream whose last byte has
  // just been read successfully still passes.
  if (!in)
    throw std::runtime_error("Failed to load HE context: unexpected end of input");
}

// Rotation keys exist only for steps strictly between -slots and slots: the
// key generation refuses the others (step 0 stands for conjugation there).
template <class Error>
void requireRotationStepsInRange(const RotateDependencyMapper& mapper, const std::string& prefix)
{
  // The caller picks the exception type: init reports an out-of-range step as a bad argument,
  // loadImpl as a runtime error in the data. With 8 slots, steps -7 to 7 pass, while 8 and -8 are
  // refused. A mapper without steps passes.
  const int slots = mapper.getSlots();
  for (int step : mapper.getAvailableSteps())
    if (step <= -slots || step >= slots)
      throw Error(prefix + "rotation step " + std::to_string(step) + " is out of range for " +
                  std::to_string(slots) + " slots: step count too large (allowed: " +
                  std::to_string(1 - slots) + " to " + std::to_string(slots - 1) + ")");
}

std::streamoff bytesBetween(std::streamoff before, std::streamoff after)
{
  return after - before;
}

} // namespace

// ----- Secret-key header -----

class HeContext::KeySaver : public Saveable
{
public:
  // Keeps a reference only, so the context must outlive this object. Below it exists as a
  // temporary within a single call.
  explicit KeySaver(HeContext& he) : he(he) {}

  // Lends the context's id to the key record, so a key is saved under the id of the context it
  // belongs to.
  int getContextId() const override { return he.getContextId(); }
  // The body is empty in both directions: the record consists of what Saveable itself writes, and
  // saveSecretKey and loadSecretKey handle the seed flag that follows it.
  void saveImpl(std::ostream&) const override {}
  void loadImpl(std::istream&) override {}
  std::string getClassNameImpl() const override { return SECRET_KEY_CLASS_NAME; }

private:
  HeContext& he;
};

HeContext::HeContext() = default;

HeContext::~HeContext() = default;

// ----- Registry -----

bool HeContext::internalRegisterContext(const HeContext* prototype)
{
  // Takes ownership before any check, so that the prototype is also freed when the registration is
  // refused with an exception.
  std::shared_ptr<const HeContext> owned(prototype);
  always_assert(owned != nullptr);
  const std::string key = owned->getContextFileHeaderCode();
  ContextRegistry& registry = contextRegistry();
  // emplace on a key already present would silently keep the old prototype; the explicit check
  // turns a name clash into an error.
  if (registry.count(key) > 0)
    throw std::runtime_error("Duplicate context " + key);
  registry.emplace(key, std::move(owned));
  // The constant result lets the call serve as the initialiser of a static variable.
  return true;
}

bool HeContext::isRegisteredHeContext(const std::string& name)
{
  return contextRegistry().count(name) > 0;
}

std::shared_ptr<HeContext> HeContext::getRegisteredHeContext(const std::string& name)
{
  const ContextRegistry& registry = contextRegistry();
  auto it = registry.find(name);
  if (it == registry.end())
    throw std::runtime_error("No registered HE context under the name " +
                             PrintUtils::escapeForMessage(name));
  // The prototype stays const in the registry and the caller receives what clone() makes. The base
  // clone() throws, so a class has to override it before it can be created by name.
  return it->second->clone();
}

std::shared_ptr<HeContext> HeContext::create(const std::string& name,
                                             const HeConfigRequirement& req)
{
  // An exception from init passes to the caller, and the half-made context is released with the
  // pointer.
  std::shared_ptr<HeContext> he = getRegisteredHeContext(name);
  he->init(req);
  return he;
}

std::shared_ptr<HeContext> HeContext::create(const std::vector<std::string>& names)
{
  // The order of names is the order of preference: the first registered one wins. Unlike the
  // overload that takes a requirement, this one does not call init. An empty list ends in the
  // exception.
  for (const std::string& name : names)
    if (isRegisteredHeContext(name))
      return getRegisteredHeContext(name);
  throw std::invalid_argument("No suitable HE context found");
}

std::string HeContext::getContextFileHeaderCode() const
{
  // This text is both the registry key and the first item of a saved body. Changing a library or
  // scheme name therefore changes the name to create by and makes earlier saves of that context
  // fail the comparison in loadImpl.
  return getLibraryName() + "_" + getSchemeName();
}

void HeContext::validateSameContext(const HeContext& operandContext) const
{
  // The same object passes at once. Otherwise both the id and the dynamic type must match, so a
  // context loaded from a save, which takes over the saved id, works with the one that wrote it.
  if (&operandContext == this ||
      (operandContext.contextId == contextId && typeid(operandContext) == typeid(*this)))
    return;
  throw std::invalid_argument(
    "The operands belong to different HE contexts: context id " + std::to_string(contextId) +
    " (" + getContextFileHeaderCode() + ") and context id " +
    std::to_string(operandContext.contextId) + " (" + operandContext.getContextFileHeaderCode() +
    ")");
}

// ----- State -----

void HeContext::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("HE context has not been initialized yet");
}

void HeContext::validateNotInit() const
{
  // Guards init and load alike: a context is set up once and not set up again over existing state.
  if (initialized)
    throw std::runtime_error("HE context has already been initialized");
}

// ----- Initialisation -----

void HeContext::init(const HeConfigRequirement& req)
{
  // The order matters: the requirement is completed first, since the checks and the rotation map
  // below read the stored copy and not the argument.
  validateNotInit();
  requirement = getActualConfigRequirement(req);
  setDefaultDevice(req.defaultDeviceType, req.defaultDeviceId, req.hybridDeviceUtilization);
  requirement.publicFunctions.validate();
  if (!publicFunctionsSupported(requirement.publicFunctions))
    throw std::invalid_argument(
      "the given PublicFunctions object is not supported by this HeContext");
  // The empty list tells the mapper to take its steps from the requirement. For the other two
  // policies init builds no map.
  if (requirement.publicFunctions.rotate == CUSTOM_ROTATIONS)
    initRotateDependencyMapper({});
  if (isMultiParty()) {
    // XOR does not depend on order, so parties that list the same owners in different orders reach
    // the same id without exchanging it: owners 5 and 9 give 12 either way.
    int id = 0;
    for (int owner : requirement.multiPartyConfig->keyOwnersIds)
      id ^= owner;
    contextId = id;
  } else {
    contextId = drawRandomContextId();
  }
  // Set last, so that an exception from any step above leaves the context uninitialised.
  initialized = true;
}

HeConfigRequirement HeContext::getActualConfigRequirement(const HeConfigRequirement& req) const
{
  // Only a bootstrappable request without a bootstrap configuration is completed; one the caller
  // supplied is kept. The base getBootstrapChainIndexes throws, so such a request needs a scheme
  // that overrides it.
  HeConfigRequirement actual = req;
  if (req.bootstrappable && !req.bootstrapConfig.has_value())
    actual.bootstrapConfig = getBootstrapChainIndexes(req);
  return actual;
}

HeConfigRequirement HeContext::getConfigRequirementForGenericPacking(bool light) const
{
  HeConfigRequirement req;
  req.securityLevel = 128;
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 10;
  // The light form fixes the depth at 10 and looks for the fewest slots; the other fixes the slots
  // at the maximum and looks for the best depth. Each search needs the remaining fields set
  // beforehand.
  if (light) {
    req.multiplicationDepth = 10;
    req.numSlots = getMinFeasibleNumSlots(req);
  } else {
    req.numSlots = getMaxSupportedNumSlots();
    if (traits.getSupportsCKKSBootstrapping()) {
      // Both flags must be set before the depth is asked for, because getBestFeasibleMulDepth
      // receives the requirement with them in it.
      req.bootstrappable = true;
      req.automaticBootstrapping = true;
    }
    req.multiplicationDepth = getBestFeasibleMulDepth(req);
  }
  // Both branches are checked here, since a search can come back empty-handed:
  // getMinFeasibleNumSlots reports that as -1 and does not throw.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Internal error: no feasible HE context for generic packing for " +
                             getContextFileHeaderCode());
  return req;
}

void HeContext::initForGenericPacking(bool light)
{
  init(getConfigRequirementForGenericPacking(light));
}

int HeContext::getMinFeasibleNumSlots(const HeConfigRequirement& req) const
{
  if (req.fractionalPartPrecision == -1 || req.integerPartPrecision == -1 ||
      req.multiplicationDepth == -1)
    throw std::invalid_argument(
      "getMinFeasibleNumSlots() expects all of the requirement's parametrs aside from "
      "\"numSlots\" to be set.");
  // The numSlots of the request is ignored: the copy gets a new value on each round.
  HeConfigRequirement candidate = req;
  // Tries the powers of two from 4 to 65536 in rising order, so the first feasible one is also the
  // smallest.
  for (int slots = 4; slots <= 65536; slots *= 2) {
    candidate.numSlots = slots;
    if (isConfigRequirementFeasible(candidate))
      return slots;
  }
  return -1;
}

int HeContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement&) const
{
  throw std::runtime_error("getBestFeasibleFractionalPartPrecision is not implemented");
}

int HeContext::getBestFeasibleMulDepth(const HeConfigRequirement&) const
{
  // The generic packing requirement needs this only in its non-light form, so a scheme without an
  // override can still use the light one.
  throw std::runtime_error("getBestFeasibleMulDepth is not implemented");
}

RotateDependencyMapper HeContext::buildRotateDependencyMapper(const HeConfigRequirement& req,
                                                              const std::vector<int>& steps)
{
  // Also reached when loading: the saved form accepts an unset slot count, but a map cannot be
  // built from it, so such a context is refused here.
  if (req.numSlots == -1)
    throw std::runtime_error("Internal error: invalid numSlots: -1");
  RotateDependencyMapper mapper;
  // An empty list means "use the requirement's own steps" and cannot be used to ask for a map
  // without steps.
  mapper.init(req.numSlots, steps.empty() ? req.publicFunctions.rotationSteps : steps);
  return mapper;
}

void HeContext::initRotateDependencyMapper(const std::vector<int>& steps)
{
  // Built and checked as a local, then moved in, so a step out of range leaves the present map
  // untouched.
  RotateDependencyMapper mapper = buildRotateDependencyMapper(requirement, steps);
  requireRotationStepsInRange<std::invalid_argument>(mapper, "");
  rotateDependencyMapper = std::move(mapper);
}

bool HeContext::composeRotate(int rot, std::vector<int>& steps) const
{
  return rotateDependencyMapper.composeRotate(rot, steps);
}

bool HeContext::canComposeRotate(int rot) const
{
  return rotateDependencyMapper.canComposeRotate(rot);
}

// ----- Factories and defaults -----

std::shared_ptr<AbstractMessage> HeContext::createAbstractMessage() const
{
  return std::make_shared<VectorMessage>(*this);
}

std::shared_ptr<AbstractFunctionEvaluator> HeContext::getFunctionEvaluator() const
{
  return std::make_shared<AbstractFunctionEvaluator>(*this);
}

std::shared_ptr<BitwiseEvaluator> HeContext::getBitwiseEvaluator() const
{
  // The optional facilities throw by default instead of returning null, so callers get a message
  // and need no null check.
  throw std::runtime_error("This HeContext cannot provide BitwiseEvaluator");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils()
{
  throw std::runtime_error("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils() const
{
  throw std::runtime_error("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<AbstractBootstrapEvaluator> HeContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig&) const
{
  throw std::runtime_error("This HE context does not support bootstrap");
}

void HeContext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\n";
  printSignature(out);
}

void HeContext::printSignature(std::ostream& out) const
{
  out << LIBRARY_VERSION << "\n";
  out << getLibraryName();
  // A library whose scheme bears the same name is printed once, not twice.
  if (getSchemeName() != getLibraryName())
    out << " " << getSchemeName();
  out << " context. Context id=" << contextId;
  // hasSecretKey is asked only of an initialised context.
  if (initialized)
    out << (hasSecretKey() ? " (WITH SECRET KEY)" : " (NO SECRET KEY)");
  else
    out << " (not initialized)";
  out << "\n";
}

std::shared_ptr<std::vector<uint64_t>> HeContext::getModulusChain() const
{
  throw std::runtime_error("getModulusChain() not implemented");
}

void HeContext::setModulusChain(const std::shared_ptr<std::vector<uint64_t>>&)
{
  throw std::runtime_error("setModulusChain() not implemented");
}

int HeContext::getNumDevicesOfType(DeviceType type) const
{
  return type == DEVICE_CPU ? 1 : 0;
}

Device HeContext::getDefaultDevice() const
{
  return defaultDevice;
}

void HeContext::setDefaultDevice(DeviceType type, int id, bool hybrid)
{
  // Checked first, so that a refused call leaves the device as it was.
  if (type != DEVICE_CPU && hybrid)
    throw std::runtime_error("Hybrid utilization of different device types is applicable "
                             "only for DEVICE_CPU as the default device type");
  defaultDevice = Device(type, id);
  hybridDeviceUtilization = hybrid;
}

double HeContext::getDefaultScale() const
{
  return defaultScale;
}

void HeContext::validateDefaultScale(double scale)
{
  // The condition is written as a negated conjunction so that NaN is refused along with
  // infinities, zero and negative values. loadImpl applies the same check to a scale read from a
  // stream.
  if (!(std::isfinite(scale) && scale > 0))
    throw std::invalid_argument("The default scale must be a positive finite number, got " +
                                PrintUtils::doubleToMessage(scale));
}

void HeContext::setDefaultScale(double scale)
{
  validateDefaultScale(scale);
  defaultScale = scale;
}

void HeContext::validateLoadedRequirement(const HeConfigRequirement& req)
{
  // Automatic bootstrapping without a bootstrap evaluator would fail at the
  // first multiplication that reaches the bootstrapping chain index.
  if (req.automaticBootstrapping && !req.bootstrappable)
    throw std::runtime_error(
      "The saved context asks for automatic bootstrapping but is not bootstrappable");
}

std::string HeContext::getSignature() const
{
  return getSchemeName();
}

std::map<std::string, int64_t> HeContext::getEstimatedMeasures() const
{
  throw std::runtime_error("HeContext::getEstimatedMeasures is not implemented");
}

std::vector<double> HeContext::getMaxAllowedValues() const
{
  throw std::runtime_error("HeContext::getMaxAllowedValues not implemented");
}

double HeContext::getMaxAllowedValueByRange(int highChainIndex, int lowChainIndex) const
{
  if (lowChainIndex > highChainIndex)
    throw std::runtime_error("When getting max allowed values by range, the lower chain index "
                             "must not be higher than the higher chain index");
  const std::vector<double> maxValues = getMaxAllowedValues();
  // The entry at highChainIndex itself is not included, unless both are equal.
  const int lastIncluded = std::max(lowChainIndex, highChainIndex - 1);
  // For indexes 5 down to 2, lastIncluded is 4 and entries 2, 3 and 4 are searched; for 3 and 3 it
  // is 3 and that single entry is used. Since lastIncluded is at least lowChainIndex, the first
  // test also keeps the cast from wrapping a negative number. highChainIndex may equal the number
  // of entries.
  always_assert(lowChainIndex >= 0 && static_cast<size_t>(lastIncluded) < maxValues.size());
  return *std::max_element(maxValues.begin() + lowChainIndex,
                           maxValues.begin() + lastIncluded + 1);
}

double HeContext::getMaxAllowedValue(int chainIndex) const
{
  const std::vector<double> maxValues = getMaxAllowedValues();
  always_assert(chainIndex >= 0 && static_cast<size_t>(chainIndex) < maxValues.size());
  return maxValues[chainIndex];
}

double HeContext::getMaxAllowedBsValue() const
{
  throw std::runtime_error("HeContext::getMaxAllowedBsValue not implemented");
}

std::shared_ptr<HeContext> HeContext::clone() const
{
  throw std::runtime_error("clone not implemented for this context");
}

double HeContext::getAccurateScale(int) const
{
  throw std::runtime_error("getAccurateScale not implemented for this context");
}

int HeContext::getMinChainIndexForBootstrapping() const
{
  throw std::runtime_error("getMinChainIndexForBootstrapping is not implemented");
}

int HeContext::getChainIndexAfterBootstrapping() const
{
  throw std::runtime_error("getChainIndexAfterBootstrapping is not implemented");
}

BootstrapConfig HeContext::getBootstrapChainIndexes(const HeConfigRequirement&) const
{
  throw std::runtime_error(
    "getBootstrapChainIndexes given HeConfigRequirement is not implemented");
}

int HeContext::getMinSupportedNumSlots() const
{
  throw std::runtime_error("getMinSupportedNumSlots is not implemented");
}

int HeContext::getMaxSupportedNumSlots() const
{
  throw std::runtime_error("HeContext::getMaxSupportedNumSlots is not implemented");
}

bool HeContext::isRotationExist(int) const
{
  throw std::runtime_error("HeContext::isRotationExist is not implemented");
}

void HeContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  if (!publicFunctionsSupported(pf))
    throw std::invalid_argument(
      "the given PublicFunctions object is not supported by this HeContext");
  // A save may leave out public functions that the context was initialised with, but may not claim
  // ones it was not.
  if (!pf.subsetOf(requirement.publicFunctions))
    throw std::invalid_argument("The PublicFunctions to be saved must be a subset of the "
                                "PublicFunctions used to initialized this HeContext");
}

void HeContext::genRotKeysFromHierarchicalKeys()
{
  throw std::runtime_error("genHierarchicalRotKeys is not implemented");
}

// ----- Accessors -----

bool HeContext::isMultiParty() const
{
  return requirement.multiPartyConfig.has_value();
}

void HeContext::setAutomaticBootstrapping(bool v)
{
  // Switching off is always allowed. Switching on keeps the rule that validateLoadedRequirement
  // enforces for loaded contexts: automatic bootstrapping implies a bootstrappable context.
  if (v && !getBootstrappable())
    throw std::runtime_error("This HeContext does not support bootstrapping.");
  requirement.automaticBootstrapping = v;
}

void HeContext::raiseAbortFlag() const
{
  // Callable on a const context, so code holding only a const reference can ask for an abort. The
  // previous value is dropped, so raising the flag twice is the same as raising it once.
  abortFlag.exchange(true);
}

bool HeContext::wasAbortFlagRaised() const
{
  return abortFlag.load();
}

// ----- Bootstrapping -----

void HeContext::initBootstrap()
{
  if (!getBootstrappable()) {
    // A context that cannot bootstrap must not promise to do so by itself; with that established
    // there is nothing to set up.
    always_assert(!getAutomaticBootstrapping());
    return;
  }
  always_assert(traits.getSupportsCKKSBootstrapping());
  // The configuration must exist before the evaluator is made, because getBootstrapConfig asserts
  // that it does.
  if (!requirement.bootstrapConfig.has_value())
    requirement.bootstrapConfig.emplace();
  initBootstrapEvaluator();
  // Both indexes are overwritten with the scheme's own answers, whatever the caller's
  // configuration held.
  requirement.bootstrapConfig->minChainIndexForBootstrapping = getMinChainIndexForBootstrapping();
  requirement.bootstrapConfig->targetChainIndex = getChainIndexAfterBootstrapping();
}

void HeContext::initBootstrapEvaluator()
{
  if (!getBootstrappable())
    return;
  bootstrapEvaluator = std::make_shared<BootstrapEvaluator>(*this, getBootstrapConfig());
}

const BootstrapConfig& HeContext::getBootstrapConfig() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  // The reference points into requirement, so it must not be kept across anything that replaces
  // the requirement or its configuration, such as restoreBaseState.
  return *requirement.bootstrapConfig;
}

const BootstrapEvaluator& HeContext::getBootstrapEvaluator() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(bootstrapEvaluator != nullptr);
  return *bootstrapEvaluator;
}

// ----- Persistence -----

void HeContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  // The code comes first, so a reader can tell which kind of context follows before interpreting
  // the rest. The id is not written here, as saveHeader has already stored it.
  BinIoUtils::writeString(out, getContextFileHeaderCode());
  BinIoUtils::writeDouble(out, defaultScale);
  BinIoUtils::writeInt32(out, defaultDevice.first);
  BinIoUtils::writeInt32(out, defaultDevice.second);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  // The stored requirement names only the public functions being saved, not all those of this
  // context. A copy is changed because the context itself must stay as it is.
  HeConfigRequirement saved = requirement;
  saved.publicFunctions = pf;
  saved.save(out);
}

void HeContext::loadImpl(std::istream& in)
{
  validateNotInit();
  const std::string code = readContextFileHeaderCode(in);
  // The header shows only that a context follows; this comparison makes sure it is one of this
  // library and scheme before any further field is read.
  if (code != getContextFileHeaderCode())
    throw std::runtime_error("Context for " + getContextFileHeaderCode() +
                             " trying to read a context for " +
                             PrintUtils::escapeForMessage(code));

  // Everything is read into locals first and installed only when complete.
  const double scale = BinIoUtils::readDouble(in);
  validateDefaultScale(scale);
  // The range is checked while the value is still an integer; the cast to DeviceType happens only
  // at the installation below.
  const int deviceType = BinIoUtils::readInt32Checked(in, DEVICE_CPU, DEVICE_GPU);
  const int deviceId = BinIoUtils::readInt32Checked(in, 0, std::numeric_limits<int>::max());
  const bool hybrid = BinIoUtils::readBool(in);
  requireReadable(in);
  // The requirement bounds its slot count, which sizes the rotation map's
  // search tables.
  HeConfigRequirement loaded;
  loaded.load(in);
  // Checked again after the nested record, so that input ending inside it is reported as such
  // before its values are judged.
  requireReadable(in);
  validateLoadedRequirement(loaded);

  // The rotation map is made for every loaded context; its search runs only
  // when rotations are asked for.
  RotateDependencyMapper mapper = buildRotateDependencyMapper(loaded, {});
  requireRotationStepsInRange<std::runtime_error>(mapper, "Failed to load HE context: ");

  // From here on the values read are only assigned or moved into place. contextId is missing
  // because loadBodyAfterHeader has set it before this runs.
  defaultScale = scale;
  defaultDevice = Device(static_cast<DeviceType>(deviceType), deviceId);
  hybridDeviceUtilization = hybrid;
  requirement = std::move(loaded);
  rotateDependencyMapper = std::move(mapper);
  initialized = true;
}

std::string HeContext::readContextFileHeaderCode(std::istream& in)
{
  std::string code = BinIoUtils::readString(in, MAX_CODE_LENGTH);
  requireReadable(in);
  return code;
}

void HeContext::saveHeader(std::ostream& out) const
{
  // The class name lets load refuse other kinds of record, and the id is what the loading context
  // takes over as its own.
  SaveableHeader(CONTEXT_CLASS_NAME, contextId).save(out);
}

void HeContext::verifyHeader(const SaveableHeader& header)
{
  if (header.className != CONTEXT_CLASS_NAME)
    header.reportClassNameError(CONTEXT_CLASS_NAME);
}

std::streamoff HeContext::save(std::ostream& out) const
{
  // Without an explicit choice, everything the context was initialised with is saved.
  return save(out, requirement.publicFunctions);
}

std::streamoff HeContext::save(std::ostream& out, const PublicFunctions& pf) const
{
  // Refuse before the header is written, so a refused save writes nothing.
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  return countWrittenBytes(out, [&](std::ostream& counted) {
    // Header and body go through the same counting stream, so the returned size covers both.
    saveHeader(counted);
    saveImpl(counted, pf);
  });
}

HeContext::BaseState HeContext::captureBaseState() const
{
  // The values are matched to BaseState by position, so their order must follow its declaration. A
  // new member that loading can change has to be added here and in restoreBaseState, or a failed
  // load would leave it altered.
  return BaseState{defaultDevice, hybridDeviceUtilization, defaultScale,
                   contextId,     bootstrapEvaluator,      requirement,
                   rotateDependencyMapper, traits,         initialized};
}

void HeContext::restoreBaseState(BaseState&& state)
{
  defaultDevice = state.defaultDevice;
  hybridDeviceUtilization = state.hybridDeviceUtilization;
  defaultScale = state.defaultScale;
  contextId = state.contextId;
  bootstrapEvaluator = std::move(state.bootstrapEvaluator);
  requirement = std::move(state.requirement);
  rotateDependencyMapper = std::move(state.rotateDependencyMapper);
  traits = state.traits;
  initialized = state.initialized;
}

void HeContext::loadBodyAfterHeader(std::istream& in, int headerContextId)
{
  // The snapshot is taken before the id is assigned, so a failed load brings back the old id along
  // with the rest.
  BaseState before = captureBaseState();
  try {
    // Set before the body is read, so the id from the header is already in place while loadImpl
    // runs.
    contextId = headerContextId;
    namingTruncation("an HE context", [&] { loadImpl(in); });
  } catch (...) {
    // Catches every exception type, restores, and rethrows the same exception, so the caller still
    // sees the original reason.
    restoreBaseState(std::move(before));
    throw;
  }
}

std::streamoff HeContext::load(std::istream& in)
{
  // Checked before anything is read or changed: a refused load keeps the
  // context, its id included, as it was.
  validateNotInit();
  // Taken before the header is read, so the returned count includes the header as well as the
  // body.
  const std::streamoff start = in.tellg();
  const SaveableHeader header(in);
  verifyHeader(header);
  loadBodyAfterHeader(in, header.contextId);
  return bytesBetween(start, in.tellg());
}

std::streamoff HeContext::saveToFile(const std::string& fileName) const
{
  return saveToFile(fileName, requirement.publicFunctions);
}

std::streamoff HeContext::saveToFile(const std::string& fileName, const PublicFunctions& pf) const
{
  // When an existing file is written in place, the callback runs twice, first into a counter, and
  // a second run of another size fails the save. Saving must therefore produce the same bytes each
  // time.
  return FileUtils::writeFileAtomically(fileName,
                                        [&](std::ostream& out) { return save(out, pf); });
}

std::streamoff HeContext::loadFromFile(const std::string& fileName)
{
  // The callback hands its result out through this variable, captured by reference.
  std::streamoff count = 0;
  Saveable::readBinaryFile(fileName, [&](std::istream& in) { count = load(in); });
  return count;
}

void HeContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  // Refused before anything is written, so an unsupported request leaves the stream untouched.
  if (seedOnly && !traits.getSupportsSecKeySeed())
    throw std::runtime_error("this HeContext does not support secret key I/O using seeds");
  // Writes the record header and the flag, no key material. loadSecretKey reads the two in the
  // same order.
  KeySaver(*this).save(out);
  BinIoUtils::writeBool(out, seedOnly);
}

void HeContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (seedOnly && !traits.getSupportsSecKeySeed())
    throw std::runtime_error("this HeContext does not support secret key I/O using seeds");
  KeySaver(*this).load(in);
  const bool storedSeedOnly = BinIoUtils::readBool(in);
  // Must come before the comparison: otherwise input that ends at the flag could be reported as a
  // seed mismatch.
  if (!in)
    throw std::runtime_error("Failed to load secret key: unexpected end of input");
  // The flag must match in both directions: a full key is refused when a seed is expected, and a
  // seed when a full key is.
  if (storedSeedOnly != seedOnly)
    throw std::runtime_error(std::string("expecting seedOnly=") +
                             PrintUtils::boolToString(seedOnly) +
                             ", but the given stream has seedOnly=" +
                             PrintUtils::boolToString(storedSeedOnly));
}

void HeContext::saveSecretKeyToFile(const std::string& fileName, bool seedOnly)
{
  FileUtils::writeFileAtomically(
    fileName,
    [&](std::ostream& out) {
      // saveSecretKey returns nothing, while the file writer expects a byte count; the wrapper
      // supplies it. As in saveToFile, the callback may run twice and has to write the same bytes
      // both times.
      return countWrittenBytes(out,
                               [&](std::ostream& counted) { saveSecretKey(counted, seedOnly); });
    },
    FileUtils::SECRET_FILE_MODE);
}

void HeContext::loadSecretKeyFromFile(const std::string& fileName, bool seedOnly)
{
  Saveable::readBinaryFile(fileName, [&](std::istream& in) { loadSecretKey(in, seedOnly); });
}

} // namespace vostrine
