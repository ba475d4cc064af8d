/*
 * Checks, prints, compares and stores the sizes, policies and optional sub-records that an
 * encryption context is asked to meet. The record has two saved forms, binary and JSON. Both
 * readers fill a copy of the object and assign it in their last step, so an exception part way
 * leaves the caller's record as it was. The binary form carries no field names, which is why save
 * and load must go through the fields in exactly the same order. One shared helper bounds the slot
 * count for both readers.
 */
#include "hebase/HeConfigRequirement.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/WrittenBytes.h"
#include "math/MathUtils.h"

#include <cmath>
#include <stdexcept>

namespace vostrine {

namespace {

// Each prefix has two uses: behind the caller's prefix it forms the "exists" key of an optional
// record, and alone it is handed to the nested record for that record's own keys.
const std::string BOOTSTRAP_PREFIX = "bootstrap_config.";
const std::string MULTI_PARTY_PREFIX = "multi_party_config.";
const std::string PUBLIC_FUNCTIONS_PREFIX = "public_functions.";

const char* trueOrFalse(bool b) { return b ? "True" : "False"; }

/// Writes whether the optional record is present and, when it is, its body.
template <typename Record>
void saveOptional(std::ostream& out, const std::optional<Record>& record)
{
  // The flag goes first because the reader has to know whether a body follows before it touches
  // the next bytes.
  BinIoUtils::writeBool(out, record.has_value());
  if (record)
    record->save(out);
}

/// Reads what saveOptional wrote: absent empties the member, present reads
/// into a default-constructed record.
template <typename Record>
void loadOptional(std::istream& in, std::optional<Record>& record)
{
  if (!BinIoUtils::readBool(in)) {
    // The reset is needed because load works on a copy of the current object, whose member may
    // still hold a record from before.
    record.reset();
    return;
  }
  // emplace drops a record already held, so the nested load starts from default values and not
  // from older ones.
  record.emplace();
  record->load(in);
}

/// The slot count sizes the tables a context builds from it: both saved forms
/// bound it alike.
int boundedNumSlots(int numSlots)
{
  // The lower bound is -1 and not 0 because a requirement with an unset slot count can be saved
  // and must load again. The upper bound is 1 << 24, that is 16777216.
  return BinIoUtils::checkInt32Range(numSlots, -1, HeConfigRequirement::MAX_LOADED_NUM_SLOTS);
}

} // namespace

HeConfigRequirement::HeConfigRequirement(int numSlots,
                                         int multiplicationDepth,
                                         int fractionalPartPrecision,
                                         int integerPartPrecision,
                                         int securityLevel)
    : numSlots(numSlots),
      multiplicationDepth(multiplicationDepth),
      fractionalPartPrecision(fractionalPartPrecision),
      integerPartPrecision(integerPartPrecision),
      securityLevel(securityLevel)
{
  // Only this constructor makes the check. The fields are public, so a later assignment to
  // securityLevel is not checked, and the default constructor relies on the member's initial value
  // of 128.
  always_assert(securityLevel >= 128);
}

HeConfigRequirement HeConfigRequirement::insecure(int numSlots,
                                                  int multiplicationDepth,
                                                  int fractionalPartPrecision,
                                                  int integerPartPrecision)
{
  // Starts from the default constructor and assigns the fields one by one, since level 0 would
  // fail the assertion of the constructor that takes sizes.
  HeConfigRequirement req;
  req.numSlots = numSlots;
  req.multiplicationDepth = multiplicationDepth;
  req.fractionalPartPrecision = fractionalPartPrecision;
  req.integerPartPrecision = integerPartPrecision;
  req.securityLevel = 0;
  return req;
}

void HeConfigRequirement::assertComplete() const
{
  // Compares with the -1 marker alone: level 0, as insecure() sets it, counts as set and passes,
  // and so does a size of 0.
  always_assert(securityLevel != -1);
  always_assert(numSlots != -1);
  always_assert(multiplicationDepth != -1);
  always_assert(fractionalPartPrecision != -1);
  always_assert(integerPartPrecision != -1);
}

int HeConfigRequirement::getNumRotationKeys() const
{
  switch (publicFunctions.rotate) {
  case NO_ROTATIONS:
    return 0;
  case DEFAULT_ROTATIONS:
    // log2 of an unset (or otherwise non-positive) count has no integer value.
    if (numSlots < 1)
      throw std::invalid_argument("getNumRotationKeys requires a positive numSlots, got " +
                                  std::to_string(numSlots));
    // The result is cut towards zero after the doubling and the subtraction. With 8192 slots, log2
    // is 13 and the count is 2 * 13 - 1 = 25; with 6 slots, 2 * 2.58 - 1 is about 4.17 and gives
    // 4.
    return static_cast<int>(2 * std::log2(static_cast<double>(numSlots)) - 1);
  case CUSTOM_ROTATIONS:
    // Counts the entries as they are listed, so a step given twice counts twice.
    return static_cast<int>(publicFunctions.rotationSteps.size());
  }
  // Reached only when the policy holds a value that none of the cases names.
  throw std::runtime_error("Unknown rotation policy");
}

void HeConfigRequirement::debugPrint(const std::string&,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  // The title parameter has no name because it is ignored: the heading below is fixed. Any
  // verbosity other than VERBOSITY_NONE prints the same lines here and is passed on to the
  // multi-party record.
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "He configuration requirement:" << std::endl;
  out << "Security level: " << securityLevel << std::endl;
  out << "Integer part precision: " << integerPartPrecision << std::endl;
  out << "Fractional part precision: " << fractionalPartPrecision << std::endl;
  out << "Number of slots: " << numSlots << std::endl;
  out << "Multiplication depth: " << multiplicationDepth << std::endl;
  out << "Bootstrappable: " << trueOrFalse(bootstrappable) << std::endl;
  out << "Automatic bootstrapping: " << trueOrFalse(automaticBootstrapping) << std::endl;
  if (multiPartyConfig) {
    out << "Multi-Party: True" << std::endl;
    multiPartyConfig->debugPrint("", verbosity, out);
  }
  printRotationPolicy(out);
  if (publicFunctions.useHierarchicalRotationKeys)
    printHierarchicalKeys(out);
}

void HeConfigRequirement::printRotationPolicy(std::ostream& out) const
{
  const PublicFunctions& pf = publicFunctions;
  switch (pf.rotate) {
  case NO_ROTATIONS:
    out << "Rotation keys policy: no rotation keys" << std::endl;
    return;
  case DEFAULT_ROTATIONS:
    out << "Rotation keys policy: default rotation keys" << std::endl;
    return;
  case CUSTOM_ROTATIONS:
    out << "Rotation keys policy: custom, " << pf.rotationSteps.size()
        << " keys required:" << std::endl
        << pf.rotationSteps << std::endl;
    return;
  }
  // As in getNumRotationKeys, a policy value outside the named cases ends in an exception; here
  // the message carries its number.
  throw std::runtime_error("Invalid rotation type: " + std::to_string(pf.rotate));
}

// debugPrint calls this only when useHierarchicalRotationKeys is set, after the policy line, so it
// adds to what printRotationPolicy wrote and does not replace it.
void HeConfigRequirement::printHierarchicalKeys(std::ostream& out) const
{
  const PublicFunctions& pf = publicFunctions;
  out << "Using hierarchical rotation keys, " << pf.level0RotationKeys.size()
      << " level-0 keys:" << std::endl
      << pf.level0RotationKeys << ", " << pf.level1RotationKeys.size()
      << " level-1 keys:" << std::endl
      << pf.level1RotationKeys << std::endl;
}

std::streamoff HeConfigRequirement::save(std::ostream& stream) const
{
  return countWrittenBytes(stream, [&](std::ostream& out) {
    // This order is the format. A field added, removed or moved here needs the same change in
    // load, or every later field is read from the wrong bytes.
    BinIoUtils::writeInt32(out, numSlots);
    BinIoUtils::writeInt32(out, multiplicationDepth);
    BinIoUtils::writeInt32(out, fractionalPartPrecision);
    BinIoUtils::writeInt32(out, integerPartPrecision);
    BinIoUtils::writeInt32(out, securityLevel);
    BinIoUtils::writeBool(out, bootstrappable);
    BinIoUtils::writeBool(out, automaticBootstrapping);
    BinIoUtils::writeInt32(out, defaultDeviceType);
    BinIoUtils::writeInt32(out, defaultDeviceId);
    BinIoUtils::writeBool(out, hybridDeviceUtilization);
    saveOptional(out, bootstrapConfig);
    saveOptional(out, multiPartyConfig);
    publicFunctions.save(out);
  });
}

std::streamoff HeConfigRequirement::load(std::istream& in)
{
  // Taken before the first read, because the returned byte count is the distance from here to the
  // position after the last field. When a stream cannot tell its position, both calls give -1 and
  // the count is 0.
  const std::streamoff start = in.tellg();
  HeConfigRequirement loaded = *this;
  loaded.numSlots = boundedNumSlots(BinIoUtils::readInt32(in));
  loaded.multiplicationDepth = BinIoUtils::readInt32(in);
  loaded.fractionalPartPrecision = BinIoUtils::readInt32(in);
  loaded.integerPartPrecision = BinIoUtils::readInt32(in);
  loaded.securityLevel = BinIoUtils::readInt32(in);
  loaded.bootstrappable = BinIoUtils::readBool(in);
  loaded.automaticBootstrapping = BinIoUtils::readBool(in);
  loaded.defaultDeviceType = static_cast<DeviceType>(BinIoUtils::readInt32(in));
  loaded.defaultDeviceId = BinIoUtils::readInt32(in);
  loaded.hybridDeviceUtilization = BinIoUtils::readBool(in);
  loadOptional(in, loaded.bootstrapConfig);
  // The optional records come before publicFunctions, as save writes them. Each one's flag decides
  // whether any bytes of its body are consumed.
  loadOptional(in, loaded.multiPartyConfig);
  loaded.publicFunctions.load(in);
  *this = std::move(loaded);
  return std::streamoff(in.tellg()) - start;
}

void HeConfigRequirement::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "security_level", securityLevel);
  jw.setInt(prefix + "integer_part_precision", integerPartPrecision);
  jw.setInt(prefix + "fractional_part_precision", fractionalPartPrecision);
  jw.setInt(prefix + "num_slots", numSlots);
  jw.setInt(prefix + "multiplication_depth", multiplicationDepth);
  jw.setBool(prefix + "bootstrappable", bootstrappable);
  jw.setBool(prefix + "automatic_bootstrapping", automaticBootstrapping);
  // With the prefix "a." this key is "a.bootstrap_config.exists", while the nested record's own
  // keys begin at "bootstrap_config.". fromJson builds both in the same way and must stay in step.
  jw.setBool(prefix + BOOTSTRAP_PREFIX + "exists", bootstrapConfig.has_value());
  if (bootstrapConfig)
    bootstrapConfig->toJson(jw, BOOTSTRAP_PREFIX);
  jw.setBool(prefix + MULTI_PARTY_PREFIX + "exists", multiPartyConfig.has_value());
  if (multiPartyConfig)
    multiPartyConfig->toJson(jw, MULTI_PARTY_PREFIX);
  // publicFunctions is a plain member and always present, so it has no "exists" key.
  publicFunctions.toJson(jw, PUBLIC_FUNCTIONS_PREFIX);
}

