#include "CustomRotationSteps.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/mockup/MockupContext.h"
#include "math/HeUtils.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// The rotation map of a context: what init and load cost for many custom
// steps on the largest slot count, and what the first and later queries cost.

using namespace vostrine;

namespace {

constexpr int MAX_SLOTS = HeConfigRequirement::MAX_LOADED_NUM_SLOTS;

using rotationsteps::customRotations;
using rotationsteps::spreadSteps;

} // namespace

// Arg: number of custom steps, over 2^24 slots.
static void BM_MockupInitWithCustomSteps(benchmark::State& state)
{
  const HeConfigRequirement req =
    customRotations(MAX_SLOTS, spreadSteps(static_cast<int>(state.range(0)), MAX_SLOTS));
  for (auto _ : state) {
    MockupContext he;
    he.init(req);
    benchmark::DoNotOptimize(he.isInitialized());
  }
}
BENCHMARK(BM_MockupInitWithCustomSteps)->Arg(1000)->Arg(10000)->Arg(100000)
  ->Unit(benchmark::kMillisecond);

// Arg: number of custom steps, over 2^24 slots.
static void BM_MockupRecordLoadWithCustomSteps(benchmark::State& state)
{
  MockupContext saved;
  saved.init(customRotations(MAX_SLOTS, spreadSteps(static_cast<int>(state.range(0)), MAX_SLOTS)));
  std::ostringstream out;
  saved.save(out);
  const std::string record = out.str();
  for (auto _ : state) {
    MockupContext he;
    std::istringstream in(record);
    he.load(in);
    benchmark::DoNotOptimize(he.isInitialized());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_MockupRecordLoadWithCustomSteps)->Arg(10000)->Unit(benchmark::kMillisecond);

// The first query of a fresh map over the power-of-two steps: the search
// tables and the search up to the offset. Arg: slot count.
static void BM_RotationMapFirstQuery(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  const std::vector<int> steps = HeUtils::getPowerOf2Rotations(slots);
  // Alternate bits set: one key rotation per set bit, a long chain for these steps.
  const int farOffset = 0b0101010101010101 & (slots - 1);
  for (auto _ : state) {
    RotateDependencyMapper mapper;
    mapper.init(slots, steps);
    benchmark::DoNotOptimize(mapper.getNumComposedRotations(farOffset));
  }
}
BENCHMARK(BM_RotationMapFirstQuery)->Arg(1 << 14)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A query of an offset reached before: the lock and the walk along the chain.
static void BM_RotationMapRepeatedQuery(benchmark::State& state)
{
  const int slots = 1 << 14;
  RotateDependencyMapper mapper;
  mapper.init(slots, HeUtils::getPowerOf2Rotations(slots));
  std::vector<int> chain;
  mapper.composeRotate(0b0101010101010101 & (slots - 1), chain);
  for (auto _ : state) {
    chain.clear();
    mapper.composeRotate(0b0101010101010101 & (slots - 1), chain);
    benchmark::DoNotOptimize(chain.data());
  }
}
BENCHMARK(BM_RotationMapRepeatedQuery);
