/*
 * Exercises RunStats, a table of counters indexed by operation, chain index and device, together
 * with the chain index bounds and rotation steps it records. Tests feed the counters, then read
 * them back through getOperationCount or the printed report, where the bare title line shows that
 * nothing was counted. Time totals join the counters with a Measures map through string keys,
 * which the RunStatsCpuTimeTest fixture covers. The last test fills one object from eight threads
 * to show that increments are not lost.
 */
#include "hebase/RunStats.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

namespace vostrine {
namespace {

using testing::messageOf;
using Measures = RunStats::Measures;

std::string report(const RunStats& stats)
{
  std::ostringstream out;
  stats.debugPrint("", VERBOSITY_LOW, out);
  return out.str();
}

TEST(RunStatsTest, FreshStatsPrintOnlyTheTitleAndHaveNoChainIndexes)
{
  RunStats stats(8, {1, 2});
  EXPECT_EQ(report(stats), "Run stats\n");
  // -1 means that no chain index has been recorded. The steps {1, 2} given to the constructor are
  // not rotations performed, so getRotations starts out empty.
  EXPECT_EQ(stats.getMinChainIndex(), -1);
  EXPECT_EQ(stats.getMaxChainIndex(), -1);
  EXPECT_TRUE(stats.getRotations().empty());

  std::ostringstream none;
  stats.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(RunStatsTest, ChainIndexBoundsFollowTheRecordedIndexes)
{
  struct Case
  {
    std::vector<int> added;
    int min;
    int max;
  };
  // The first index has to set both bounds: with -1 kept as a starting minimum, {5, 3} would give
  // -1 instead of 3. The pairs {5, 3} and {3, 5} show that order does not matter.
  const std::vector<Case> cases = {
    {{0}, 0, 0}, {{5, 3}, 3, 5}, {{3, 5}, 3, 5}, {{4, 9, 1, 7}, 1, 9}};
  for (const Case& c : cases) {
    RunStats stats(8, {});
    for (int ci : c.added)
      stats.addChainIndex(ci);
    EXPECT_EQ(stats.getMinChainIndex(), c.min);
    EXPECT_EQ(stats.getMaxChainIndex(), c.max);
  }
}

TEST(RunStatsTest, CountsAreSummedOverDevicesAndReportedByName)
{
  RunStats stats(8, {});
  stats.increaseOpCounter(RunStats::addRaw, 2, DEVICE_CPU, 1);
  stats.increaseOpCounter(RunStats::addRaw, 4, DEVICE_GPU, 1);
  // Chain indexes 0 and 100 are the two ends of the accepted range; -1 and 101 are refused in a
  // later test.
  stats.increaseOpCounter(RunStats::cCopy, 0, DEVICE_CPU, 3);
  stats.increaseOpCounter(RunStats::multiplyPlainRaw, 100, DEVICE_CPU, 12345);
  stats.increaseOpCounter(RunStats::toDevice, 7, DEVICE_GPU, 1);

  // Without a chain index the count adds up chain indexes and devices: one at 2 on the CPU plus
  // one at 4 on the GPU gives 2.
  EXPECT_EQ(stats.getOperationCount(RunStats::addRaw), 2);
  EXPECT_EQ(stats.getOperationCount(RunStats::addRaw, 2), 1);
  EXPECT_EQ(stats.getOperationCount(RunStats::addRaw, 3), 0);
  EXPECT_EQ(stats.getOperationCount(RunStats::addRaw, 4), 1);
  // Lines do not follow the order of counting: copy was counted third and comes first. Operations
  // with a zero count get no line.
  EXPECT_EQ(report(stats),
            "Run stats\n"
            "copy           :    3\n"
            "add            :    2\n"
            "multiplyPlain  : 12345\n"
            "toDevice       :    1\n");

  std::ostringstream titled;
  stats.debugPrint("after", VERBOSITY_LOW, titled);
  EXPECT_EQ(titled.str().substr(0, titled.str().find('\n')), "Run stats after:");

  stats.resetAll();
  EXPECT_EQ(report(stats), "Run stats\n");
}

TEST(RunStatsTest, ReportNamesDropRawAndRenameCopy)
{
  // The Raw suffix is dropped, but the leading c goes from cCopy alone: cSave keeps it, so this is
  // a special case and not a prefix rule.
  const std::vector<std::pair<RunStats::OperationType, std::string>> cases = {
    {RunStats::encode, "encode"},         {RunStats::cCopy, "copy"},
    {RunStats::subPlainRaw, "subPlain"},  {RunStats::rescaleRaw, "rescale"},
    {RunStats::bootstrapReal, "bootstrapReal"}, {RunStats::cSave, "cSave"}};
  for (const auto& [type, name] : cases)
    EXPECT_EQ(RunStats::getReportName(type), name);
  // The names are looked up by enum value, so sizes and entries are pinned together. An enumerator
  // added without its string, or in another position, would shift the names after it.
  ASSERT_EQ(RunStats::operationTypeStrs.size(), 25u);
  EXPECT_EQ(RunStats::operationTypeStrs[RunStats::multiplyImaginaryUnit], "multiplyImaginaryUnit");
  EXPECT_EQ(RunStats::operationTypeStrs[24], "toDevice");
  ASSERT_EQ(RunStats::objectTypeStrs.size(), 7u);
  EXPECT_EQ(RunStats::objectTypeStrs[RunStats::contextBsDefaultRot], "contextBsDefaultRot");
}

TEST(RunStatsTest, IndexesOutsideTheTableAreRefusedAndCountNothing)
{
  RunStats stats(8, {1, -1});
  // Each call steps just outside one dimension: chain index -1 or 101, device 2, operation -1 or
  // 25.
  const std::vector<std::function<void()>> cases = {
    [&] { stats.increaseOpCounter(RunStats::addRaw, 101, DEVICE_CPU, 1); },
    [&] { stats.increaseOpCounter(RunStats::addRaw, -1, DEVICE_CPU, 1); },
    [&] { stats.increaseOpCounter(RunStats::addRaw, 0, static_cast<DeviceType>(2), 1); },
    [&] { stats.increaseOpCounter(static_cast<RunStats::OperationType>(25), 0, DEVICE_CPU, 1); },
    [&] { stats.increaseRotationCounter(1, -1, DEVICE_CPU); },
    [&] { stats.increaseRotationCounter(1, 101, DEVICE_GPU); },
    [&] { stats.getOperationCount(RunStats::addRaw, 101); },
    [&] { stats.getOperationCount(static_cast<RunStats::OperationType>(-1)); }};
  for (const auto& call : cases)
    EXPECT_EQ(messageOf<std::out_of_range>(call), "vector");
  EXPECT_EQ(report(stats), "Run stats\n");
  // increaseRotationCounter updates two records, the rotate counter and the set of steps, and a
  // refusal must leave both alone.
  EXPECT_TRUE(stats.getRotations().empty());
}

TEST(RunStatsTest, RotationsCountTheKeyRotationsThatComposeThem)
{
  RunStats stats(8, {1, -1, 2, -2, 4});
  stats.increaseRotationCounter(3, 2, DEVICE_CPU);  // 1 + 2
  stats.increaseRotationCounter(4, 2, DEVICE_CPU);  // one key
  stats.increaseRotationCounter(-3, 1, DEVICE_GPU); // -1 - 2
  // The counter holds key rotations while getRotations holds the requested steps. At chain index
  // 2, step 3 costs two and step 4 costs one, which makes 3; at chain index 1, step -3 costs two.
  EXPECT_EQ(stats.getOperationCount(RunStats::rotate, 2), 3);
  EXPECT_EQ(stats.getOperationCount(RunStats::rotate, 1), 2);
  EXPECT_EQ(stats.getRotations(), (std::set<int>{-3, 3, 4}));

  RunStats noKeys(8, {});
  // Without keys step 1 cannot be composed, and the failure must come before the counter or the
  // set changes.
  EXPECT_THROW(noKeys.increaseRotationCounter(1, 0, DEVICE_CPU), std::runtime_error);
  EXPECT_EQ(noKeys.getOperationCount(RunStats::rotate), 0);
  EXPECT_TRUE(noKeys.getRotations().empty());
}

TEST(RunStatsTest, KeysAndMeasureLookups)
{
  // The chain index goes last in the key although it is passed before 4096. Keys use the enum
  // name, addRaw, and not the report name, add.
  EXPECT_EQ(RunStats::getTimeKey(RunStats::rotate, 3, 4096, DEVICE_CPU), "time.rotate.4096.3");
  EXPECT_EQ(RunStats::getTimeKey(RunStats::addRaw, 0, 16, DEVICE_GPU), "time_gpu.addRaw.16.0");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::ctile, 7, 4096), "size.ctile.4096.7");

