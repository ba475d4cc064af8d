/*
 * Checks the process-wide flags object, the string interface that changes it and the directory
 * getters that read environment variables. The tests either build a local InternalFlags, which
 * leaves global state alone, or go through the static setParameter and read the result back from
 * vostrineInternalFlags(). Because that object outlives a single test, the fixture copies the
 * settable flags before each test and writes them back afterwards. Directory tests change the
 * environment through ScopedEnv objects whose scope limits each setting.
 */
#include "hebase/utils/InternalFlags.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

using namespace vostrine;
using vostrine::testing::messageOf;
using vostrine::testing::ScopedEnv;

namespace {

// Restores the settable flags of the process-wide object.
class InternalFlagsTest : public ::testing::Test
{
protected:
  // The values are copied out, so later writes through the same global object do not alter what
  // was saved.
  void SetUp() override
  {
    const InternalFlags& f = vostrineInternalFlags();
    saved = {f.transformerUseSplitDims, f.timeEachTcNodeSeparately,
             f.leveledRawValuesSimpleDupCompression, f.allowPolyNormalization,
             f.multiTcNodeActivationCompression};
    savedMode = f.transformerComplexPackedMode;
  }

  // GoogleTest calls this even after a failed assertion in the test body, so a test that stops
  // halfway still hands the next one the original flags.
  void TearDown() override
  {
    InternalFlags& f = vostrineInternalFlags();
    f.transformerUseSplitDims = saved[0];
    f.timeEachTcNodeSeparately = saved[1];
    f.leveledRawValuesSimpleDupCompression = saved[2];
    f.allowPolyNormalization = saved[3];
    f.multiTcNodeActivationCompression = saved[4];
    f.transformerComplexPackedMode = savedMode;
  }

  // Position carries the meaning here: SetUp fills the five booleans in the order in which
  // TearDown reads indexes 0 to 4. A new boolean must be added at the same place in both.
  std::vector<bool> saved;
  TransformerComplexPackedMode savedMode = TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
};

// Pairs each settable boolean's text name with a pointer to its member, so one loop can set by
// name and read the field directly. transformerComplexPackedMode is left out because it is an enum
// with its own accepted texts.
const std::pair<const char*, bool InternalFlags::*> BOOLEAN_PARAMETERS[] = {
    {"transformerUseSplitDims", &InternalFlags::transformerUseSplitDims},
    {"timeEachTcNodeSeparately", &InternalFlags::timeEachTcNodeSeparately},
    {"leveledRawValuesSimpleDupCompression", &InternalFlags::leveledRawValuesSimpleDupCompression},
    {"allowPolyNormalization", &InternalFlags::allowPolyNormalization},
    {"multiTcNodeActivationCompression", &InternalFlags::multiTcNodeActivationCompression},
};

} // namespace

TEST_F(InternalFlagsTest, Defaults)
{
  // A locally built object shows the defaults even if the global one has been changed by earlier
  // code in the process.
  const InternalFlags f;
  EXPECT_FALSE(f.lazyGpu);
  EXPECT_FALSE(f.useTileMappings);
  EXPECT_TRUE(f.transformerUseSplitDims);
  EXPECT_FALSE(f.circuitEncodeWithMTile);
  EXPECT_TRUE(f.matVecGpuOpti);
  EXPECT_TRUE(f.timeEachTcNodeSeparately);
  // Compared with getOutputDir() rather than a literal, so the check holds whether or not the
  // output variable is set where the tests run.
  EXPECT_EQ(f.cachedCircuitPath, getOutputDir() + "/cached_circuit.bin");
  EXPECT_FALSE(f.leveledRawValuesSimpleDupCompression);
  EXPECT_TRUE(f.allowPolyNormalization);
  EXPECT_TRUE(f.multiTcNodeActivationCompression);
  EXPECT_EQ(f.transformerComplexPackedMode, TRANSFORMER_COMPLEX_PACKED_COMMON_DIM);
  // Six entries: the five booleans in BOOLEAN_PARAMETERS plus transformerComplexPackedMode.
  EXPECT_EQ(f.helpTable.size(), 6u);
  EXPECT_FALSE(f.encodeThroughCircuit);
  EXPECT_TRUE(f.diagMatVecGpuOptimized);

  ScopedEnv output("VOSTRINE_OUTPUT_DIR", "/data/out");
  // A new object is built after the variable changes, since f got its path before that.
  EXPECT_EQ(InternalFlags().cachedCircuitPath, "/data/out/cached_circuit.bin");
}

