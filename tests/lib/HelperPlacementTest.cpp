#include "hebase/utils/WorkerPool.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

using vostrine::detail::HelperPlacement;

namespace {

HelperPlacement spreadOver(std::initializer_list<int> cpus, int callerCpu)
{
  HelperPlacement placement;
  for (int cpu : cpus) {
    CPU_SET(cpu, &placement.cpus);
    CPU_SET(cpu, &placement.spreadOver);
  }
  placement.callerCpu = callerCpu;
  return placement;
}

} // namespace

TEST(HelperPlacementTest, HelpersTakeTheFreeCpusOneEachButTheCallers)
{
  struct Case
  {
    const char* name;
    HelperPlacement placement;
    std::vector<int> cpus; // of workers 0, 1, 2...
  };
  HelperPlacement notSpread = spreadOver({0, 1, 2, 3}, 0);
  CPU_ZERO(&notSpread.spreadOver);
  const Case cases[] = {
      {"the caller among them", spreadOver({0, 1, 2, 4}, 1), {0, 2, 4, 0}},
      {"the caller on a CPU that is not free", spreadOver({2, 3}, 7), {2, 3, 2}},
      {"the caller's CPU unknown", spreadOver({5, 6}, -1), {5, 6, 5}},
      {"only the caller's CPU free", spreadOver({3}, 3), {-1, -1}},
      {"not spread", notSpread, {-1, -1}},
  };
  for (const Case& c : cases)
    for (int worker = 0; worker < static_cast<int>(c.cpus.size()); ++worker)
      EXPECT_EQ(c.placement.cpuOf(worker), c.cpus[static_cast<size_t>(worker)])
          << c.name << ", worker " << worker;
}