void HeConfigRequirement::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // The copy does more than protect the caller's record on failure: the device fields are not part
  // of the JSON form and keep their present values through it.
  HeConfigRequirement read = *this;
  read.securityLevel = jw.getInt(prefix + "security_level");
  read.integerPartPrecision = jw.getInt(prefix + "integer_part_precision");
  read.fractionalPartPrecision = jw.getInt(prefix + "fractional_part_precision");
  read.numSlots = boundedNumSlots(jw.getInt(prefix + "num_slots"));
  read.multiplicationDepth = jw.getInt(prefix + "multiplication_depth");
  read.bootstrappable = jw.getBool(prefix + "bootstrappable");
  read.automaticBootstrapping = jw.getBool(prefix + "automatic_bootstrapping");
  // Absent bootstrap settings leave the present ones as they are.
  if (jw.getBool(prefix + BOOTSTRAP_PREFIX + "exists")) {
    // A fresh record is made even when one is present, so nothing of the old bootstrap settings
    // shows through.
    read.bootstrapConfig.emplace();
    read.bootstrapConfig->fromJson(jw, BOOTSTRAP_PREFIX);
  }
  // Unlike the bootstrap settings, a multi-party record does not survive its absence in the JSON:
  // a false flag leaves the member empty.
  read.multiPartyConfig.reset();
  if (jw.getBool(prefix + MULTI_PARTY_PREFIX + "exists")) {
    read.multiPartyConfig.emplace();
    read.multiPartyConfig->fromJson(jw, MULTI_PARTY_PREFIX);
  }
  read.publicFunctions.fromJson(jw, PUBLIC_FUNCTIONS_PREFIX);
  *this = std::move(read);
}

bool HeConfigRequirement::operator==(const HeConfigRequirement& other) const
{
  // Two optional members are equal when both are empty or when both hold equal records; one
  // present and one absent makes the requirements differ.
  return numSlots == other.numSlots && multiplicationDepth == other.multiplicationDepth &&
         fractionalPartPrecision == other.fractionalPartPrecision &&
         integerPartPrecision == other.integerPartPrecision &&
         securityLevel == other.securityLevel && bootstrappable == other.bootstrappable &&
         automaticBootstrapping == other.automaticBootstrapping &&
         bootstrapConfig == other.bootstrapConfig &&
         multiPartyConfig == other.multiPartyConfig &&
         publicFunctions == other.publicFunctions;
}

} // namespace vostrine
