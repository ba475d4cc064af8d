#ifndef VOSTRINE_HEBASE_RUNSTATS_H
#define VOSTRINE_HEBASE_RUNSTATS_H

#include "hebase/DeviceType.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vostrine {

/// Counts of the homomorphic operations a tracking context performs, by
/// device, operation type and chain index, with the rotation offsets asked
/// for and the range of chain indexes reached. Counting may come from the
/// threads of parallel loops: one mutex guards every counter, held across
/// fork() so that a child may go on counting.
class RunStats : public Printable
{
public:
  /// Operation types, known by their printed names (operationTypeStrs).
  enum OperationType
  {
    encode = 0,
    encrypt = 1,
    decodeDouble = 2,
    decrypt = 3,
    cCopy = 4,
    addRaw = 5,
    subRaw = 6,
    addPlainRaw = 7,
    subPlainRaw = 8,
    negate = 9,
    relinearize = 10,
    rotate = 11,
    multiplyRaw = 12,
    multiplyPlainRaw = 13,
    squareRaw = 14,
    rescaleRaw = 15,
    bootstrap = 16,
    bootstrapReal = 17,
    conjugate = 18,
    multiplyImaginaryUnit = 19,
    cSave = 20,
    cLoad = 21,
    pSave = 22,
    pLoad = 23,
    toDevice = 24
  };

  /// Kinds of objects whose sizes the measures map holds.
  enum ObjectType
  {
    context = 0,
    contextBs = 1,
    contextBsDefaultRot = 2,
    rotationKey = 3,
    rotationKeyBs = 4,
    ctile = 5,
    ptile = 6
  };

  static constexpr int NUM_OPERATION_TYPES = 25;
  static constexpr int NUM_OBJECT_TYPES = 7;
  static constexpr int NUM_DEVICE_TYPES = 2;
  /// Counters exist for chain indexes 0 to MAX_CHAIN_INDEX inclusive.
  static constexpr int MAX_CHAIN_INDEX = 100;

  static const std::vector<std::string> operationTypeStrs;
  static const std::vector<std::string> objectTypeStrs;

  using Measures = std::map<std::string, int64_t>;

  /// rotations: the steps for which rotation keys exist.
  RunStats(int numSlots, const std::vector<int>& rotations);

  RunStats(const RunStats&) = delete;
  RunStats& operator=(const RunStats&) = delete;

  /// All counters to zero, no rotations, both chain-index bounds -1.
  void resetAll();

  /// A device, type or chain index outside the table throws
  /// std::out_of_range "vector" and counts nothing.
  void increaseOpCounter(OperationType type, int chainIndex, DeviceType device, int count);

  /// Counts the key rotations that compose rotation, and records the offset.
  /// Each key rotation is a key switch that decomposes its ciphertext.
  void increaseRotationCounter(int rotation, int chainIndex, DeviceType device);

  /// Key-switching decompositions: one per key rotation, but for rotations
  /// that share one (hoisted rotations): count is added, and may be negative.
  void increaseDecompositionCounter(int count);
  int64_t getDecompositionCount() const;

  std::set<int> getRotations() const;

  void addChainIndex(int chainIndex);
  int getMinChainIndex() const;
  int getMaxChainIndex() const;

  /// Summed over both devices.
  int getOperationCount(OperationType type, int chainIndex) const;
  /// Summed over both devices and every chain index.
  int getOperationCount(OperationType type) const;

  /// Total measured time of every counted operation of the type, its chain
  /// index lowered by chainIndexOffset; -1 when the measures know the
  /// operation (at chain index 1) but not one of the counted chain indexes.
  int64_t getOperationTotalCpuTime(const Measures& measures,
                                   OperationType type,
                                   int chainIndexOffset) const;
  /// The sum over every operation type; -1 as soon as one type gives -1.
  int64_t getTotalCpuTime(const Measures& measures, int chainIndexOffset) const;

  /// "time" or "time_gpu", then ".<operation>.<numSlots>.<chainIndex>".
  static std::string getTimeKey(OperationType type,
                                int chainIndex,
                                int numSlots,
                                DeviceType device);
  static int64_t getOperationTime(const Measures& measures,
                                  OperationType type,
                                  int chainIndex,
                                  int numSlots,
                                  DeviceType device);
  /// "size.<object>.<b>.<a>".
  static std::string getSizeKey(ObjectType type, int a, int b);
  static int64_t getObjectSize(const Measures& measures, ObjectType type, int a, int b);

  /// The name an operation type has in the report: its printed name without
  /// a trailing "Raw", and "copy" for "cCopy".
  static std::string getReportName(OperationType type);

  /// "Run stats" title line, then one line per operation type that ran.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getNumSlots() const { return numSlots; }
  const RotateDependencyMapper& getRotateDependencyMapper() const { return rotationMapper; }

private:
  RotateDependencyMapper rotationMapper;
  int numSlots;
  std::vector<std::vector<std::vector<int32_t>>> counters;
  mutable ForkSafeMutex mutex{ForkLockRank::runStats};
  std::set<int> rotations;
  int64_t decompositions = 0;
  int minChainIndex = -1;
  int maxChainIndex = -1;

  /// The counter cell; throws std::out_of_range "vector" outside the table.
  int32_t& counterAt(DeviceType device, int type, int chainIndex);
  const int32_t& counterAt(DeviceType device, int type, int chainIndex) const;
  int countUnlocked(OperationType type) const;
};

} // namespace vostrine

#endif
