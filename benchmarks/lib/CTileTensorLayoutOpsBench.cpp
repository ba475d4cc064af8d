// Reductions, rotations and slices of ciphertext tile tensors on a SEAL CKKS
// context at N = 16384 (8192 slots, depth 5): a 256 x 256 matrix on tiles of
// 64 x 128 slots (8 tiles), on 1 and on all OpenMP threads.

#include "BenchSupport.h"

#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <functional>
#include <memory>

using namespace vostrine;

namespace {

// Each row hands runOnCopies a layout and a lambda with one tensor operation; runOnCopies sets the
// thread count, fetches the source tensor and passes both to bench::timeOnCopies. The context and
// the source tensors are built on first use and kept in function statics, so initialisation and
// encryption are paid once per process and stay out of the timed operation. Rows with the same
// layout share one source, which is handed out const because the operations change their tensor in
// place.
const SealCkksContext& layoutBenchContext()
{
  static std::shared_ptr<SealCkksContext> he;
  if (!he) {
    HeConfigRequirement req(8192, 5, 40, 10, 128);
    req.publicFunctions.conjugate = FALSE;
    he = std::make_shared<SealCkksContext>();
    he->init(req);
  }
  return *he;
}

// The values index the cached array in benchTensor, so they must stay contiguous from 0, and a
// further layout needs a larger array there.
enum BenchLayout
{
  MATRIX,      // [256/64, 256/128]
  INTERLEAVED, // [256~/64, 256/128]
  COLUMN       // [256/64, 1/128]
};

const CTileTensor& benchTensor(BenchLayout layout)
{
  static std::unique_ptr<CTileTensor> cached[3];
  std::unique_ptr<CTileTensor>& t = cached[layout];
  if (!t) {
    const HeContext& he = layoutBenchContext();
    TTShape shape({64, 128});
    // The layout has to be fixed before encodeEncrypt, which packs the values according to the
    // shape.
    if (layout == INTERLEAVED)
      shape.getDim(0).setInterleaved(true);
    // A COLUMN has 256 x 1 values and so fills 4 tiles, where the 256 x 256 matrix fills 4 x 2 =
    // 8.
    DoubleTensor vals({256, layout == COLUMN ? 1 : 256});
    vals.initRandom();
    t = std::make_unique<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*t, shape, vals);
  }
  return *t;
}

/// range(0) OpenMP threads (0: all) for one run; op works on a fresh copy.
void runOnCopies(benchmark::State& state,
                 BenchLayout layout,
                 const std::function<void(CTileTensor&)>& op)
{
  // Set before benchTensor, so a first-use encryption also runs under this thread count, though
  // outside the timed loop.
  const bench::ThreadScope threads(static_cast<int>(state.range(0)));
  const CTileTensor& src = benchTensor(layout);
  bench::timeOnCopies(state, src, op);
  state.SetLabel(src.getShape().toString());
}

} // namespace

static void BM_CTTSumOverDim0(benchmark::State& state)
{
  runOnCopies(state, MATRIX, [](CTileTensor& t) { t.sumOverDim(0); });
}
BENCHMARK(BM_CTTSumOverDim0)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTSumOverDim1(benchmark::State& state)
{
  runOnCopies(state, MATRIX, [](CTileTensor& t) { t.sumOverDim(1); });
}
BENCHMARK(BM_CTTSumOverDim1)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTDuplicateOverDim(benchmark::State& state)
{
  // Starts from COLUMN because duplication needs a dimension of size 1, here one value to spread
  // along the 128 slots.
  runOnCopies(state, COLUMN, [](CTileTensor& t) { t.duplicateOverDim(1); });
}
BENCHMARK(BM_CTTDuplicateOverDim)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTRotateInterleaved(benchmark::State& state)
{
  runOnCopies(state, INTERLEAVED, [](CTileTensor& t) { t.rotateAlongDim(0, 1); });
}
BENCHMARK(BM_CTTRotateInterleaved)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTSliceInterleaved(benchmark::State& state)
{
  runOnCopies(state, INTERLEAVED,
              [](CTileTensor& t) { benchmark::DoNotOptimize(t.getSlice(0, 1, 200)); });
}
BENCHMARK(BM_CTTSliceInterleaved)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
