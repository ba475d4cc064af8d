/*
 * Provides the context that the mockup's ciphertexts, plaintexts and encoders are created from,
 * and records how large their values become. It starts uninitialised; init or a load checks the
 * requirement, fills the common part and sets up bootstrapping, and only then are the mockup's own
 * fields changed. Once limits are set, ciphertext operations report magnitudes here, and the
 * highest one is kept for each chain index and separately for bootstrapping. These maxima are
 * raised atomically, while resetting them is a plain write and must not overlap with running
 * operations. The last part writes, reads and validates the saved form of a mockup object's
 * values.
 */
#include "hebase/mockup/MockupContext.h"

#include "hebase/mockup/MockupBootstrapEvaluator.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupMultiPartyUtils.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Constants.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

// Runs during static initialisation and matters for its side effect alone, hence maybe_unused. The
// registration takes place only in programs that link this translation unit.
[[maybe_unused]] const bool mockupContextRegistered =
  HeContext::internalRegisterContext(new MockupContext());

/// The larger of two magnitudes; NaN wins, so that a NaN result is never
/// hidden behind a finite maximum.
double nanAwareMax(double a, double b)
{
  // Comparisons with NaN are false, so without this test the maximum of 2 and NaN would come out
  // as 2 and the NaN would vanish.
  if (std::isnan(a) || std::isnan(b))
    return std::nan("");
  return a < b ? b : a;
}

// Raises seen to value without a lock (a NaN stays): threads of a parallel
// loop never queue here, and a forked child never finds a lock held by a
// thread it does not have.
void raiseSeen(double& seen, double value)
{
  // Makes a plain double atomic for this access only, so reports running at the same time must go
  // through here or readSeen. Relaxed order is enough because no other data is published along
  // with the maximum.
  std::atomic_ref<double> shared(seen);
  double current = shared.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the maximum is computed again from what another thread
  // stored. If seen is 3 and threads offer 5 and 4, the one with 4 may find 5 in place and then
  // writes 5 back. The exchange compares bits rather than values, so a stored NaN can match and
  // the loop ends.
  while (!shared.compare_exchange_weak(current, nanAwareMax(current, value),
                                       std::memory_order_relaxed)) {
  }
}

// Reads what raiseSeen writes, as it writes it.
double readSeen(double& seen) { return std::atomic_ref<double>(seen).load(std::memory_order_relaxed); }

} // namespace

MockupContext::MockupContext()
{
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsComplexNumbers(true);
  traits.setIsMockup(true);
  // Goes through the setter rather than the field so that the traits depending on it are set
  // together.
  setSupportsChainIndices(true);
}

// ----- Life cycle -----

void MockupContext::validateRequirementSizes(const HeConfigRequirement& req) const
{
  // An unset slot count would leave every table of the context without size.
  if (req.numSlots < 1)
    throw std::invalid_argument("MockupContext: the number of slots must be set to a positive "
                                "value, got " + std::to_string(req.numSlots));
  // The depth is the top chain index: below 0 no chain index would be valid.
  if (req.multiplicationDepth < 0 || req.multiplicationDepth > MAX_MULTIPLICATION_DEPTH)
    throw std::invalid_argument("MockupContext: the multiplication depth " +
                                std::to_string(req.multiplicationDepth) +
                                " is outside the supported range [0, " +
                                std::to_string(MAX_MULTIPLICATION_DEPTH) + "]");
}

void MockupContext::init(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  // Checked before the base class is initialised, so a refused size leaves the context as it was.
  validateRequirementSizes(req);
  HeContext::init(req);
  // Run for every requirement: without bootstrapping it only refuses automatic
  // bootstrapping, which would otherwise fail at the first multiplication.
  try {
    initBootstrap();
  } catch (...) {
    // A refused bootstrap configuration leaves the context uninitialised,
    // so that init may be tried again.
    undoInit();
    // Passes the original exception on, so the caller learns why bootstrapping was refused.
    throw;
  }
  // Works as a flag: set once nothing can fail any more, it lets saveSecretKey proceed and makes
  // loadSecretKey refuse.
  secretKey = true;
  supportsChainIndices = true;
}

// Takes the defaults from a newly constructed context instead of repeating them here. It is called
// before init sets secretKey, so that field needs no resetting.
void MockupContext::undoInit()
{
  const MockupContext fresh;
  requirement = fresh.requirement;
  defaultDevice = fresh.defaultDevice;
  hybridDeviceUtilization = fresh.hybridDeviceUtilization;
  rotateDependencyMapper = fresh.rotateDependencyMapper;
  bootstrapEvaluator.reset();
  contextId = fresh.contextId;
  initialized = false;
}

