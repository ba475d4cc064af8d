// Function evaluation on one full tile: the polynomial sigmoids, sign with
// one giant and one baby step, and a degree-7 polynomial by each evaluation
// type. Context 0 is the mockup, context 1 SEAL CKKS; both 8192 slots and
// depth 6, SEAL at 128-bit security with 40-bit scale primes.

#include "BenchSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/functions/PatersonStockmeyerHe.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace vostrine;

namespace {

using bench::functionBenchContext;

CTile inputTile(const HeContext& he)
{
  std::vector<double> values(he.slotCount());
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = 0.001 * static_cast<double>(i % 1000) - 0.5;
  CTile c(he);
  Encoder(he).encodeEncrypt(c, values);
  return c;
}

void BM_FunctionEvaluatorSigmoid(benchmark::State& state)
{
  const HeContext& he = functionBenchContext(static_cast<int>(state.range(0)));
  const auto type = static_cast<SigmoidType>(state.range(1));
  const FunctionEvaluator fe(he);
  const CTile src = inputTile(he);
  CTile res(he);
  for (auto _ : state)
    fe.sigmoid(res, src, type);
}

void BM_FunctionEvaluatorSign11(benchmark::State& state)
{
  const HeContext& he = functionBenchContext(static_cast<int>(state.range(0)));
  const FunctionEvaluator fe(he);
  const CTile src = inputTile(he);
  for (auto _ : state)
    benchmark::DoNotOptimize(fe.sign(src, 1, 1));
}

void BM_FunctionEvaluatorPolyDeg7(benchmark::State& state)
{
  const HeContext& he = functionBenchContext(static_cast<int>(state.range(0)));
  const auto type = static_cast<EvalType>(state.range(1));
  const FunctionEvaluator fe(he);
  const CTile src = inputTile(he);
  const std::vector<double> coefs{0.3, -1.2, 0.5, 2.1, -0.7, 1.3, 0.25, -0.9};
  CTile res(he);
  for (auto _ : state)
    fe.polyEval(res, src, coefs, type);
}

/// The choice of baby steps that every Paterson-Stockmeyer tile evaluation
/// makes, without ciphertexts, for a polynomial of the given degree.
void BM_PatersonStockmeyerPlan(benchmark::State& state)
{
  const int degree = static_cast<int>(state.range(0));
  std::vector<double> coefs(degree + 1);
  for (int i = 0; i <= degree; ++i)
    coefs[i] = 0.25 + 0.5 / (i + 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(PatersonStockmeyerHe::plan(coefs));
}

} // namespace

// Context 0 mockup, 1 SEAL; the second argument the sigmoid degree type.
BENCHMARK(BM_FunctionEvaluatorSigmoid)
    ->ArgsProduct({{0, 1}, {SIGMOID_DEGREE_3_POLYNOMIAL, SIGMOID_DEGREE_7_POLYNOMIAL,
                            SIGMOID_DEGREE_9_POLYNOMIAL}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunctionEvaluatorSign11)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The second argument the evaluation type: 0 PATERSONSTOCKMAYER, 1 EFFICIENT_POWERS,
// 2 MIN_DEPTH, 3 NUMERICAL_STABILITY.
BENCHMARK(BM_FunctionEvaluatorPolyDeg7)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatersonStockmeyerPlan)->Arg(7)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond);
