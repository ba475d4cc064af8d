/*
 * Checks how CpuClaims hands out CPUs to helpers from a HelperPlacement. A helper gets the CPU it
 * prefers if that one is still open, else the lowest open one, and -1 once none is left. The
 * caller's CPU is kept back.
 */
#include "hebase/utils/WorkerPool.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

using vostrine::detail::CpuClaims;
using vostrine::detail::HelperPlacement;

namespace {

HelperPlacement spreadOver(std::initializer_list<int> cpus, int callerCpu)
{
  // The sets are filled without CPU_ZERO, so this relies on a default placement having empty sets.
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
    std::vector<int> preferred; // where helpers 0, 1, 2... ran last
    std::vector<int> cpus;      // what they get
  };
  HelperPlacement notSpread = spreadOver({0, 1, 2, 3}, 0);
  // All four CPUs stay in cpus, yet with spreadOver empty even a preferred CPU 1 yields -1.
  CPU_ZERO(&notSpread.spreadOver);
  const Case cases[] = {
      {"the caller among them", spreadOver({0, 1, 2, 4}, 1), {-1, -1, -1, -1}, {0, 2, 4, -1}},
      {"helpers keep their CPUs", spreadOver({0, 1, 2, 4}, 1), {4, -1, 4, 2}, {4, 0, 2, -1}},
      {"a helper's CPU is no longer free", spreadOver({0, 1, 2, 4}, 1), {3, 2}, {0, 2}},
      {"a helper ran on the caller's CPU", spreadOver({0, 1, 2, 4}, 1), {1, 0}, {0, 2}},
      {"the caller on a CPU that is not free", spreadOver({2, 3}, 7), {7, -1, -1}, {2, 3, -1}},
      {"the caller's CPU unknown", spreadOver({5, 6}, -1), {-1, 6, -1}, {5, 6, -1}},
      {"only the caller's CPU free", spreadOver({3}, 3), {3, -1}, {-1, -1}},
      {"high CPU numbers", spreadOver({63, 64, 1023}, 64), {1023, -1, -1}, {1023, 63, -1}},
      {"not spread", notSpread, {1, -1}, {-1, -1}},
  };
  for (const Case& c : cases) {
    CpuClaims claims(c.placement);
    // One CpuClaims serves all helpers of a case, so order matters: with {4, -1, 4, 2}, helper 2
    // finds 4 taken and gets 2, which leaves helper 3 nothing.
    for (size_t helper = 0; helper < c.cpus.size(); ++helper)
      EXPECT_EQ(claims.claim(c.placement, c.preferred[helper]), c.cpus[helper])
          << c.name << ", helper " << helper;
  }
}