TEST_F(InternalFlagsTest, AliasesShareTheirFields)
{
  // Writing through one name and reading through the other shows shared storage in both
  // directions: the first pair is written by its alias, the second by the name it aliases. A local
  // object keeps these unsaved flags out of the global one.
  InternalFlags f;
  f.encodeThroughCircuit = true;
  EXPECT_TRUE(f.circuitEncodeWithMTile);
  f.matVecGpuOpti = false;
  EXPECT_FALSE(f.diagMatVecGpuOptimized);
  // Comparing addresses proves the sharing on the global object without changing its value.
  EXPECT_EQ(&vostrineInternalFlags().encodeThroughCircuit,
            &vostrineInternalFlags().circuitEncodeWithMTile);
}

TEST_F(InternalFlagsTest, SetsBooleanParametersByName)
{
  InternalFlags& flags = vostrineInternalFlags();
  for (const auto& [name, field] : BOOLEAN_PARAMETERS) {
    // Going to false and then to true forces at least one real change whatever the flag held at
    // the start, so a setter that did nothing would fail.
    InternalFlags::setParameter(name, "false");
    EXPECT_FALSE(flags.*field) << name;
    InternalFlags::setParameter(name, "true");
    EXPECT_TRUE(flags.*field) << name;
  }
}

TEST_F(InternalFlagsTest, RefusesIllegalBooleansAndKeepsTheValue)
{
  InternalFlags& flags = vostrineInternalFlags();
  for (const auto& [name, field] : BOOLEAN_PARAMETERS) {
    InternalFlags::setParameter(name, "true");
    // Matching is exact: other capitalisation, digits, an empty text and a trailing space are all
    // refused.
    for (const char* value : {"False", "0", "TRUE", "", "true "}) {
      // The init-capture turns the structured binding into an ordinary reference, since not every
      // compiler lets a lambda capture a binding directly.
      EXPECT_EQ(messageOf<std::invalid_argument>(
                    [&, &name = name] { InternalFlags::setParameter(name, value); }),
                std::string("Received illegal value '") + value + "' for boolean parameter " +
                    name + ". Expecting 'true' or 'false'");
      // The flag was set to true just before, so a refused text that was treated as false would
      // show up here.
      EXPECT_TRUE(flags.*field) << name << " " << value;
    }
  }
  // The second argument is the parameter name used in the error text, so it has no bearing on
  // these two successful conversions.
  EXPECT_TRUE(InternalFlags::stringToBool("true", "x"));
  EXPECT_FALSE(InternalFlags::stringToBool("false", "x"));
}

TEST_F(InternalFlagsTest, SetsThePackedMode)
{
  const std::pair<const char*, TransformerComplexPackedMode> modes[] = {
      {"TRANSFORMER_COMPLEX_PACKED_NONE", TRANSFORMER_COMPLEX_PACKED_NONE},
      {"TRANSFORMER_COMPLEX_PACKED_OTHER_DIM", TRANSFORMER_COMPLEX_PACKED_OTHER_DIM},
      {"TRANSFORMER_COMPLEX_PACKED_COMMON_DIM", TRANSFORMER_COMPLEX_PACKED_COMMON_DIM},
  };
  for (const auto& [text, mode] : modes) {
    InternalFlags::setParameter("transformerComplexPackedMode", text);
    EXPECT_EQ(vostrineInternalFlags().transformerComplexPackedMode, mode) << text;
  }
  // Pins the numeric values of two enumerators, so reordering the enum would be noticed.
  EXPECT_EQ(static_cast<int>(TRANSFORMER_COMPLEX_PACKED_NONE), 0);
  EXPECT_EQ(static_cast<int>(TRANSFORMER_COMPLEX_PACKED_COMMON_DIM), 2);

  // Starts from NONE because it differs from the default COMMON_DIM. A refused value that fell
  // back to the default, or "2" read as a number, would then change the mode and fail the check.
  InternalFlags::setParameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_NONE");
  for (const char* value : {"2", "COMMON_DIM", "transformer_complex_packed_none", ""}) {
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { InternalFlags::setParameter("transformerComplexPackedMode", value); }),
              std::string("Illegal value '") + value +
                  "' supplied to parameter transformerComplexPackedMode");
    EXPECT_EQ(vostrineInternalFlags().transformerComplexPackedMode,
              TRANSFORMER_COMPLEX_PACKED_NONE);
  }
}