// Values in the clear offer no security, so a requirement asking for any level other than 0 is
// turned down; 128, for instance, is refused.
bool MockupContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return req.securityLevel == 0;
}

// Yields a default, uninitialised context: the requirement, the limits and the seen maxima are not
// carried over, and init or a load must follow.
std::shared_ptr<HeContext> MockupContext::clone() const
{
  return std::make_shared<MockupContext>();
}

// ----- Persistence -----

void MockupContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  // The common part precedes the mockup's flag, and loadImpl relies on that order when reading.
  HeContext::saveImpl(out, pf);
  BinIoUtils::writeBool(out, supportsChainIndices);
}

void MockupContext::loadImpl(std::istream& in)
{
  // HeContext::load restores the common part when anything below fails; the
  // mockup's own fields change only after everything was read.
  HeContext::loadImpl(in);
  // What init refuses, a load refuses too.
  if (!isConfigRequirementFeasible(requirement))
    throw std::runtime_error("Given configuration requirement is not feasible");
  validateRequirementSizes(requirement);
  const bool loadedSupportsChainIndices = BinIoUtils::readBool(in);
  // Placed before the two assignments below because it may throw, in which case secretKey and the
  // chain index support keep their old values.
  initBootstrapEvaluator();
  // A loaded context has no secret key, even if it had one before, until loadSecretKey is called.
  secretKey = false;
  setSupportsChainIndices(loadedSupportsChainIndices);
}

void MockupContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!secretKey)
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
}

void MockupContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  // After init the key is already there, so this call fits a context that came from a load.
  if (secretKey)
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKey(in, seedOnly);
  // Set after the base class has read its part, so a failed read leaves the context without a key.
  secretKey = true;
}

// ----- Factories -----

std::shared_ptr<AbstractCiphertext> MockupContext::createAbstractCipher() const
{
  // The new ciphertext stores a reference to this context, not shared ownership, so the context
  // has to stay alive as long as the ciphertext is used.
  return std::make_shared<MockupCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> MockupContext::createAbstractPlain() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> MockupContext::getEncoder() const
{
  return std::make_shared<MockupEncoder>(*this);
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils()
{
  // The cast presents the context as a mutable HeContext, while the const overload below passes a
  // const one, which selects the matching constructor.
  return std::make_shared<MockupMultiPartyUtils>(static_cast<HeContext&>(*this));
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils() const
{
  return std::make_shared<MockupMultiPartyUtils>(static_cast<const HeContext&>(*this));
}

std::shared_ptr<AbstractBootstrapEvaluator> MockupContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<MockupBootstrapEvaluator>(*this, config);
}

// ----- Figures and signature -----

void MockupContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << "\n";
}

std::shared_ptr<std::vector<uint64_t>> MockupContext::getModulusChain() const
{
  // Hands out a copy, so changes made by the caller do not reach the context; setModulusChain
  // copies in the other direction.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void MockupContext::setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain)
{
  if (!chain)
    throw std::invalid_argument("MockupContext::setModulusChain: null modulus chain");
  modulusChain = *chain;
}

std::string MockupContext::getLibraryName() const
{
  return MOCKUP_LIBRARY_NAME;
}

std::string MockupContext::getSchemeName() const
{
  return MOCKUP_SCHEME_NAME;
}

std::string MockupContext::getSignature() const
{
  // A CKKS ring of degree N has N / 2 slots, hence the doubling. With 8192 slots and top chain
  // index 12 the signature ends in "_DEG16384_D12". Widening before the multiplication keeps a
  // large slot count from overflowing int.
  const int64_t degree = 2 * static_cast<int64_t>(slotCount());
  return getSchemeName() + "_DEG" + std::to_string(degree) + "_D" +
         std::to_string(getTopChainIndex());
}

double MockupContext::getAccurateScale(int) const
{
  // One scale serves every chain index, in line with rescaleRaw, which keeps a ciphertext's scale.
  return getDefaultScale();
}

bool MockupContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void MockupContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // Set again afterwards, so the context still declares itself a mockup when it imitates a real
  // library.
  traits.setIsMockup(true);
}

// Keeps the flag and its dependent traits consistent, so change them together. When off,
// ciphertexts report chain index -1, setChainIndex on them does nothing, and operands at different
// levels are accepted.
void MockupContext::setSupportsChainIndices(bool on)
{
  supportsChainIndices = on;
  traits.setSupportsExplicitChainIndices(on);
  traits.setAutomaticallyManagesChainIndices(!on);
  traits.setSupportsValuesLimitation(on);
  traits.setSupportsBsValuesLimitation(on);
  traits.setArithmeticRequiresEqualChainIndices(on);
}

// ----- Bootstrapping figures -----

int MockupContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const int configured = getBootstrapConfig().minChainIndexForBootstrapping;
  // -1 stands for a value that was not configured and becomes 0; a configured 2 is returned
  // unchanged.
  return configured == -1 ? 0 : configured;
}

int MockupContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const int configured = getBootstrapConfig().targetChainIndex;
  // Uses the same marker for an unset value but falls back to 4, while a configured 0 is kept as
  // 0.
  return configured == -1 ? 4 : configured;
}

// ----- Magnitude tracking -----

void MockupContext::resetSeenValues()
{
  // Holds one entry for each chain index from 0 to the top, so a top of 3 gives four entries.
  // Magnitudes are not negative, which lets -1 mean that nothing has been seen. The entries are
  // replaced without atomics, so no operation may be reporting meanwhile.
  maxValuesSeen.assign(getTopChainIndex() + 1, -1);
}

void MockupContext::setMaxAllowedValues(const std::vector<double>& maxValues)
{
  validateInit();
  always_assert(supportsChainIndices);
  // Spelled out to compare sizes without mixing signed and unsigned.
  if (maxValues.size() != static_cast<size_t>(getTopChainIndex() + 1))
    always_assert_fail("maxValues.size() == (getTopChainIndex() + 1)", __FILE__, __LINE__,
                       __func__);
  // Switches the reporting on; entry i of maxValues is the limit for chain index i. Maxima
  // recorded under earlier limits are dropped below, so later ratios refer to the new limits
  // alone.
  trackingMaxValues = true;
  maxAllowedValues = maxValues;
  resetSeenValues();
}

void MockupContext::setMaxAllowedBsValue(double value)
{
  validateInit();
  always_assert(getBootstrappable());
  // Bootstrapping has a single limit and a single maximum instead of one per chain index, and is
  // switched on independently of setMaxAllowedValues.
  trackingMaxBsValues = true;
  maxAllowedBsValue = value;
  maxBsValueSeen = -1;
}

std::vector<double> MockupContext::getMaxAllowedValues() const
{
  validateInit();
  always_assert(traits.getSupportsValuesLimitation());
  if (trackingMaxValues)
    return maxAllowedValues;
  // Until limits are set, 100 is given for each chain index. This answer is not stored and does
  // not start tracking.
  return std::vector<double>(getTopChainIndex() + 1, 100.0);
}

double MockupContext::getMaxAllowedBsValue() const
{
  validateInit();
  always_assert(traits.getSupportsBsValuesLimitation());
  always_assert(getBootstrappable());
  return maxAllowedBsValue == -1 ? 1.0 : maxAllowedBsValue;
}

double MockupContext::maxMagnitude(const MockupValues& values)
{
  if (values.empty())
    return -1;
  long double largest = 0;
  for (const std::complex<long double>& v : values) {
    // hypot avoids the overflow that squaring large parts could cause; 3+4i gives 5.
    const long double magnitude = std::hypot(v.real(), v.imag());
    // Tested explicitly because a NaN would fail the comparison below and be skipped. One NaN
    // decides the result, so the remaining values need no look.
    if (std::isnan(magnitude))
      return std::nan("");
    if (magnitude > largest)
      largest = magnitude;
  }
  return static_cast<double>(largest);
}

void MockupContext::updateSeenValues(const MockupValues& values, int chainIndex) const
{
  if (!trackingMaxValues || values.empty())
    return;
  // The negative case is tested before the conversion to size_t, which would turn -1 into a huge
  // number. Without this check the indexing below could leave the vector.
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= maxValuesSeen.size())
    throw std::out_of_range("MockupContext::updateSeenValues: chain index " +
                            std::to_string(chainIndex) + " is outside the tracked range [0, " +
                            std::to_string(getTopChainIndex()) + "]");
  // The maximum of the whole ciphertext is found locally first, so each call makes one shared
  // update rather than one per value.
  const double magnitude = maxMagnitude(values);
  raiseSeen(maxValuesSeen[chainIndex], magnitude);
}

void MockupContext::updateBsSeenValues(const AbstractCiphertext& c) const
{
  if (!trackingMaxBsValues)
    return;
  // A cast to a reference throws std::bad_cast when the ciphertext is of another kind.
  const MockupCiphertext& mockup = dynamic_cast<const MockupCiphertext&>(c);
  const double magnitude = maxMagnitude(mockup.getValues());
  // Empty values have magnitude -1, which cannot exceed what is stored, so they leave the maximum
  // unchanged.
  raiseSeen(maxBsValueSeen, magnitude);
}

