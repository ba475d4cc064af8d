// Encrypted matrix-vector products and convolution of tile tensors, on a SEAL
// CKKS context at N = 16384 (8192 slots, depth 5, security 128) and on a mockup
// of 8192 slots, on 1 and on 8 OpenMP threads.
//
// Target case: a 64 x 64 plaintext matrix times an encrypted vector.
//   Ordinary: M [64/64, 64/128] times v [*/64, 64/128], summed over dim 1 (M v);
//             one tile, so nothing to share between threads.
//   Ordinary over 8 tiles: M [64/8, 64/1024] times v [*/8, 64/1024]; the
//             tiles are multiplied and summed in parallel.
//   Diagonal: M [(d)64/128, 64/64] (64 diagonal tiles) times v [64/8192] (v^T M).

#include "BenchSupport.h"

#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTConvolution.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>
#include <vector>

using namespace vostrine;

using namespace vostrine::bench;

namespace {

/// Rotation keys for every step the products take: baby steps 1..7, giant
/// steps of 8 and 4 diagonals, and the powers of two of the in-tile sums.
std::vector<int> rotationSteps()
{
  std::vector<int> steps = {3, 5, 6, 7, 12, 24, 40, 48, 56};
  for (int p = 1; p < 8192; p *= 2)
    steps.push_back(p);
  return steps;
}

const HeContext& context(Backend backend)
{
  static BackendContexts contexts([](PublicFunctions& keys) {
    keys.rotate = CUSTOM_ROTATIONS;
    keys.rotationSteps = rotationSteps();
  });
  return contexts.get(backend);
}

DoubleTensor randomTensor(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  t.initRandom(-1, 1, 0);
  return t;
}

enum Layout
{
  ORDINARY = 0,
  DIAGONAL = 1,
  DIAGONAL_T1_16 = 2, // M [(d)64/512, 64/16]: 16 diagonals of 4 column tiles
  ORDINARY_8_TILES = 3
};

bool isOrdinary(Layout layout) { return layout == ORDINARY || layout == ORDINARY_8_TILES; }

TTShape matrixShape(Layout layout)
{
  TTShape shape;
  switch (layout) {
  case ORDINARY:
    return TTShape({64, 128});
  case ORDINARY_8_TILES:
    return TTShape({8, 1024});
  case DIAGONAL:
    shape = TTShape({128, 64});
    break;
  case DIAGONAL_T1_16:
    shape = TTShape({512, 16});
    break;
  }
  shape.setDiagonalized(true);
  return shape;
}

TTShape vectorShape(Layout layout)
{
  if (!isOrdinary(layout))
    return TTShape({8192});
  TTShape shape = matrixShape(layout);
  shape.getDim(0).duplicate();
  return shape;
}

/// The operands of one case, made once.
struct MatVecOperands
{
  std::unique_ptr<TileTensor> matrix;
  std::unique_ptr<CTileTensor> vector;
};

const MatVecOperands& matVecOperands(Backend backend, Layout layout, bool encryptedMatrix)
{
  static std::map<std::vector<int>, MatVecOperands> cache;
  MatVecOperands& ops = cache[{backend, layout, encryptedMatrix}];
  if (!ops.matrix) {
    const HeContext& he = context(backend);
    const TTEncoder encoder(he);
    auto plain = std::make_unique<PTileTensor>(he);
    encoder.encode(*plain, matrixShape(layout), randomTensor({64, 64}));
    if (encryptedMatrix) {
      auto cipher = std::make_unique<CTileTensor>(he);
      encoder.encrypt(*cipher, *plain);
      ops.matrix = std::move(cipher);
    } else
      ops.matrix = std::move(plain);
    ops.vector = std::make_unique<CTileTensor>(he);
    encoder.encodeEncrypt(*ops.vector, vectorShape(layout),
                          randomTensor(isOrdinary(layout) ? std::vector<int>{1, 64}
                                                          : std::vector<int>{64}));
  }
  return ops;
}

} // namespace

// Arguments: backend, layout, matrix encrypted, OpenMP threads.
static void BM_TTMatVec(benchmark::State& state)
{
  const auto backend = static_cast<Backend>(state.range(0));
  const auto layout = static_cast<Layout>(state.range(1));
  const MatVecOperands& ops = matVecOperands(backend, layout, state.range(2) != 0);
  const ThreadScope threads(static_cast<int>(state.range(3)));
  const int sumDim = isOrdinary(layout) ? 1 : 0;
  const HelperCpu cpu;
  for (auto _ : state)
    benchmark::DoNotOptimize(ops.vector->getMatrixMultiplication(*ops.matrix, sumDim));
  cpu.report(state);
  state.counters["matrixTiles"] = ops.matrix->getShape().getNumUsedTiles();
  state.SetLabel(ops.matrix->getShape().toString());
}