  const Measures measures = {{"time.rotate.4096.3", 250}, {"size.ctile.4096.7", 1 << 20}};
  EXPECT_EQ(RunStats::getOperationTime(measures, RunStats::rotate, 3, 4096, DEVICE_CPU), 250);
  EXPECT_EQ(RunStats::getObjectSize(measures, RunStats::ctile, 7, 4096), 1 << 20);
  // The two lookups fail differently: a missing time gives a runtime_error that names the key, a
  // missing size the out_of_range of a map lookup.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              RunStats::getOperationTime(measures, RunStats::rotate, 2, 4096, DEVICE_CPU);
            }),
            "RunStats::getOperationTime - key doesn't exists. Key: time.rotate.4096.2");
  EXPECT_EQ(messageOf<std::out_of_range>(
              [&] { RunStats::getObjectSize(measures, RunStats::ptile, 7, 4096); }),
            "map::at:  key not found");
}

class RunStatsCpuTimeTest : public ::testing::Test
{
protected:
  // The 16 reappears as the number in the middle of the time keys below.
  RunStats stats{16, {}};
};

TEST_F(RunStatsCpuTimeTest, NoCountedOperationsCostNothing)
{
  EXPECT_EQ(stats.getTotalCpuTime({}, 0), 0);
  // Measures of operations that were not counted are ignored, and even an offset of 50 is
  // accepted, as no counted chain index lies below it.
  EXPECT_EQ(stats.getTotalCpuTime({{"time.addRaw.16.1", 9}}, 50), 0);
}

