// Element-wise, scalar and multiply-and-sum operations of ciphertext tile
// tensors on a SEAL CKKS context at N = 16384 (8192 slots, depth 5): a
// 256 x 256 matrix on tiles of 64 x 128 slots (8 tiles), on 1 and on all
// OpenMP threads.

#include "BenchSupport.h"

#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <functional>
#include <memory>

using namespace vostrine;

namespace {

const SealCkksContext& arithmeticBenchContext()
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

/// The matrix [256/64, 256/128], or a row [*/64, 256/128] broadcast over it.
TTShape benchShape(bool row)
{
  TTShape shape({64, 128});
  if (row)
    shape.getDim(0).duplicate();
  return shape;
}

DoubleTensor benchValues(bool row)
{
  DoubleTensor vals({row ? 1 : 256, 256});
  vals.initRandom();
  return vals;
}

const CTileTensor& cipher(bool row)
{
  static std::unique_ptr<CTileTensor> cached[2];
  std::unique_ptr<CTileTensor>& t = cached[row];
  if (!t) {
    const HeContext& he = arithmeticBenchContext();
    t = std::make_unique<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*t, benchShape(row), benchValues(row));
  }
  return *t;
}

const PTileTensor& plain(bool row)
{
  static std::unique_ptr<PTileTensor> cached[2];
  std::unique_ptr<PTileTensor>& t = cached[row];
  if (!t) {
    const HeContext& he = arithmeticBenchContext();
    t = std::make_unique<PTileTensor>(he);
    TTEncoder(he).encode(*t, benchShape(row), benchValues(row));
  }
  return *t;
}

/// range(0) OpenMP threads (0: all) for one run; op works on a fresh copy of
/// the matrix.
void runOnCopies(benchmark::State& state, const std::function<void(CTileTensor&)>& op)
{
  const bench::ThreadScope threads(static_cast<int>(state.range(0)));
  const CTileTensor& src = cipher(false);
  bench::timeOnCopies(state, src, op);
  state.SetLabel(src.getShape().toString());
}

} // namespace

static void BM_CTTAdd(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.add(cipher(false)); });
}
BENCHMARK(BM_CTTAdd)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTMultiply(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.multiply(cipher(false)); });
}
BENCHMARK(BM_CTTMultiply)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTMultiplyBroadcastRow(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.multiply(cipher(true)); });
}
BENCHMARK(BM_CTTMultiplyBroadcastRow)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTMultiplyPlain(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.multiplyPlain(plain(false)); });
}
BENCHMARK(BM_CTTMultiplyPlain)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTMultiplyAndSum(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.multiplyAndSum(cipher(true), 1); });
}
BENCHMARK(BM_CTTMultiplyAndSum)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTMultiplyPlainAndSum(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.multiplyPlainAndSum(plain(true), 1); });
}
BENCHMARK(BM_CTTMultiplyPlainAndSum)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTMultiplyScalar(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.multiplyScalar(0.5); });
}
BENCHMARK(BM_CTTMultiplyScalar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CTTSquare(benchmark::State& state)
{
  runOnCopies(state, [](CTileTensor& t) { t.square(); });
}
BENCHMARK(BM_CTTSquare)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A running sum on range(1) tiles, added to in place call after call as a
/// loop of a program would, on range(0) OpenMP threads (0: all): each tile's
/// data stays where the thread that wrote it last can find it in its caches.
static void BM_CTTRunningAdd(benchmark::State& state)
{
  const bench::ThreadScope threads(static_cast<int>(state.range(0)));
  const HeContext& he = arithmeticBenchContext();
  const int tiles = static_cast<int>(state.range(1));
  DoubleTensor values({64 * tiles, 128});
  values.initRandom();
  CTileTensor sum(he);
  CTileTensor term(he);
  TTEncoder(he).encodeEncrypt(sum, benchShape(false), values);
  TTEncoder(he).encodeEncrypt(term, benchShape(false), values);
  for (auto _ : state)
    sum.add(term);
  state.SetLabel(sum.getShape().toString());
}
BENCHMARK(BM_CTTRunningAdd)
    ->ArgsProduct({{1, 2, 0}, {2, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
