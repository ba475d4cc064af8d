// Layout remapping through the slot permutator on a SEAL CKKS context at
// N = 16384 (8192 slots, depth 5, security 128, the default power-of-two
// rotation keys: SEAL composes other amounts from them) and on a mockup of
// 8192 slots, on 1 and on all OpenMP threads.
//
//   Transpose:     a 64 x 64 matrix [64/64, 64/128] reordered [1, 0] into the
//                  same layout by getReorderDimsAndModifyTileLayout, through
//                  the permutator (one tile; element (i, j) moves by 127 (i - j)
//                  slots: 127 amounts and masks, which the permutator runs by
//                  baby steps and giant steps).
//   Concatenation: A (40, 64) and B (30, 64) on [64, 128] along dim 0; B is
//                  shifted by 40 rows by the permutator (one rotation, a mask
//                  for each of its two destination tiles) and added at the seam.
//
// Counters, for one run: rotations (the distinct rotation amounts called),
// keyRotations (the power-of-two key rotations those calls compose into),
// decompositions (the key switches' decompositions: rotations of one source
// share one) and masks (plaintext multiplications). They are counted on a tracking mockup of
// the same slot count at the row's thread count: the plan depends only on the
// shapes and the slot count, and the way it runs on the team size, so both
// backends share them.
//
// Layout changes (BM_RemapLayoutChange): one matrix reordered [1, 0] into a
// new tile layout by getReorderDimsAndModifyTileLayout, on contexts of depth 3
// (SEAL CKKS: security 128, 40-bit scale, 8 integer bits, the default keys),
// on 1 and on all OpenMP threads:
//   row 0: 4096 slots, 64 x 64 on [64, 64] into [64, 64] (127 amounts);
//   row 1: 4096 slots, 64 x 128 on [64, 64] into [64, 64] (two tiles each);
//   row 2: 4096 slots, 32 x 128 on [32, 128] into [128, 32] (3235 amounts);
//   row 3: 8192 slots, 64 x 128 on [64, 128] into [128, 64].
// Besides the counts above (taken at the row's thread count, as the path may
// depend on it): encodes, maxError (the largest distance to the plain
// transpose), maxRssMiB (the process's peak so far: run a row alone to read
// its own) and minorFaults (page faults per iteration).

#include "BenchSupport.h"

#include "hebase/RunStats.h"
#include "math/DoubleTensor.h"
#include "math/layout/TTRemapOps.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
  int decompositions = 0;
  int masks = 0;
};

/// Rotations and masks of one run, on a fresh tracking mockup of 8192 slots,
/// at the current thread count (one or more).
OpCounts countOps(Case c)
{
  static OpCounts counts[2][2];
  static bool counted[2][2] = {{false, false}, {false, false}};
  const int team = omp_get_max_threads() > 1 ? 1 : 0;
  if (!counted[c][team]) {
    const std::shared_ptr<MockupContext> he = newMockup(8192, 5);
    MockupContext& tracking = *he;
    const std::vector<CTileTensor> in = inputs(*he, c);
    tracking.startOperationCountTrack();
    const CTileTensor res = run(c, in);
    tracking.stopOperationCountTrack();
    const std::shared_ptr<const RunStats> stats = tracking.getRunStats();
    counts[c][team].rotations = static_cast<int>(stats->getRotations().size());
    counts[c][team].keyRotations = stats->getOperationCount(RunStats::rotate);
    counts[c][team].decompositions = static_cast<int>(stats->getDecompositionCount());
    counts[c][team].masks = stats->getOperationCount(RunStats::multiplyPlainRaw);
    counted[c][team] = true;
  }
  return counts[c][team];
}