TEST_F(RunStatsCpuTimeTest, CountsTimesMeasuresAtTheOffsetChainIndex)
{
  stats.increaseOpCounter(RunStats::addRaw, 3, DEVICE_CPU, 2);
  stats.increaseOpCounter(RunStats::multiplyRaw, 2, DEVICE_CPU, 1);
  stats.increaseOpCounter(RunStats::multiplyRaw, 2, DEVICE_GPU, 4);
  const Measures measures = {{"time.addRaw.16.2", 10},
                             {"time.multiplyRaw.16.1", 100},
                             {"time_gpu.multiplyRaw.16.1", 7}};
  // The offset is subtracted before the lookup: addRaw counted at 3 uses the measure at 2, so 2 *
  // 10 = 20. multiplyRaw uses the measures at 1 and includes the GPU share: 1 * 100 + 4 * 7 = 128.
  EXPECT_EQ(stats.getOperationTotalCpuTime(measures, RunStats::addRaw, 1), 20);
  EXPECT_EQ(stats.getOperationTotalCpuTime(measures, RunStats::multiplyRaw, 1), 128);
  EXPECT_EQ(stats.getTotalCpuTime(measures, 1), 148);
}

TEST_F(RunStatsCpuTimeTest, MissingChainIndexGivesMinusOneOrFailsWithoutAnyMeasure)
{
  stats.increaseOpCounter(RunStats::negate, 5, DEVICE_CPU, 1);
  // negate was counted at chain index 5 but measured only at 1, so no total can be formed and -1
  // is returned. With no measure at all the call throws, and the message names the key of chain
  // index 1, not 5.
  EXPECT_EQ(stats.getTotalCpuTime({{"time.negate.16.1", 3}}, 0), -1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { stats.getTotalCpuTime({}, 0); }),
            "Error retrieving CPU time for key time.negate.16.1");
}

TEST_F(RunStatsCpuTimeTest, OffsetAboveACountedChainIndexFails)
{
  stats.increaseOpCounter(RunStats::negate, 2, DEVICE_CPU, 1);
  Measures all;
  // Measures exist even for 2 - 3 = -1, so the failure can only come from the offset check and not
  // from a missing key.
  for (int ci = -5; ci <= 5; ++ci)
    all[RunStats::getTimeKey(RunStats::negate, ci, 16, DEVICE_CPU)] = 1;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { stats.getTotalCpuTime(all, 3); }),
            "The given chain index offset 3 is too large. Some operations have been executed "
            "with a chain index 2 which is smaller than this chain index offset.");
  // The mutex is released on failure: the stats stay usable.
  EXPECT_EQ(stats.getOperationCount(RunStats::negate), 1);
}

TEST(RunStatsTest, ConcurrentCountsAreNeverLost)
{
  RunStats stats(8, {1, -1, 2, -2, 4});
  // The threads hit the same few counters on purpose. A lost update would leave addRaw below 16000
  // or rotate below 32000, as step 3 takes two key rotations. Built without OpenMP, the loop runs
  // serially and expects the same totals.
  constexpr int perThread = 2000;
  constexpr int threads = 8;
#pragma omp parallel for num_threads(threads)
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < perThread; ++i) {
      stats.increaseOpCounter(RunStats::addRaw, i % 3, DEVICE_CPU, 1);
      stats.increaseRotationCounter(3, 0, DEVICE_CPU);
      stats.addChainIndex(t);
    }
  }
  EXPECT_EQ(stats.getOperationCount(RunStats::addRaw), perThread * threads);
  EXPECT_EQ(stats.getOperationCount(RunStats::rotate), 2 * perThread * threads);
  EXPECT_EQ(stats.getMinChainIndex(), 0);
  EXPECT_EQ(stats.getMaxChainIndex(), threads - 1);
}

} // namespace
} // namespace vostrine
