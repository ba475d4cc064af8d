#ifndef VOSTRINE_HEBASE_UTILS_INTERNALFLAGS_H
#define VOSTRINE_HEBASE_UTILS_INTERNALFLAGS_H

#include <cstdint>
#include <iostream>
#include <map>
#include <string>

namespace vostrine {

/// Complex packing used by transformer runs.
enum TransformerComplexPackedMode : int32_t
{
  TRANSFORMER_COMPLEX_PACKED_NONE = 0,
  TRANSFORMER_COMPLEX_PACKED_OTHER_DIM = 1,
  TRANSFORMER_COMPLEX_PACKED_COMMON_DIM = 2
};

/// Process-wide internal tunables of the library. Not guarded by a lock: set
/// them between operations, from the caller's thread.
class InternalFlags
{
public:
  bool lazyGpu = false;
  bool useTileMappings = false;
  bool transformerUseSplitDims = true;
  bool circuitEncodeWithMTile = false;
  bool matVecGpuOpti = true;
  bool timeEachTcNodeSeparately = true;
  std::string cachedCircuitPath;
  bool leveledRawValuesSimpleDupCompression = false;
  bool allowPolyNormalization = true;
  bool multiTcNodeActivationCompression = true;
  TransformerComplexPackedMode transformerComplexPackedMode =
      TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
  /// Descriptions of the parameters settable by name, ordered by name.
  std::map<std::string, std::string> helpTable;

  /// Other names of the same switches.
  bool& encodeThroughCircuit = circuitEncodeWithMTile;
  bool& diagMatVecGpuOptimized = matVecGpuOpti;

  /// Sets the defaults; cachedCircuitPath lies under the output directory.
  InternalFlags();
  // The aliases refer to this object's own fields, so copies are refused.
  InternalFlags(const InternalFlags&) = delete;
  InternalFlags& operator=(const InternalFlags&) = delete;

  /// Sets a parameter of the help table from text. Throws
  /// std::invalid_argument, leaving the flags unchanged, on an unknown name or
  /// an illegal value.
  static void setParameter(const std::string& name, const std::string& value);

  /// "true" or "false"; anything else throws std::invalid_argument naming the parameter.
  static bool stringToBool(const std::string& value, const std::string& name);

  /// One line per settable parameter: tab, name, two tabs, description.
  static void printHelp(std::ostream& out = std::cout);
};

/// The process-wide flags.
InternalFlags& vostrineInternalFlags();

/// Working directories: the environment variable's value when it is set
/// (even empty), else the default. Read anew on every call.
std::string getOutputDir();          // VOSTRINE_OUTPUT_DIR, "./output"
std::string getExamplesOutputDir();  // VOSTRINE_EXAMPLES_OUTPUT_DIR, "./output"
std::string getTestsOutputDir();     // VOSTRINE_TESTS_OUTPUT_DIR, "./output"
std::string getBaseTempDir();        // VOSTRINE_TEMP_DIR, "./vostrine_tmp"
std::string getExamplesDir();        // VOSTRINE_EXAMPLES_DIR, "../examples"
std::string getDataSetsDir();        // VOSTRINE_DATA_SETS_DIR, "../examples/data"
std::string getResourcesDir();       // VOSTRINE_RESOURCES_DIR, "../resources"
std::string getTestDataDir();        // VOSTRINE_TEST_DATA_DIR, "../test/data"

/// A fresh directory name under the base temporary directory, made of the
/// time in microseconds and a random six-digit number. Nothing is created.
std::string getUniqueTempDir();

} // namespace vostrine

#endif
