/*
 * Counts executed operations by device, operation type and chain index, and turns the counts into
 * time estimates with a map of measures passed in by the caller. The counters, the rotation set,
 * the decomposition count and the chain index bounds share one mutex: the methods that use them
 * take it, while counterAt() and countUnlocked() expect it to be held already. The rotation mapper
 * translates a rotation into the number of key rotations it costs and works outside that mutex.
 * The keys built by getTimeKey() and getSizeKey() tie operations and objects to the measures.
 */
#include "hebase/RunStats.h"

#include "hebase/utils/PrintUtils.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace vostrine {

// Indexed by the OperationType value, so the order must follow that enumeration. The names are
// also part of the measure keys, so renaming one breaks the lookup in existing measures.
const std::vector<std::string> RunStats::operationTypeStrs = {
  "encode",           "encrypt",      "decodeDouble", "decrypt",
  "cCopy",            "addRaw",       "subRaw",       "addPlainRaw",
  "subPlainRaw",      "negate",       "relinearize",  "rotate",
  "multiplyRaw",      "multiplyPlainRaw", "squareRaw", "rescaleRaw",
  "bootstrap",        "bootstrapReal", "conjugate",   "multiplyImaginaryUnit",
  "cSave",            "cLoad",        "pSave",        "pLoad",
  "toDevice"};

// Indexed by the ObjectType value and used in the size keys, with the same constraint on order and
// names.
const std::vector<std::string> RunStats::objectTypeStrs = {
  "context", "contextBs", "contextBsDefaultRot", "rotationKey", "rotationKeyBs", "ctile", "ptile"};

namespace {

// The text the counter table reports for an index outside it.
[[noreturn]] void throwOutOfTable()
{
  throw std::out_of_range("vector");
}

void requireInRange(int index, int size)
{
  if (index < 0 || index >= size)
    throwOutOfTable();
}

int64_t lookupMeasure(const RunStats::Measures& measures, const std::string& key)
{
  auto it = measures.find(key);
  if (it == measures.end())
    throw std::runtime_error("RunStats::getOperationTime - key doesn't exists. Key: " + key);
  return it->second;
}

} // namespace

RunStats::RunStats(int numSlots, const std::vector<int>& rotations) : numSlots(numSlots)
{
  // The parameter hides the member of the same name: these are the available steps, not the set of
  // rotations performed. The mapper throws when numSlots is below 1.
  rotationMapper.init(numSlots, rotations);
  resetAll();
}

void RunStats::resetAll()
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  // Allocates the whole table up front, with MAX_CHAIN_INDEX + 1 entries per operation because
  // index 0 counts too. The mapper and the slot count are not touched by a reset.
  counters.assign(NUM_DEVICE_TYPES,
                  std::vector<std::vector<int32_t>>(
                    NUM_OPERATION_TYPES, std::vector<int32_t>(MAX_CHAIN_INDEX + 1, 0)));
  rotations.clear();
  decompositions = 0;
  // -1 stands for "no chain index recorded yet" in both bounds.
  minChainIndex = -1;
  maxChainIndex = -1;
}

int32_t& RunStats::counterAt(DeviceType device, int type, int chainIndex)
{
  const RunStats& self = *this;
  // Casting const away is allowed because this overload runs on a non-const object; it keeps the
  // range checks in one place.
  return const_cast<int32_t&>(self.counterAt(device, type, chainIndex));
}

const int32_t& RunStats::counterAt(DeviceType device, int type, int chainIndex) const
{
  // All three indices are checked before the access, since operator[] on a vector checks nothing.
  requireInRange(device, NUM_DEVICE_TYPES);
  requireInRange(type, NUM_OPERATION_TYPES);
  requireInRange(chainIndex, MAX_CHAIN_INDEX + 1);
  return counters[device][type][chainIndex];
}

void RunStats::increaseOpCounter(OperationType type,
                                 int chainIndex,
                                 DeviceType device,
                                 int count)
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  counterAt(device, type, chainIndex) += count;
}

void RunStats::increaseRotationCounter(int rotation, int chainIndex, DeviceType device)
{
  // The mapper guards its own search: no need to hold the counters' lock.
  const int keyRotations = rotationMapper.getNumComposedRotations(rotation);
  std::lock_guard<ForkSafeMutex> lock(mutex);
  // Comes first because it throws on a bad chain index, before the decomposition count or the
  // rotation set has changed.
  counterAt(device, rotate, chainIndex) += keyRotations;
  decompositions += keyRotations;
  // Stored as given, not reduced modulo the slot count: with 8 slots, 3 and -5 cost the same but
  // are separate entries.
  rotations.insert(rotation);
}

void RunStats::increaseDecompositionCounter(int count)
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  decompositions += count;
}

int64_t RunStats::getDecompositionCount() const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return decompositions;
}

std::set<int> RunStats::getRotations() const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return rotations;
}

void RunStats::addChainIndex(int chainIndex)
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  // The first index recorded replaces -1 in both bounds; after 5 and then 3, the minimum is 3 and
  // the maximum 5.
  if (minChainIndex == -1 || chainIndex < minChainIndex)
    minChainIndex = chainIndex;
  if (maxChainIndex == -1 || chainIndex > maxChainIndex)
    maxChainIndex = chainIndex;
}

int RunStats::getMinChainIndex() const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return minChainIndex;
}

int RunStats::getMaxChainIndex() const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return maxChainIndex;
}

int RunStats::getOperationCount(OperationType type, int chainIndex) const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return counterAt(DEVICE_CPU, type, chainIndex) + counterAt(DEVICE_GPU, type, chainIndex);
}

