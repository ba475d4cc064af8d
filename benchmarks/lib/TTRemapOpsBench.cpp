// Layout remapping through the slot permutator on a SEAL CKKS context at
// N = 16384 (8192 slots, depth 5, security 128, the default power-of-two
// rotation keys: SEAL composes other amounts from them) and on a mockup of
// 8192 slots, on 1 and on all OpenMP threads.
//
//   Transpose:     a 64 x 64 matrix [64/64, 64/128] reordered [1, 0] into the
//                  same layout by getReorderDimsAndModifyTileLayout, through
//                  the permutator (one tile; element (i, j) moves by 127 (i - j)
//                  slots: 126 rotations and 127 masks).
//   Concatenation: A (40, 64) and B (30, 64) on [64, 128] along dim 0; B is
//                  shifted by 40 rows by the permutator (one rotation, a mask
//                  for each of its two destination tiles) and added at the seam.
//
// Counters, for one run: rotations (rotation calls: one per source tile and
// rotation amount of the plan; each case has one source tile, so these are the
// distinct amounts), keyRotations (the power-of-two key rotations those amounts
// compose into) and masks (plaintext multiplications). They are counted on a
// tracking mockup of the same slot count: the plan depends only on the shapes
// and the slot count, so both backends share them.

#include "BenchSupport.h"

#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <vector>

using namespace vostrine;

using namespace vostrine::bench;

namespace {

const HeContext& context(Backend backend)
{
  static BackendContexts contexts;
  return contexts.get(backend);
}

CTileTensor encryptedRandom(const HeContext& he, const std::vector<int>& sizes)
{
  DoubleTensor vals(sizes);
  vals.initRandom(-1, 1, 0);
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, TTShape({64, 128}), vals);
  return res;
}

enum Case
{
  TRANSPOSE = 0,
  CONCATENATE_WITH_SEAM = 1
};

/// The inputs of a case on a context: the matrix, or A and B.
std::vector<CTileTensor> inputs(const HeContext& he, Case c)
{
  if (c == TRANSPOSE)
    return {encryptedRandom(he, {64, 64})};
  return {encryptedRandom(he, {40, 64}), encryptedRandom(he, {30, 64})};
}

CTileTensor run(Case c, const std::vector<CTileTensor>& in)
{
  if (c == TRANSPOSE)
    return TTRemapOps::getReorderDimsAndModifyTileLayout(in[0], {1, 0}, TTShape({64, 128}), 1,
                                                         true);
  return TTRemapOps::getConcatenate(in[0], in[1], 0);
}

const std::vector<CTileTensor>& cachedInputs(Backend backend, Case c)
{
  static std::unique_ptr<std::vector<CTileTensor>> cache[2][2];
  std::unique_ptr<std::vector<CTileTensor>>& slot = cache[backend][c];
  if (!slot)
    slot = std::make_unique<std::vector<CTileTensor>>(inputs(context(backend), c));
  return *slot;
}

struct OpCounts
{
  int rotations = 0;
  int keyRotations = 0;
  int masks = 0;
};

/// Rotations and masks of one run, on a fresh tracking mockup of 8192 slots.
OpCounts countOps(Case c)
{
  static OpCounts counts[2];
  static bool counted[2] = {false, false};
  if (!counted[c]) {
    const std::shared_ptr<MockupContext> he = newMockup(8192, 5);
    MockupContext& tracking = *he;
    const std::vector<CTileTensor> in = inputs(*he, c);
    tracking.startOperationCountTrack();
    const CTileTensor res = run(c, in);
    tracking.stopOperationCountTrack();
    const std::shared_ptr<const RunStats> stats = tracking.getRunStats();
    counts[c].rotations = static_cast<int>(stats->getRotations().size());
    counts[c].keyRotations = stats->getOperationCount(RunStats::rotate);
    counts[c].masks = stats->getOperationCount(RunStats::multiplyPlainRaw);
    counted[c] = true;
  }
  return counts[c];
}

/// range(0): backend; range(1): OpenMP threads (0: all).
void runCase(benchmark::State& state, Case c)
{
  const auto backend = static_cast<Backend>(state.range(0));
  const std::vector<CTileTensor>& in = cachedInputs(backend, c);
  const OpCounts counts = countOps(c);
  const ThreadScope threads(static_cast<int>(state.range(1)));
  int chainIndex = -1;
  for (auto _ : state) {
    CTileTensor res = run(c, in);
    chainIndex = res.getChainIndex();
    benchmark::DoNotOptimize(res);
  }
  state.counters["rotations"] = counts.rotations;
  state.counters["keyRotations"] = counts.keyRotations;
  state.counters["masks"] = counts.masks;
  state.counters["threads"] = omp_get_max_threads();
  state.counters["chainIndex"] = chainIndex;
  state.SetLabel(backend == SEAL ? "SEAL CKKS" : "mockup");
}

void backendsAndThreads(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"backend", "threads"});
  for (int backend : {MOCKUP, SEAL})
    for (int threads : {1, 0})
      b->Args({backend, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

static void BM_RemapTranspose64(benchmark::State& state) { runCase(state, TRANSPOSE); }
BENCHMARK(BM_RemapTranspose64)->Apply(backendsAndThreads);

static void BM_RemapConcatenateWithSeam(benchmark::State& state)
{
  runCase(state, CONCATENATE_WITH_SEAM);
}
BENCHMARK(BM_RemapConcatenateWithSeam)->Apply(backendsAndThreads);
