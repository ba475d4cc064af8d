/*
 * Checks which CPU each helper of a loop gets and how a worker is moved there. A HelperPlacement
 * holds the CPUs to use, CpuClaims tracks which of them are still free, and placeWorker claims one
 * and pins the worker through ThreadAffinity. A fake affinity stands in for the system, so no real
 * thread moves and refusals can be staged.
 */
#include "hebase/utils/parallel/WorkerPool.h"

#include "TestUtils.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

using vostrine::detail::CpuClaims;
using vostrine::detail::HelperPlacement;
using vostrine::detail::placeWorker;
using vostrine::detail::ThreadAffinity;
using vostrine::testing::cpuSetOf;
using vostrine::testing::cpusIn;

namespace {

// Makes every listed CPU both allowed and free to spread over. The caller's CPU may be outside the
// list, or -1 when unknown.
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
    // -1 means the helper has no earlier CPU to return to.
    std::vector<int> preferred; // where helpers 0, 1, 2... ran last
    std::vector<int> cpus;      // what they get
  };
  HelperPlacement notSpread = spreadOver({0, 1, 2, 3}, 0);
  // An empty spreadOver with cpus still filled is what makes a placement not spread, and every
  // claim then yields -1.
  CPU_ZERO(&notSpread.spreadOver);
  // In the second case 0, 2 and 4 are open, as 1 is the caller's. Helper 0 gets its 4 back, helper
  // 1 the lowest left, 0, helper 2 finds 4 taken and gets 2, and helper 3 gets none. CPUs 63, 64
  // and 1023 test the word border and the end of cpu_set_t.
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
    for (size_t helper = 0; helper < c.cpus.size(); ++helper)
      EXPECT_EQ(claims.claim(c.placement, c.preferred[helper]), c.cpus[helper])
          << c.name << ", helper " << helper;
  }
}

namespace {

/// A worker's CPUs as a test sets them: the system refuses those of refused.
class FakeAffinity : public ThreadAffinity
{
public:
  FakeAffinity(cpu_set_t cpus, int running, cpu_set_t refused)
      : cpus(cpus), running(running), refused(refused)
  {}

  bool read(cpu_set_t& out) noexcept override
  {
    out = cpus;
    return true;
  }

  // One refused CPU fails the whole request and leaves the set as it was. Attempts are counted
  // before the refusal, so failed ones show in pins too.
  bool pin(const cpu_set_t& to) noexcept override
  {
    ++pins;
    cpu_set_t both;
    CPU_AND(&both, &to, &refused);
    if (CPU_COUNT(&both) > 0)
      return false;
    cpus = to;
    return true;
  }

  int runningOn() noexcept override { return running; }

  cpu_set_t cpus;
  int running;
  cpu_set_t refused;
  int pins = 0;
};

} // namespace

TEST(HelperPlacementTest, AWorkerGoesWhereThePlacementPutsIt)
{
  struct Case
  {
    const char* name;
    HelperPlacement placement;
    std::vector<int> cpus; // the worker's before
    int running;           // the CPU it runs on
    std::vector<int> refused;
    // False when a spread worker gets no CPU of its own; without spreading, even a refused pin
    // leaves it seated.
    bool seated;
    std::vector<int> cpusAfter;
    int pins;
    std::vector<int> leftFree; // to the loop's other helpers
  };
  const HelperPlacement spread = spreadOver({0, 1, 2, 3}, 0);
  HelperPlacement notSpread = spread;
  CPU_ZERO(&notSpread.spreadOver);
  const HelperPlacement none;
  const std::vector<int> all = {0, 1, 2, 3};
  // A worker moved to the caller's CPU 0 cannot stay there: it claims 1, is pinned once and leaves
  // 2 and 3. When the pin to 2 is refused, the claim is given back, so 2 is among those left.
  const Case cases[] = {
      {"spread: to the free CPU it runs on", spread, all, 2, {}, true, {2}, 1, {1, 3}},
      {"spread: there already", spread, {2}, 2, {}, true, {2}, 0, {1, 3}},
      {"spread: moved by others since", spread, {0}, 0, {}, true, {1}, 1, {2, 3}},
      {"spread: its CPU refused", spread, all, 2, {2}, false, all, 1, {1, 2, 3}},
      {"spread: no free CPU left", spreadOver({0}, 0), all, 1, {}, false, all, 0, {}},
      {"not spread: to the caller's CPUs", notSpread, {5}, 5, {}, true, all, 1, {}},
      {"not spread: refused", notSpread, {5}, 5, {3}, true, {5}, 1, {}},
      {"left where it is", none, {5}, 5, {}, true, {5}, 0, {}},
  };
  for (const Case& c : cases) {
    CpuClaims claims(c.placement);
    FakeAffinity worker(cpuSetOf(c.cpus), c.running, cpuSetOf(c.refused));
    EXPECT_EQ(placeWorker(c.placement, claims, worker), c.seated) << c.name;
    EXPECT_EQ(cpusIn(worker.cpus), c.cpusAfter) << c.name;
    EXPECT_EQ(worker.pins, c.pins) << c.name;
    std::vector<int> leftFree;
    // Claims until -1 comes back, which lists what placeWorker left in ascending order.
    for (int cpu; (cpu = claims.claim(c.placement, -1)) >= 0;)
      leftFree.push_back(cpu);
    EXPECT_EQ(leftFree, c.leftFree) << c.name;
  }
}

TEST(HelperPlacementTest, AReleasedCpuIsFreeAgainAndOnlyThatOne)
{
  const HelperPlacement placement = spreadOver({0, 1, 2, 64}, 0);
  CpuClaims claims(placement);
  EXPECT_EQ(claims.claim(placement, 64), 64);
  EXPECT_EQ(claims.claim(placement, -1), 1);
  claims.release(64);
  claims.release(-1); // nothing claimed: nothing given back
  // The wish for 1 fails, so the lowest free CPU, 2, is given; the released 64 follows, and the
  // caller's 0 is never handed out.
  EXPECT_EQ(claims.claim(placement, 1), 2) << "1 is still taken";
  EXPECT_EQ(claims.claim(placement, -1), 64);
  EXPECT_EQ(claims.claim(placement, -1), -1);
}
