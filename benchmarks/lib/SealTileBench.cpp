// Tile operations on a SEAL CKKS context at real sizes: N = 8192 with 3 data
// primes and N = 16384 with 6, 40-bit scale primes, 128-bit security.

#include "BenchSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

using namespace vostrine;
using vostrine::bench::benchValues;

namespace {

/// Context index 0: 4096 slots, depth 2; index 1: 8192 slots, depth 5.
const SealCkksContext& benchContext(int index)
{
  // Contexts live until the process ends, so the benchmarks share one set of keys per index. The
  // library may call a benchmark function several times to settle on an iteration count, and the
  // later calls then find the context ready.
  static std::map<int, std::shared_ptr<SealCkksContext>> contexts;
  // operator[] inserts a null pointer for an index not asked for before, which is what the test
  // below detects.
  auto& he = contexts[index];
  if (!he) {
    const int slots = index == 0 ? 4096 : 8192;
    const int depth = index == 0 ? 2 : 5;
    HeConfigRequirement req(slots, depth, 40, 10, 128);
    // One rotation key keeps key generation short at these sizes.
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    // Step 1 is the amount BM_SealTileRotate uses, so the two have to change together.
    req.publicFunctions.rotationSteps = {1};
    req.publicFunctions.conjugate = FALSE;
    he = std::make_shared<SealCkksContext>();
    he->init(req);
  }
  return *he;
}

CTile encryptedTile(const HeContext& he)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, benchValues(he));
  return c;
}

// The sum accumulates in c across iterations. CKKS addition uses up no level, so the loop can run
// for as long as the library asks without a fresh operand.
void BM_SealTileAdd(benchmark::State& state)
{
  const HeContext& he = benchContext(static_cast<int>(state.range(0)));
  CTile c = encryptedTile(he);
  const CTile other = encryptedTile(he);
  for (auto _ : state)
    c.add(other);
}

void BM_SealTileMultiply(benchmark::State& state)
{
  const HeContext& he = benchContext(static_cast<int>(state.range(0)));
  const CTile top = encryptedTile(he);
  const CTile other = encryptedTile(he);
  for (auto _ : state) {
    state.PauseTiming();
    // Multiplication uses up depth, and context 0 has depth 2, so a product fed back into the next
    // iteration would soon run out. Each iteration starts from a copy of top, made while the clock
    // is stopped.
    CTile c = top;
    state.ResumeTiming();
    c.multiply(other);
    benchmark::DoNotOptimize(c);
  }
}

// Each iteration rotates the previous result by one more slot; rotation keeps the level, so no
// copy is needed.
void BM_SealTileRotate(benchmark::State& state)
{
  const HeContext& he = benchContext(static_cast<int>(state.range(0)));
  CTile c = encryptedTile(he);
  for (auto _ : state)
    c.rotate(1);
}

void BM_SealTileEncode(benchmark::State& state)
{
  const HeContext& he = benchContext(static_cast<int>(state.range(0)));
  const Encoder encoder(he);
  const std::vector<double> values = benchValues(he);
  PTile p(he);
  for (auto _ : state)
    encoder.encode(p, values);
}

void BM_SealTileEncrypt(benchmark::State& state)
{
  const HeContext& he = benchContext(static_cast<int>(state.range(0)));
  const Encoder encoder(he);
  PTile p(he);
  // Encoded once up front: the loop encrypts the same plaintext each time and overwrites c.
  encoder.encode(p, benchValues(he));
  CTile c(he);
  for (auto _ : state)
    encoder.encrypt(c, p);
}

void BM_SealTileDecrypt(benchmark::State& state)
{
  const HeContext& he = benchContext(static_cast<int>(state.range(0)));
  const Encoder encoder(he);
  const CTile c = encryptedTile(he);
  PTile p(he);
  for (auto _ : state)
    encoder.decrypt(p, c);
}

// decodeDouble returns its values instead of filling an argument, so the time includes producing
// that result.
void BM_SealTileDecode(benchmark::State& state)
{
  const HeContext& he = benchContext(static_cast<int>(state.range(0)));
  const Encoder encoder(he);
  PTile p(he);
  encoder.encode(p, benchValues(he));
  for (auto _ : state)
    benchmark::DoNotOptimize(encoder.decodeDouble(p));
}

} // namespace

BENCHMARK(BM_SealTileAdd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealTileMultiply)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealTileRotate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealTileEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealTileEncrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealTileDecrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealTileDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