std::vector<double> MockupContext::getMaxValuesSeen() const
{
  always_assert(trackingMaxValues);
  // Each entry is read atomically but the vector as a whole is not, so operations still running
  // may show up in some entries and not in others.
  std::vector<double> seen(maxValuesSeen.size());
  for (size_t ci = 0; ci < seen.size(); ++ci)
    seen[ci] = readSeen(maxValuesSeen[ci]);
  return seen;
}

// A result above 1 means that a limit was exceeded. Seen maxima {2, -1, 30} against limits {10,
// 10, 20} give 0.2, a skipped entry and 1.5, so 1.5 is returned. If nothing was seen the result is
// -1, and a NaN among the maxima makes it NaN.
double MockupContext::getHighestSeenToMaxRatio() const
{
  always_assert(trackingMaxValues);
  double highest = -1;
  for (int ci = 0; ci <= getTopChainIndex(); ++ci) {
    const double seen = readSeen(maxValuesSeen[ci]);
    if (seen == -1)
      continue;
    highest = nanAwareMax(highest, seen / maxAllowedValues[ci]);
  }
  return highest;
}

double MockupContext::getHighestBsSeenToMaxRatio() const
{
  always_assert(trackingMaxBsValues);
  const double seen = readSeen(maxBsValueSeen);
  // Without this test, the marker for nothing seen would be divided by the limit and look like a
  // ratio.
  if (seen == -1)
    return -1;
  return seen / maxAllowedBsValue;
}

void MockupContext::clearMaxValuesSeen()
{
  always_assert(trackingMaxValues);
  // Forgets the recorded maxima but keeps the limits and leaves tracking on, so the next
  // operations start a new measurement.
  resetSeenValues();
  if (trackingMaxBsValues)
    maxBsValueSeen = -1;
}

// ----- Saved body of ciphertexts and plaintexts -----

void MockupSavedBody::write(std::ostream& out, int chainIndex, double scale, const Values& values)
{
  // The field order here is the format: read takes the fields in the same sequence, so both must
  // change together.
  TrackingContext::writeChainIndexField(out, chainIndex);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeSizeT(out, values.size());
  for (const std::complex<long double>& v : values) {
    // Narrowing to double drops the extra digits of long double, so a value that was saved and
    // loaded again can differ slightly from the one in memory.
    BinIoUtils::writeDouble(out, static_cast<double>(v.real()));
    BinIoUtils::writeDouble(out, static_cast<double>(v.imag()));
  }
}

MockupSavedBody MockupSavedBody::read(std::istream& in)
{
  // Filled as a local object, so a read that throws midway leaves no half-read body with the
  // caller.
  MockupSavedBody body;
  body.chainIndex = TrackingContext::readChainIndexField(in);
  body.scale = BinIoUtils::readDouble(in);
  // The limit applies before reserve, so a damaged count cannot request an enormous allocation.
  const size_t count = BinIoUtils::readSizeTChecked(in, MAX_VALUES);
  body.values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Read in two statements because the evaluation order of function arguments is unspecified;
    // with both reads inside emplace_back, real and imaginary parts could be swapped.
    const double re = BinIoUtils::readDouble(in);
    const double im = BinIoUtils::readDouble(in);
    body.values.emplace_back(re, im);
  }
  return body;
}

void MockupSavedBody::validateFor(const HeContext& he) const
{
  const int top = he.getTopChainIndex();
  // -1 is acceptable for an object without values, or on a context that has no explicit chain
  // indexes. An object with values on a context with explicit ones needs a real index: with top 5,
  // both 5 and 0 pass, while 6 and -1 are refused.
  const bool unset = chainIndex == -1 &&
                     (values.empty() || !he.getTraits().getSupportsExplicitChainIndices());
  if (!unset && (chainIndex < 0 || chainIndex > top))
    throw std::invalid_argument("The saved mockup object has chain index " +
                                std::to_string(chainIndex) + ", outside the context's range [0, " +
                                std::to_string(top) + "]");
  // An empty object fits any context; otherwise the count must equal the slot count exactly, so
  // 4096 values are refused by a context with 8192 slots.
  if (!values.empty() && values.size() != static_cast<size_t>(he.slotCount()))
    throw std::invalid_argument("The saved mockup object holds " + std::to_string(values.size()) +
                                " values, while the context has " +
                                std::to_string(he.slotCount()) + " slots");
}

} // namespace vostrine
