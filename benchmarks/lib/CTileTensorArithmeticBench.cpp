// Element-wise, scalar and multiply-and-sum operations of ciphertext tile
// tensors on a SEAL CKKS context at N = 16384 (8192 slots, depth 5): a
// 256 x 256 matrix on tiles of 64 x 128 slots (8 tiles), on 1 and on all
// OpenMP threads; and the element-wise operations of 2 tiles as a program
// writes them (c = a + b, a += b), on SEAL CKKS and on the mockup, beside
// the arithmetic of their tiles alone and the engine's one pass into
// separate results.

#include "BenchSupport.h"

#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/PTileTensor.h"
#include "math/tiletensor/TTEncoder.h"
#include "seal/evaluator.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

namespace {

/// The element-wise operations that the rows below time, as a program
/// writes them on tensors a, b (ciphertexts) and p (a plaintext).
enum ElementwiseOp
{
  GET_ADD,       // c = a + b
  ADD,           // a += b, a running sum
  GET_SUB,       // c = a - b
  GET_ADD_PLAIN, // c = a + p
  NUM_ELEMENTWISE_OPS
};

const char* const ELEMENTWISE_OP_NAMES[] = {"get_add", "add", "get_sub", "get_add_plain"};
/// The tile operation each ElementwiseOp applies.
const char* const TILE_OP_NAMES[] = {"add", "add", "sub", "add_plain"};

bench::BackendContexts& elementwiseContexts()
{
  static bench::BackendContexts contexts;
  return contexts;
}

/// Two tensors of range(1) tiles of 64 x 128 slots and a plaintext of the
/// same shape, on a SEAL CKKS context or a mockup (8192 slots, depth 5).
struct ElementwiseOperands
{
  ElementwiseOperands(bench::Backend backend, int tiles)
      : he(elementwiseContexts().get(backend)), a(he), b(he), p(he)
  {
    DoubleTensor values({64 * tiles, 128});
    values.initRandom();
    TTEncoder(he).encodeEncrypt(a, benchShape(false), values);
    TTEncoder(he).encodeEncrypt(b, benchShape(false), values);
    TTEncoder(he).encode(p, benchShape(false), values);
  }

  const HeContext& he;
  CTileTensor a;
  CTileTensor b;
  PTileTensor p;
};

std::string elementwiseLabel(bench::Backend backend, const char* op, const CTileTensor& t)
{
  return std::string(backend == bench::SEAL ? "SEAL " : "mockup ") + op + " " +
         t.getShape().toString();
}

} // namespace