/// range(0): backend; range(1): OpenMP threads (0: all).
void runCase(benchmark::State& state, Case c)
{
  const auto backend = static_cast<Backend>(state.range(0));
  const std::vector<CTileTensor>& in = cachedInputs(backend, c);
  const ThreadScope threads(static_cast<int>(state.range(1)));
  const OpCounts counts = countOps(c);
  int chainIndex = -1;
  for (auto _ : state) {
    CTileTensor res = run(c, in);
    chainIndex = res.getChainIndex();
    benchmark::DoNotOptimize(res);
  }
  state.counters["rotations"] = counts.rotations;
  state.counters["keyRotations"] = counts.keyRotations;
  state.counters["decompositions"] = counts.decompositions;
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

// ----- Layout changes on contexts of depth 3 -----

namespace {

struct LayoutRow
{
  int slots;
  std::vector<int> sizes;
  std::vector<int> tiles;
  std::vector<int> newTiles;
};

const std::vector<LayoutRow>& layoutRows()
{
  static const std::vector<LayoutRow> rows{
      {4096, {64, 64}, {64, 64}, {64, 64}},
      {4096, {64, 128}, {64, 64}, {64, 64}},
      {4096, {32, 128}, {32, 128}, {128, 32}},
      {8192, {64, 128}, {64, 128}, {128, 64}},
  };
  return rows;
}

const HeContext& depth3Context(Backend backend, int slots)
{
  static std::map<std::pair<int, int>, std::shared_ptr<HeContext>> contexts;
  std::shared_ptr<HeContext>& he = contexts[{backend, slots}];
  if (!he) {
    if (backend == SEAL) {
      HeConfigRequirement req(slots, 3, 40, 8, 128);
      req.publicFunctions.conjugate = FALSE;
      auto seal = std::make_shared<SealCkksContext>();
      seal->init(req);
      he = seal;
    } else {
      he = newMockup(slots, 3);
    }
  }
  return *he;
}

DoubleTensor layoutValues(const LayoutRow& row)
{
  DoubleTensor vals(row.sizes);
  vals.initRandom(-1, 1, 0);
  return vals;
}

CTileTensor layoutInput(const HeContext& he, const LayoutRow& row)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, TTShape(row.tiles), layoutValues(row));
  return res;
}

CTileTensor changeLayout(const CTileTensor& in, const LayoutRow& row)
{
  return TTRemapOps::getReorderDimsAndModifyTileLayout(in, {1, 0}, TTShape(row.newTiles));
}

double maxErrorAgainstPlain(const CTileTensor& res, const LayoutRow& row)
{
  DoubleTensor expected = layoutValues(row);
  expected.reorderDims({1, 0});
  const DoubleTensor got = TTEncoder(res.getHeContext()).decryptDecodeDouble(res);
  double worst = 0;
  for (int i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::abs(got.data()[i] - expected.data()[i]));
  return worst;
}

struct LayoutCounts
{
  int rotations = 0;
  int keyRotations = 0;
  int decompositions = 0;
  int masks = 0;
  int encodes = 0;
};

/// One run on a fresh tracking mockup of the row's slots, at the current
/// thread count.
LayoutCounts countLayoutOps(const LayoutRow& row)
{
  const std::shared_ptr<MockupContext> he = newMockup(row.slots, 3);
  const CTileTensor in = layoutInput(*he, row);
  he->startOperationCountTrack();
  const CTileTensor res = changeLayout(in, row);
  he->stopOperationCountTrack();
  const std::shared_ptr<const RunStats> stats = he->getRunStats();
  LayoutCounts counts;
  counts.rotations = static_cast<int>(stats->getRotations().size());
  counts.keyRotations = stats->getOperationCount(RunStats::rotate);
  counts.decompositions = static_cast<int>(stats->getDecompositionCount());
  counts.masks = stats->getOperationCount(RunStats::multiplyPlainRaw);
  counts.encodes = stats->getOperationCount(RunStats::encode);
  return counts;
}

rusage usageNow()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

/// range(0): row; range(1): backend; range(2): OpenMP threads (0: all).
void BM_RemapLayoutChange(benchmark::State& state)
{
  const LayoutRow& row = layoutRows().at(state.range(0));
  const auto backend = static_cast<Backend>(state.range(1));
  const ThreadScope threads(static_cast<int>(state.range(2)));
  const HeContext& he = depth3Context(backend, row.slots);
  const CTileTensor in = layoutInput(he, row);
  const LayoutCounts counts = countLayoutOps(row);
  double maxError = 0;
  long faults = 0;
  for (auto _ : state) {
    const long faultsBefore = usageNow().ru_minflt;
    CTileTensor res = changeLayout(in, row);
    faults += usageNow().ru_minflt - faultsBefore;
    state.PauseTiming();
    maxError = std::max(maxError, maxErrorAgainstPlain(res, row));
    state.ResumeTiming();
  }
  const rusage after = usageNow();
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["rotations"] = counts.rotations;
  state.counters["keyRotations"] = counts.keyRotations;
  state.counters["decompositions"] = counts.decompositions;
  state.counters["masks"] = counts.masks;
  state.counters["encodes"] = counts.encodes;
  state.counters["maxError"] = maxError;
  state.counters["maxRssMiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["minorFaults"] = static_cast<double>(faults) / iterations;
  state.counters["threads"] = omp_get_max_threads();
  state.SetLabel(std::to_string(row.slots) + " slots, " + (backend == SEAL ? "SEAL CKKS" : "mockup"));
}

void layoutRowsBackendsAndThreads(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"row", "backend", "threads"});
  for (int row = 0; row < static_cast<int>(layoutRows().size()); ++row)
    for (int backend : {MOCKUP, SEAL})
      for (int threads : {1, 0})
        b->Args({row, backend, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_RemapLayoutChange)->Apply(layoutRowsBackendsAndThreads);
