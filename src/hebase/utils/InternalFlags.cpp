/*
 * Keeps one process-wide set of flags, changes some of them by name from text, and works out
 * directory paths from the environment. Every static member reaches the flags through
 * vostrineInternalFlags(), so a change made by name is seen by all code that reads them. The
 * output directory is read once while the flags are built and fixed into cachedCircuitPath,
 * whereas the directory functions look at the environment on each call.
 */
#include "hebase/utils/InternalFlags.h"

#include "math/MathUtils.h"
#include "seal/util/forksafestatic.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vostrine {

namespace {

// Copies the value at once, because a later change of the environment may invalidate the pointer
// that getenv returns. A variable set to nothing counts as set and yields an empty string.
std::string envOr(const char* variable, const char* fallback)
{
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// The boolean parameters settable by name.
bool* booleanParameter(InternalFlags& flags, const std::string& name)
{
  if (name == "transformerUseSplitDims")
    return &flags.transformerUseSplitDims;
  if (name == "timeEachTcNodeSeparately")
    return &flags.timeEachTcNodeSeparately;
  if (name == "leveledRawValuesSimpleDupCompression")
    return &flags.leveledRawValuesSimpleDupCompression;
  if (name == "allowPolyNormalization")
    return &flags.allowPolyNormalization;
  if (name == "multiTcNodeActivationCompression")
    return &flags.multiTcNodeActivationCompression;
  // Null sends setParameter on to the parameters that are not boolean.
  return nullptr;
}

// Accepts only the exact spelling of an enumerator; its number, such as "2", throws.
TransformerComplexPackedMode parsePackedMode(const std::string& value)
{
  static const std::array<std::pair<const char*, TransformerComplexPackedMode>, 3> modes = {{
      {"TRANSFORMER_COMPLEX_PACKED_NONE", TRANSFORMER_COMPLEX_PACKED_NONE},
      {"TRANSFORMER_COMPLEX_PACKED_OTHER_DIM", TRANSFORMER_COMPLEX_PACKED_OTHER_DIM},
      {"TRANSFORMER_COMPLEX_PACKED_COMMON_DIM", TRANSFORMER_COMPLEX_PACKED_COMMON_DIM},
  }};
  for (const auto& [text, mode] : modes)
    if (value == text)
      return mode;
  throw std::invalid_argument("Illegal value '" + value +
                              "' supplied to parameter transformerComplexPackedMode");
}

// Built while the library loads, as the flags' defaults require.
[[maybe_unused]] InternalFlags& flagsAtLoad = vostrineInternalFlags();

} // namespace

// With VOSTRINE_OUTPUT_DIR unset the path becomes "./output/cached_circuit.bin". Since flagsAtLoad
// builds the object during loading, setting the variable later in the program does not move this
// path.
InternalFlags::InternalFlags()
    : cachedCircuitPath(getOutputDir() + "/cached_circuit.bin"),
      helpTable{
          {"allowPolyNormalization",
           "Whether polynomial nodes may be normalized to save multiplication depth."},
          {"leveledRawValuesSimpleDupCompression",
           "Whether to compress circuit InputPtxt nodes using repeated real values."},
          {"multiTcNodeActivationCompression",
           "Whether packing compression is performed before groups of activation nodes."},
          {"timeEachTcNodeSeparately",
           "Whether internal timer profiling is applied to each node separately."},
          {"transformerComplexPackedMode", "Type of complex packing used."},
          {"transformerUseSplitDims", "Whether transformer runs pack data with split dims."},
      }
{}

void InternalFlags::setParameter(const std::string& name, const std::string& value)
{
  InternalFlags& flags = vostrineInternalFlags();
  // The value is parsed before the field is assigned, so text that stringToBool rejects leaves the
  // old setting in place.
  if (bool* field = booleanParameter(flags, name)) {
    *field = stringToBool(value, name);
    return;
  }
  if (name == "transformerComplexPackedMode") {
    flags.transformerComplexPackedMode = parsePackedMode(value);
    return;
  }
  // Fields without a name in the lookup, such as lazyGpu, end here too. A new settable parameter
  // needs both a branch for its name and an entry in helpTable, since nothing ties the two
  // together.
  throw std::invalid_argument("Unknown parameter '" + name + "'");
}

bool InternalFlags::stringToBool(const std::string& value, const std::string& name)
{
  // The comparison is exact: "True" and "1" both throw. The name serves only the message.
  if (value == "true")
    return true;
  if (value == "false")
    return false;
  throw std::invalid_argument("Received illegal value '" + value + "' for boolean parameter " +
                              name + ". Expecting 'true' or 'false'");
}

void InternalFlags::printHelp(std::ostream& out)
{
  for (const auto& [name, description] : vostrineInternalFlags().helpTable)
    out << "\t" << name << "\t\t" << description << std::endl;
}

InternalFlags& vostrineInternalFlags()
{
  // Being constinit, the holder needs no dynamic initialization, so static initializers in other
  // source files may call this in whatever order they run.
  static constinit seal::util::ForkSafeStatic<InternalFlags> flags;
  return flags.get();
}

std::string getOutputDir() { return envOr("VOSTRINE_OUTPUT_DIR", "./output"); }
std::string getExamplesOutputDir() { return envOr("VOSTRINE_EXAMPLES_OUTPUT_DIR", "./output"); }
std::string getTestsOutputDir() { return envOr("VOSTRINE_TESTS_OUTPUT_DIR", "./output"); }
std::string getBaseTempDir() { return envOr("VOSTRINE_TEMP_DIR", "./vostrine_tmp"); }
std::string getExamplesDir() { return envOr("VOSTRINE_EXAMPLES_DIR", "../examples"); }
std::string getDataSetsDir() { return envOr("VOSTRINE_DATA_SETS_DIR", "../examples/data"); }
std::string getResourcesDir() { return envOr("VOSTRINE_RESOURCES_DIR", "../resources"); }
std::string getTestDataDir() { return envOr("VOSTRINE_TEST_DATA_DIR", "../test/data"); }

std::string getUniqueTempDir()
{
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
  // The draw tells apart names made within the same microsecond. With the default base, time
  // 1700000000000000 and draw 123456 give "./vostrine_tmp/vostrine_1700000000000000_123456".
  const int draw = MathUtils::randInt(100000, 999999);
  return getBaseTempDir() + "/vostrine_" + std::to_string(micros) + "_" + std::to_string(draw);
}

} // namespace vostrine
