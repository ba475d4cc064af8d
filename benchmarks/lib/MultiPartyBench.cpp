// Four participants on the mockup backend: the init protocol, then the
// decrypt protocol of a tile tensor, every message saved by its sender and
// loaded on each receiver's context.

#include "../../tests/lib/support/MultiPartyTestSupport.h"

#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>

using namespace vostrine;

namespace {

/// A tensor of numTiles tiles of 4x4 slots.
CTileTensor inputOf(const HeContext& he, int numTiles)
{
  TTShape shape;
  shape.addDim(TTDim(4 * numTiles, 4));
  shape.addDim(TTDim(4, 4));
  DoubleTensor values({4 * numTiles, 4});
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = 0.25 * i;
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, values);
  return res;
}

void BM_MultiPartyInitThenDecrypt(benchmark::State& state)
{
  const int numTiles = static_cast<int>(state.range(0));
  auto parties = mptest::makeParties({1, 2, 3, 4});
  for (auto _ : state) {
    mptest::startInit(parties);
    mptest::runToEnd(parties);
    mptest::startDecrypt(parties, 2);
    mptest::Party& holder = parties.back();
    mptest::decryptOf(holder).setInput(inputOf(*holder.he, numTiles));
    mptest::runToEnd(parties);
    benchmark::DoNotOptimize(mptest::decryptOf(parties[1]).getOutputDoubleTensor());
  }
  state.counters["tiles"] = numTiles;
}
BENCHMARK(BM_MultiPartyInitThenDecrypt)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

} // namespace