/// The CPU time helpers use over 100 products at the default team after 100
/// untimed ones, on the mockup's diagonal product over 16 diagonal tiles of
/// 4 column tiles: three loop sites a call, of 4 iterations each, whose teams
/// gain little or nothing on some machines. helpers_per_caller shows what the
/// team costs beside the caller: the helpers' share of the work where teams
/// pay, and what they spin or probe for where they do not.
static void BM_TTMatVecHelperCpu(benchmark::State& state)
{
  const MatVecOperands& ops = matVecOperands(MOCKUP, DIAGONAL_T1_16, true);
  const ThreadScope threads(0);
  for (int i = 0; i < 100; ++i)
    benchmark::DoNotOptimize(ops.vector->getMatrixMultiplication(*ops.matrix, 0));
  const HelperCpu cpu;
  for (auto _ : state)
    benchmark::DoNotOptimize(ops.vector->getMatrixMultiplication(*ops.matrix, 0));
  cpu.report(state);
}
BENCHMARK(BM_TTMatVecHelperCpu)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

static void matVecArgs(benchmark::internal::Benchmark* b)
{
  for (int backend : {SEAL, MOCKUP})
    for (int layout : {ORDINARY, ORDINARY_8_TILES, DIAGONAL, DIAGONAL_T1_16})
      for (int encrypted : {0, 1})
        for (int threads : {1, 8})
          b->Args({backend, layout, encrypted, threads});
}
BENCHMARK(BM_TTMatVec)
    ->Apply(matVecArgs)
    ->ArgNames({"backend", "layout", "encMatrix", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

/// A side x side image of 16 channels, 3 x 3 kernels of `filters` filters at
/// the image's chain index, biases one below.
struct ConvOperands
{
  std::unique_ptr<CTileTensor> image;
  std::unique_ptr<CTileTensor> filters;
  std::unique_ptr<CTileTensor> biases;
  std::unique_ptr<PTileTensor> plainFilters;
  std::unique_ptr<PTileTensor> plainBiases;
};

const ConvOperands& convOperands(Backend backend, int side, int numFilters)
{
  static std::map<std::vector<int>, ConvOperands> cache;
  ConvOperands& ops = cache[{backend, side, numFilters}];
  if (!ops.image) {
    const HeContext& he = context(backend);
    const TTEncoder encoder(he);
    const int top = he.getTopChainIndex();
    TTShape weights({1, 1, 1, 8192});
    weights.getDim(3).duplicate(16);
    ops.image = std::make_unique<CTileTensor>(he);
    encoder.encodeEncrypt(*ops.image, TTShape({1, 1, 8192}), randomTensor({side, side, 16}));
    ops.plainFilters = std::make_unique<PTileTensor>(he);
    encoder.encode(*ops.plainFilters, weights, randomTensor({3, 3, numFilters, 1}), top);
    ops.plainBiases = std::make_unique<PTileTensor>(he);
    encoder.encode(*ops.plainBiases, weights, randomTensor({1, 1, numFilters, 1}), top - 1);
    ops.filters = std::make_unique<CTileTensor>(he);
    encoder.encrypt(*ops.filters, *ops.plainFilters);
    ops.biases = std::make_unique<CTileTensor>(he);
    encoder.encrypt(*ops.biases, *ops.plainBiases);
  }
  return ops;
}

} // namespace

// Arguments: backend, image side, filters, weights encrypted, OpenMP threads.
static void BM_TTConvolution(benchmark::State& state)
{
  const auto backend = static_cast<Backend>(state.range(0));
  const int side = static_cast<int>(state.range(1));
  const int numFilters = static_cast<int>(state.range(2));
  const ConvOperands& ops = convOperands(backend, side, numFilters);
  const ThreadScope threads(static_cast<int>(state.range(4)));
  const bool encryptedWeights = state.range(3) != 0;
  for (auto _ : state) {
    if (encryptedWeights)
      benchmark::DoNotOptimize(ops.image->getConvolution(*ops.filters, ops.biases.get(), 1, 1));
    else
      benchmark::DoNotOptimize(TTConvolution::getConvolution(*ops.image, *ops.plainFilters,
                                                             ops.plainBiases.get(), 1, 1));
  }
  const int outputs = (side - 2) * (side - 2) * numFilters;
  state.counters["outputs"] = outputs;
  state.counters["perOutput_ms"] = benchmark::Counter(
      outputs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

static void convolutionArgs(benchmark::internal::Benchmark* b)
{
  for (int encrypted : {0, 1})
    for (int threads : {1, 8})
      b->Args({SEAL, 6, 2, encrypted, threads});
  for (int threads : {1, 8})
    b->Args({MOCKUP, 10, 4, 0, threads});
}
BENCHMARK(BM_TTConvolution)
    ->Apply(convolutionArgs)
    ->ArgNames({"backend", "side", "filters", "encWeights", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
