// Function evaluation on tile tensors: the degree-9 sigmoid and sign with one
// giant and one baby step on a tensor of 16 full tiles (context 0 the mockup,
// context 1 SEAL CKKS; 8192 slots, depth 6, SEAL at 128-bit security), and
// sorting 8 values by Batcher's network of 8 positions with one giant and one
// baby step per comparison on a deep mockup; loading sorting networks from
// text, with the memory a loaded network holds.

#include "BenchSupport.h"

#include "math/DoubleTensor.h"
#include "math/functions/SortNetwork.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace vostrine;

namespace {

using bench::functionBenchContext;

constexpr int SLOTS = 8192;
constexpr int TILES = 16;

/// A (16, 8192) tensor, one full tile per row, values in [-0.5, 0.5).
CTileTensor inputTensor(const HeContext& he)
{
  TTShape shape;
  shape.addDim(TTDim(TILES, 1));
  shape.addDim(TTDim(SLOTS, SLOTS));
  DoubleTensor values(std::vector<int>{TILES, SLOTS});
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = 0.001 * static_cast<double>(i % 1000) - 0.5;
  CTileTensor t(he);
  TTEncoder(he).encodeEncrypt(t, shape, values);
  return t;
}

void BM_TTFunctionEvaluatorSigmoid9(benchmark::State& state)
{
  const HeContext& he = functionBenchContext(static_cast<int>(state.range(0)));
  const TTFunctionEvaluator tfe(he);
  bench::timeOnCopies(state, inputTensor(he), [&](CTileTensor& t) { tfe.sigmoid9InPlace(t); });
}

void BM_TTFunctionEvaluatorSign11(benchmark::State& state)
{
  const HeContext& he = functionBenchContext(static_cast<int>(state.range(0)));
  const TTFunctionEvaluator tfe(he);
  bench::timeOnCopies(state, inputTensor(he), [&](CTileTensor& t) { tfe.signInPlace(t, 1, 1); });
}

void BM_TTFunctionEvaluatorSortBatcher8(benchmark::State& state)
{
  const std::shared_ptr<MockupContext> he = bench::newMockup(16, 60);
  const TTFunctionEvaluator tfe(*he);
  const SortNetwork net = SortNetwork::createBatcherSort(3);
  TTShape shape;
  shape.addDim(TTDim(8, 8));
  shape.addDim(TTDim(2, 2));
  DoubleTensor values(std::vector<int>{8, 2});
  const std::vector<double> data{0.1, 0.7, -0.3, 0.5, -0.9, 0.2, 0.0, -0.5};
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = data[i % 8];
  CTileTensor src(*he);
  TTEncoder(*he).encodeEncrypt(src, shape, values);
  bench::timeOnCopies(state, src, [&](CTileTensor& t) { tfe.sortAlongDim(t, net, 0, 1, 1, 2.0); });
}

/// Text 0: a kilobyte spanning the cell cap (one stage of 65536 positions,
/// 255 of one pair). Text 1: Batcher's network of 2^12 positions. Text 2: the
/// most stages a text may have, of one pair each.
std::string sortNetworkText(int kind)
{
  std::string text;
  if (kind == 0) {
    text = "65535, 1\n";
    for (int i = 0; i < 255; ++i)
      text += "1, 1\n";
    return text;
  }
  if (kind == 2) {
    for (long long i = 0; i < SortNetwork::MAX_STAGES; ++i)
      text += "1, 1\n";
    return text;
  }
  const SortNetwork batcher = SortNetwork::createBatcherSort(12);
  for (const SortNetworkStage& stage : batcher.getStages()) {
    text += std::to_string(stage.getDist());
    for (int e : stage.getLeftEntries())
      text += ", " + std::to_string(e);
    text += "\n";
  }
  return text;
}

/// The bytes the allocator has handed out, small blocks and mapped ones.
size_t heapBytes()
{
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_SortNetworkLoadFromText(benchmark::State& state)
{
  const std::string text = sortNetworkText(static_cast<int>(state.range(0)));
  double heldMiB = 0;
  for (auto _ : state) {
    std::istringstream in(text);
    // The allocator's figures, not the resident size: a load reuses the pages
    // the previous one freed.
    const size_t before = heapBytes();
    SortNetwork net;
    net.loadFromTxt(in);
    heldMiB = static_cast<double>(heapBytes() - before) / (1 << 20);
    benchmark::DoNotOptimize(net);
  }
  state.counters["textBytes"] = static_cast<double>(text.size());
  state.counters["heldMiB"] = heldMiB;
}

} // namespace

BENCHMARK(BM_SortNetworkLoadFromText)
    ->ArgName("text")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TTFunctionEvaluatorSigmoid9)
    ->ArgName("context")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TTFunctionEvaluatorSign11)
    ->ArgName("context")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TTFunctionEvaluatorSortBatcher8)->Unit(benchmark::kMillisecond)->UseRealTime();
