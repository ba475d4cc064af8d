// Building, flushing, ordering, saving and loading circuits of 10^5 nodes.

#include "circuit/Circuit.h"
#include "circuit/NodeKinds.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace vostrine;
using namespace vostrine::circuit;

namespace {

constexpr int NODES = 100000;

/// The node of id: inputs every 16th id, the others add two earlier nodes.
std::shared_ptr<Node> benchNode(uint64_t id)
{
  if (id % 16 == 1)
    return std::make_shared<InputCtxtNode>(id);
  auto add = std::make_shared<AddNode>(id);
  add->addInputId(id - 1);
  add->addInputId(id - (id - 1) % 16);
  return add;
}

/// Records NODES nodes on the given number of threads, ids from the counter.
void recordNodes(Circuit& circuit, int threads)
{
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&circuit, threads] {
      for (int i = 0; i < NODES / threads; ++i)
        circuit.addNode(benchNode(circuit.takeNodeId()));
    });
  for (auto& worker : workers)
    worker.join();
}

void flush(Circuit& circuit)
{
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  circuit.buildEdges();
}

/// A flushed circuit of NODES nodes (ids 1 .. NODES, so every input exists).
std::unique_ptr<Circuit> flushedCircuit()
{
  auto circuit = std::make_unique<Circuit>();
  for (int i = 0; i < NODES; ++i)
    circuit->addNode(benchNode(circuit->takeNodeId()));
  flush(*circuit);
  return circuit;
}

void BM_AddNode(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto circuit = std::make_unique<Circuit>();
    state.ResumeTiming();
    recordNodes(*circuit, threads);
    state.PauseTiming();
    circuit.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * NODES);
}
BENCHMARK(BM_AddNode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Flush(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    auto circuit = std::make_unique<Circuit>();
    for (int i = 0; i < NODES; ++i)
      circuit->addNode(benchNode(circuit->takeNodeId()));
    state.ResumeTiming();
    flush(*circuit);
    state.PauseTiming();
    circuit.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * NODES);
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond);

void BM_TopologicalOrder(benchmark::State& state)
{
  const auto circuit = flushedCircuit();
  for (auto _ : state)
    benchmark::DoNotOptimize(circuit->getNodesInTopologicalOrder());
  state.SetItemsProcessed(state.iterations() * NODES);
}
BENCHMARK(BM_TopologicalOrder)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state)
{
  const auto circuit = flushedCircuit();
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    circuit->save(out);
    bytes = out.str().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state)
{
  std::ostringstream out;
  flushedCircuit()->save(out);
  const std::string bytes = out.str();
  for (auto _ : state) {
    std::istringstream in(bytes);
    benchmark::DoNotOptimize(Saveable::loadWithoutContext(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

} // namespace
