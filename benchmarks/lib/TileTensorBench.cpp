// Encoding, encryption and decryption of tile tensors on a SEAL CKKS context
// at N = 16384 (8192 slots, depth 5), tensor copies, and a tensor filled with
// one value (a scalar's mask) beside the encoding of the filled tensor, on 1
// and on all OpenMP threads.

#include "BenchSupport.h"

#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>

using namespace vostrine;

namespace {

const SealCkksContext& benchContext()
{
  static std::shared_ptr<SealCkksContext> he;
  if (!he) {
    HeConfigRequirement req(8192, 5, 40, 10, 128);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1};
    req.publicFunctions.conjugate = FALSE;
    he = std::make_shared<SealCkksContext>();
    he->init(req);
  }
  return *he;
}

/// Tiles of 64 x 128 slots.
TTShape benchShape() { return TTShape({64, 128}); }

/// range(0) 1: a 64 x 64 matrix, one tile; 8: a 256 x 256 matrix, 8 tiles.
DoubleTensor benchTensor(int tiles)
{
  DoubleTensor t(tiles == 1 ? std::vector<int>{64, 64} : std::vector<int>{256, 256});
  t.initRandom();
  return t;
}

void setCounters(benchmark::State& state, const TileTensor& t)
{
  state.counters["tiles"] = t.getShape().getNumUsedTiles();
  state.SetLabel(t.getShape().toString());
}

} // namespace

static void BM_TTEncode(benchmark::State& state)
{
  const bench::ThreadScope threads(static_cast<int>(state.range(1)));
  const HeContext& he = benchContext();
  const TTEncoder encoder(he);
  const DoubleTensor vals = benchTensor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PTileTensor p(he);
    encoder.encode(p, benchShape(), vals);
    benchmark::DoNotOptimize(p);
  }
  state.counters["tiles"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TTEncode)->Args({1, 1})->Args({8, 1})->Args({8, 0})->UseRealTime();

static void BM_TTEncrypt(benchmark::State& state)
{
  const bench::ThreadScope threads(static_cast<int>(state.range(1)));
  const HeContext& he = benchContext();
  const TTEncoder encoder(he);
  PTileTensor p(he);
  encoder.encode(p, benchShape(),
                 benchTensor(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    CTileTensor c(he);
    encoder.encrypt(c, p);
    benchmark::DoNotOptimize(c);
  }
  setCounters(state, p);
}
BENCHMARK(BM_TTEncrypt)->Args({1, 1})->Args({8, 1})->Args({8, 0})->UseRealTime();

static void BM_TTDecryptDecode(benchmark::State& state)
{
  const bench::ThreadScope threads(static_cast<int>(state.range(1)));
  const HeContext& he = benchContext();
  const TTEncoder encoder(he);
  CTileTensor c(he);
  encoder.encodeEncrypt(c, benchShape(),
                        benchTensor(static_cast<int>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(encoder.decryptDecodeDouble(c));
  setCounters(state, c);
}
BENCHMARK(BM_TTDecryptDecode)->Args({1, 1})->Args({8, 1})->Args({8, 0})->UseRealTime();

static void BM_CTileTensorCopy(benchmark::State& state)
{
  const bench::ThreadScope threads(static_cast<int>(state.range(1)));
  const HeContext& he = benchContext();
  CTileTensor c(he);
  TTEncoder(he).encodeEncrypt(c, benchShape(),
                              benchTensor(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    CTileTensor copy(c);
    benchmark::DoNotOptimize(copy);
  }
  setCounters(state, c);
}
BENCHMARK(BM_CTileTensorCopy)->Args({8, 1})->Args({8, 0})->UseRealTime();

/// range(0): the side of a square tensor in tiles of 64 x 128 (512: 32
/// complete tiles; 500: partial tiles at two edges); range(1): the threads.
/// range(2) 1: encodeFilled, each distinct tile encoded once; 0: encode() of
/// a tensor holding the value everywhere, as scalar masks were made.
static void BM_TTEncodeFilled(benchmark::State& state)
{
  const bench::ThreadScope threads(static_cast<int>(state.range(1)));
  const HeContext& he = benchContext();
  const TTEncoder encoder(he);
  const int side = static_cast<int>(state.range(0));
  TTShape shape = benchShape();
  shape.setOriginalSizes({side, side}, false);
  const bool filled = state.range(2) == 1;
  for (auto _ : state) {
    PTileTensor p(he);
    if (filled) {
      encoder.encodeFilled(p, shape, 3.0, -1, TTEncoder::EqualTiles::SHARED);
    } else {
      DoubleTensor vals;
      vals.init({side, side}, 3.0);
      encoder.encode(p, shape, vals);
    }
    benchmark::DoNotOptimize(p);
  }
  state.counters["tiles"] = shape.getNumUsedTiles();
}
BENCHMARK(BM_TTEncodeFilled)
    ->ArgsProduct({{512, 500}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