TEST_F(InternalFlagsTest, OnlyTheHelpTableNamesAreSettable)
{
  // Mixes real fields that are not settable, an alias, a settable name in the wrong case and an
  // empty name. All get the same error, so being a member of InternalFlags is not enough to be
  // settable.
  for (const char* name : {"lazyGpu", "useTileMappings", "cachedCircuitPath",
                           "allowpolynormalization", "encodeThroughCircuit", ""}) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { InternalFlags::setParameter(name, "true"); }),
              std::string("Unknown parameter '") + name + "'");
  }
  // Both were offered "true" above, so still being false shows that the refusal came before any
  // write.
  EXPECT_FALSE(vostrineInternalFlags().lazyGpu);
  EXPECT_FALSE(vostrineInternalFlags().useTileMappings);
}

TEST_F(InternalFlagsTest, HelpListsTheSettableParametersByName)
{
  // Lines are sorted by parameter name, not by declaration order, with a leading tab and two tabs
  // before the description.
  const std::string expected =
      "\tallowPolyNormalization\t\tWhether polynomial nodes may be normalized to save "
      "multiplication depth.\n"
      "\tleveledRawValuesSimpleDupCompression\t\tWhether to compress circuit InputPtxt nodes "
      "using repeated real values.\n"
      "\tmultiTcNodeActivationCompression\t\tWhether packing compression is performed before "
      "groups of activation nodes.\n"
      "\ttimeEachTcNodeSeparately\t\tWhether internal timer profiling is applied to each node "
      "separately.\n"
      "\ttransformerComplexPackedMode\t\tType of complex packing used.\n"
      "\ttransformerUseSplitDims\t\tWhether transformer runs pack data with split dims.\n";
  std::ostringstream out;
  InternalFlags::printHelp(out);
  EXPECT_EQ(out.str(), expected);

  ::testing::internal::CaptureStdout();
  // Without an argument the help goes to standard output, so it is captured and compared with the
  // same text.
  InternalFlags::printHelp();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

TEST_F(InternalFlagsTest, DirectoriesComeFromTheEnvironment)
{
  struct Case
  {
    std::string (*get)();
    const char* variable;
    const char* fallback;
  };
  // Several getters share the fallback "./output" but have their own variables, so setting each
  // variable in turn is what tells them apart.
  const Case cases[] = {
      {getOutputDir, "VOSTRINE_OUTPUT_DIR", "./output"},
      {getExamplesOutputDir, "VOSTRINE_EXAMPLES_OUTPUT_DIR", "./output"},
      {getTestsOutputDir, "VOSTRINE_TESTS_OUTPUT_DIR", "./output"},
      {getBaseTempDir, "VOSTRINE_TEMP_DIR", "./vostrine_tmp"},
      {getExamplesDir, "VOSTRINE_EXAMPLES_DIR", "../examples"},
      {getDataSetsDir, "VOSTRINE_DATA_SETS_DIR", "../examples/data"},
      {getResourcesDir, "VOSTRINE_RESOURCES_DIR", "../resources"},
      {getTestDataDir, "VOSTRINE_TEST_DATA_DIR", "../test/data"},
  };
  for (const Case& c : cases) {
    {
      // The inner blocks end each ScopedEnv before the next one for the same variable begins.
      ScopedEnv unset(c.variable, std::nullopt);
      EXPECT_EQ(c.get(), c.fallback) << c.variable;
    }
    {
      ScopedEnv set(c.variable, "/some/where");
      EXPECT_EQ(c.get(), "/some/where") << c.variable;
    }
    // A variable that is set but empty counts as set: the getter returns the empty text and not
    // the fallback.
    ScopedEnv empty(c.variable, "");
    EXPECT_EQ(c.get(), "") << c.variable;
  }
}

TEST_F(InternalFlagsTest, UniqueTempDirNames)
{
  ScopedEnv base("VOSTRINE_TEMP_DIR", "/tmp/vostrine-base");
  // The name ends in two numbers: a time in microseconds and a part of exactly six digits.
  const std::regex form(R"(/tmp/vostrine-base/vostrine_(\d+)_(\d{6}))");
  // Taken before the first name is made, so it is a lower bound for the time inside that name.
  const long long before = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string first = getUniqueTempDir();
  const std::string second = getUniqueTempDir();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first, match, form)) << first;
  EXPECT_GE(std::stoll(match[1]), before);
  // Six digits would also match 012345; this bound rules out a leading zero.
  EXPECT_GE(std::stoi(match[2]), 100000);
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
  // Making a name does not create the directory, so that step is left to the caller.
  EXPECT_FALSE(std::filesystem::exists(first));

  ScopedEnv unset("VOSTRINE_TEMP_DIR", std::nullopt);
  EXPECT_TRUE(getUniqueTempDir().starts_with("./vostrine_tmp/vostrine_"));
}
