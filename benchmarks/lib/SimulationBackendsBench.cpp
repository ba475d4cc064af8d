#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace vostrine;

// Depth measurement runs whole evaluations on the empty backend: a square
// (three counted steps and a chain-index update) is its typical operation.
// Argument: 1 with operation counting on, 0 with it off.
static void BM_EmptySquareChain(benchmark::State& state)
{
  constexpr int depth = 100;
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(1, depth));
  if (state.range(0) != 0)
    he.startOperationCountTrack();
  Encoder encoder(he);
  CTile top(he);
  encoder.encodeEncrypt(top, std::vector<double>{});
  for (auto _ : state) {
    CTile c = top;
    for (int i = 0; i < depth; ++i)
      c.square();
    benchmark::DoNotOptimize(c.getChainIndex());
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_EmptySquareChain)->Arg(0)->Arg(1);

// Every debug ciphertext operation decrypts and compares both halves.
// Argument: the slot count; the second one switches verification off.
static void BM_DebugAdd(benchmark::State& state)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(static_cast<int>(state.range(0)), 4);
  req.securityLevel = 0;
  MockupContext h1, h2;
  h1.init(req);
  h2.init(req);
  DebugContext he(h1, h2, state.range(1) != 0 ? 1e-5 : -1.0);
  Encoder encoder(he);
  CTile a(he), b(he);
  encoder.encodeEncrypt(a, std::vector<double>(state.range(0), 0.5));
  encoder.encodeEncrypt(b, std::vector<double>(state.range(0), 0.0));
  for (auto _ : state)
    a.add(b);
}
BENCHMARK(BM_DebugAdd)->Args({1024, 1})->Args({1024, 0});