/// An element-wise operation (range(1), ElementwiseOp) of tensors of 2 tiles
/// on range(0) (bench::Backend), on range(2) OpenMP threads (0: all), as a
/// program writes it; set against BM_CTTElementwiseTiles, the same tiles' own
/// arithmetic.
static void BM_CTTElementwise(benchmark::State& state)
{
  const auto backend = static_cast<bench::Backend>(state.range(0));
  const auto op = static_cast<ElementwiseOp>(state.range(1));
  const bench::ThreadScope threads(static_cast<int>(state.range(2)));
  ElementwiseOperands x(backend, 2);
  for (auto _ : state) {
    switch (op) {
      case GET_ADD:
        benchmark::DoNotOptimize(x.a.getAdd(x.b));
        break;
      case ADD:
        x.a.add(x.b);
        break;
      case GET_SUB:
        benchmark::DoNotOptimize(x.a.getSub(x.b));
        break;
      default:
        benchmark::DoNotOptimize(x.a.getAddPlain(x.p));
    }
  }
  state.SetLabel(elementwiseLabel(backend, ELEMENTWISE_OP_NAMES[op], x.a));
}
BENCHMARK(BM_CTTElementwise)
    ->ArgsProduct({{bench::SEAL, bench::MOCKUP}, {GET_ADD, ADD, GET_SUB, GET_ADD_PLAIN}, {1, 2, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

/// The tiles of BM_CTTElementwise's tensors changed in place by their own
/// CTile operations on one thread, one tile after the other: the arithmetic
/// that a tensor operation cannot do without. range(1): the ElementwiseOp
/// whose tile operation runs (add for a running sum and c = a + b, sub,
/// add_plain).
static void BM_CTTElementwiseTiles(benchmark::State& state)
{
  const auto backend = static_cast<bench::Backend>(state.range(0));
  const auto op = static_cast<ElementwiseOp>(state.range(1));
  const bench::ThreadScope threads(1);
  ElementwiseOperands x(backend, 2);
  const int tiles = x.a.getNumTilesHeld();
  for (auto _ : state) {
    for (int i = 0; i < tiles; ++i) {
      CTile& tile = x.a.getTileByFlatIndexImpl(i);
      if (op == GET_SUB)
        tile.sub(x.b.getTileByFlatIndex(i));
      else if (op == GET_ADD_PLAIN)
        tile.addPlain(x.p.getTileByFlatIndex(i));
      else
        tile.add(x.b.getTileByFlatIndex(i));
    }
  }
  state.SetLabel(elementwiseLabel(backend, TILE_OP_NAMES[op], x.a) + ", tiles in place");
}
BENCHMARK(BM_CTTElementwiseTiles)
    ->ArgsProduct({{bench::SEAL, bench::MOCKUP}, {ADD, GET_SUB, GET_ADD_PLAIN}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

namespace {

const seal::Ciphertext& sealCiphertextOf(const CTile& tile)
{
  return dynamic_cast<const SealCkksCiphertext&>(tile.getAbstractCiphertext()).getCiphertext();
}

} // namespace

/// The least a SEAL c = a + b, c = a - b or c = a + p (range(0), a get_
/// ElementwiseOp) must do on BM_CTTElementwise's 2 tiles: the engine's one
/// pass over each tile's operands into a result kept from call to call (for
/// c = a + p: c0 + p and a copy of c1), on one thread. Unlike a tile changed
/// in place, a separate result is read for ownership before it is written.
static void BM_CTTElementwiseOnePass(benchmark::State& state)
{
  const auto op = static_cast<ElementwiseOp>(state.range(0));
  const bench::ThreadScope threads(1);
  ElementwiseOperands x(bench::SEAL, 2);
  const int tiles = x.a.getNumTilesHeld();
  const seal::Evaluator& evaluator = dynamic_cast<const SealCkksContext&>(x.he).getEvaluator();
  std::vector<seal::Ciphertext> results(tiles);
  std::vector<seal::Plaintext> plains;
  for (int i = 0; i < tiles; ++i)
    plains.push_back(
        dynamic_cast<const SealCkksPlaintext&>(x.p.getTileByFlatIndex(i).getAbstractPlaintext())
            .getPlaintext());
  for (auto _ : state) {
    for (int i = 0; i < tiles; ++i) {
      const seal::Ciphertext& c = sealCiphertextOf(x.a.getTileByFlatIndex(i));
      if (op == GET_ADD_PLAIN)
        evaluator.add_plain(c, plains[i], results[i]);
      else if (op == GET_SUB)
        evaluator.sub(c, sealCiphertextOf(x.b.getTileByFlatIndex(i)), results[i]);
      else
        evaluator.add(c, sealCiphertextOf(x.b.getTileByFlatIndex(i)), results[i]);
    }
    benchmark::DoNotOptimize(results.data());
  }
  const char* const written[] = {"c = a + b", "", "c = a - b", "c = a + p"};
  state.SetLabel(std::string("SEAL one pass of ") + written[op] + " " + x.a.getShape().toString());
}
BENCHMARK(BM_CTTElementwiseOnePass)
    ->Arg(GET_ADD)
    ->Arg(GET_SUB)
    ->Arg(GET_ADD_PLAIN)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