int RunStats::getOperationCount(OperationType type) const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  return countUnlocked(type);
}

// The caller must hold the mutex. This lets debugPrint() count every type under a single lock.
int RunStats::countUnlocked(OperationType type) const
{
  int total = 0;
  for (int device = 0; device < NUM_DEVICE_TYPES; ++device)
    for (int ci = 0; ci <= MAX_CHAIN_INDEX; ++ci)
      total += counterAt(static_cast<DeviceType>(device), type, ci);
  return total;
}

// Sums count times measured time over devices and chain indices. The offset maps a recorded index
// to a measured one: 4 operations at index 7 with offset 2 use the measure for index 5, and at 10
// units each they add 40. Returns -1 when no estimate is possible.
int64_t RunStats::getOperationTotalCpuTime(const Measures& measures,
                                           OperationType type,
                                           int chainIndexOffset) const
{
  std::lock_guard<ForkSafeMutex> lock(mutex);
  int64_t total = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d) {
    const DeviceType device = static_cast<DeviceType>(d);
    for (int ci = 0; ci <= MAX_CHAIN_INDEX; ++ci) {
      const int32_t count = counterAt(device, type, ci);
      // Skipped before any lookup, so measures are required only for operations that were actually
      // counted.
      if (count <= 0)
        continue;
      if (ci - chainIndexOffset < 0)
        throw std::runtime_error(
          "The given chain index offset " + std::to_string(chainIndexOffset) +
          " is too large. Some operations have been executed with a chain index " +
          std::to_string(ci) + " which is smaller than this chain index offset.");
      auto it = measures.find(getTimeKey(type, ci - chainIndexOffset, numSlots, device));
      if (it != measures.end()) {
        total += count * it->second;
        continue;
      }
      // The measures know the operation but not this chain index: no estimate.
      const std::string fallbackKey = getTimeKey(type, 1, numSlots, device);
      // Index 1 serves as a probe for whether the operation was measured at all on this device and
      // slot count. If it was, the result is -1; if not, the call throws.
      if (measures.count(fallbackKey) == 0)
        throw std::runtime_error("Error retrieving CPU time for key " + fallbackKey);
      return -1;
    }
  }
  return total;
}

int64_t RunStats::getTotalCpuTime(const Measures& measures, int chainIndexOffset) const
{
  int64_t total = 0;
  for (int type = 0; type < NUM_OPERATION_TYPES; ++type) {
    const int64_t time =
      getOperationTotalCpuTime(measures, static_cast<OperationType>(type), chainIndexOffset);
    // The marker has to be caught before the addition, or it would silently lower the sum by one.
    // A single type without an estimate voids the whole total.
    if (time == -1)
      return -1;
    total += time;
  }
  return total;
}

std::string RunStats::getTimeKey(OperationType type,
                                 int chainIndex,
                                 int numSlots,
                                 DeviceType device)
{
  requireInRange(type, NUM_OPERATION_TYPES);
  const std::string prefix = device == DEVICE_GPU ? "time_gpu" : "time";
  // For rotate at chain index 3 with 8192 slots on the GPU the key is "time_gpu.rotate.8192.3";
  // other devices use the prefix "time".
  return prefix + "." + operationTypeStrs[type] + "." + std::to_string(numSlots) + "." +
         std::to_string(chainIndex);
}

int64_t RunStats::getOperationTime(const Measures& measures,
                                   OperationType type,
                                   int chainIndex,
                                   int numSlots,
                                   DeviceType device)
{
  return lookupMeasure(measures, getTimeKey(type, chainIndex, numSlots, device));
}

std::string RunStats::getSizeKey(ObjectType type, int a, int b)
{
  requireInRange(type, NUM_OBJECT_TYPES);
  // Note the order: b is written before a, so "ctile" with a = 2 and b = 8192 gives
  // "size.ctile.8192.2".
  return "size." + objectTypeStrs[type] + "." + std::to_string(b) + "." + std::to_string(a);
}

int64_t RunStats::getObjectSize(const Measures& measures, ObjectType type, int a, int b)
{
  auto it = measures.find(getSizeKey(type, a, b));
  // Unlike a missing time, which raises std::runtime_error, a missing size raises
  // std::out_of_range.
  if (it == measures.end())
    throw std::out_of_range("map::at:  key not found");
  return it->second;
}

std::string RunStats::getReportName(OperationType type)
{
  requireInRange(type, NUM_OPERATION_TYPES);
  if (type == cCopy)
    return "copy";
  const std::string& name = operationTypeStrs[type];
  constexpr std::string_view suffix = "Raw";
  // Turns "addPlainRaw" into "addPlain". The strict size comparison means stripping can never
  // leave an empty name.
  if (name.size() > suffix.size() && name.ends_with(suffix))
    return name.substr(0, name.size() - suffix.size());
  return name;
}

void RunStats::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Run stats", title);
  out << std::endl;
  // Written after the lock is released: the stream may wait for anything
  // (a Python stream waits for the interpreter lock), and a thread that holds
  // a lock which fork() takes must not wait.
  std::ostringstream lines;
  {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    for (int type = 0; type < NUM_OPERATION_TYPES; ++type) {
      const OperationType op = static_cast<OperationType>(type);
      // Uses the unlocked variant because the mutex is already held in this block;
      // getOperationCount() would lock it again.
      const int count = countUnlocked(op);
      if (count == 0)
        continue;
      // Formatted apart so that the caller's stream flags stay as they were.
      lines << std::left << std::setw(15) << getReportName(op) << ": " << std::right
            << std::setw(4) << count << '\n';
    }
  }
  out << lines.str() << std::flush;
}

} // namespace vostrine
