// Building, flushing, ordering, saving and loading circuits of 10^5 nodes;
// recording tile operations and a tile-tensor matrix product on a
// circuit-recording context.

#include "circuit/Circuit.h"
#include "circuit/NodeKinds.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/CircuitContext.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <omp.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace vostrine;
using namespace vostrine::circuit;

namespace {

// Measures circuit building from two sides: the first rows drive a Circuit directly with synthetic
// nodes, and the last two let a CircuitContext record real tile and tensor operations. benchNode
// fixes the graph's form, while recordNodes, flush and flushedCircuit bring a circuit to the state
// a row needs. A circuit must be filled before it is flushed, and ordering, saving and loading
// start from a flushed one. Rows that need a fresh circuit or context per iteration build and free
// it with the clock paused.
constexpr int NODES = 100000;

/// The node of id: inputs every 16th id, the others add two earlier nodes.
std::shared_ptr<Node> benchNode(uint64_t id)
{
  // Ids must start at 1: id 1 is then an input, and an id of 0 would make id - 1 wrap around.
  if (id % 16 == 1)
    return std::make_shared<InputCtxtNode>(id);
  auto add = std::make_shared<AddNode>(id);
  add->addInputId(id - 1);
  // Reaches back to the input that opens the block of 16: id 20 adds 19 and 20 - 3 = 17, while id
  // 18 adds 17 twice. Blocks share no edges, so the longest path has 15 additions.
  add->addInputId(id - (id - 1) % 16);
  return add;
}

/// Records NODES nodes on the given number of threads, ids from the counter.
void recordNodes(Circuit& circuit, int threads)
{
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&circuit, threads] {
      // Taking an id and adding its node are separate steps, so with several threads a node may
      // arrive before its inputs. The thread count should divide NODES, as 4 does with 25,000
      // each, because the division drops any remainder.
      for (int i = 0; i < NODES / threads; ++i)
        circuit.addNode(benchNode(circuit.takeNodeId()));
    });
  for (auto& worker : workers)
    worker.join();
}

// Edges come last, once the nodes are united and grouped; BM_Flush times the four steps together.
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
    // Freed while the clock is paused; left to the end of the loop body, the destruction of
    // 100,000 nodes would be timed.
    circuit.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * NODES);
}
// Real time is needed because the main thread mostly waits in join, so its own CPU time would miss
// the workers.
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
    // Holds the size of one save, not a running total; it is multiplied by the iterations below.
    bytes = out.str().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state)
{
  std::ostringstream out;
  // The temporary circuit dies at the end of this statement, so the loop works from the saved
  // bytes alone.
  flushedCircuit()->save(out);
  const std::string bytes = out.str();
  for (auto _ : state) {
    // A fresh stream per iteration makes each load start at the first byte.
    std::istringstream in(bytes);
    benchmark::DoNotOptimize(Saveable::loadWithoutContext(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

std::unique_ptr<CircuitContext> recordingContext(int slots)
{
  auto he = std::make_unique<CircuitContext>();
  he->init(HeConfigRequirement::insecure(slots, 10));
  return he;
}

/// Recording cost of one tile operation: 64 tiles, each taking 100 additions
/// and 100 rotations, spread over the given number of OpenMP threads.
void BM_RecordTileOperation(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  constexpr int TILES = 64;
  constexpr int ROUNDS = 100;
  for (auto _ : state) {
    state.PauseTiming();
    auto he = recordingContext(1024);
    const Encoder encoder(*he);
    std::vector<CTile> tiles(TILES, CTile(*he));
    for (CTile& tile : tiles)
      encoder.encodeEncrypt(tile, std::vector<double>{1, 2, 3});
    // A separate copy, because tiles[0] changes in the loop below while the other threads read
    // this operand.
    auto other = std::make_unique<CTile>(tiles[0]);
    state.ResumeTiming();
#pragma omp parallel for num_threads(threads) schedule(static)
    // Each tile belongs to one iteration and so to one thread, 16 tiles apiece on 4 threads; what
    // the threads share is the recording context.
    for (int t = 0; t < TILES; ++t)
      for (int r = 0; r < ROUNDS; ++r) {
        tiles[t].add(*other);
        tiles[t].rotate(1);
      }
    state.PauseTiming();
    // The tiles were made on *he, so they go before the context does.
    tiles.clear();
    other.reset();
    he.reset();
    state.ResumeTiming();
  }
  // Counts single operations: 64 x 100 x 2 = 12,800 per iteration.
  state.SetItemsProcessed(state.iterations() * TILES * ROUNDS * 2);
}
BENCHMARK(BM_RecordTileOperation)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Recording a 64 x 64 encrypted matrix times an encrypted vector through
/// tile tensors of 32 x 32 slots.
void BM_RecordTileTensorMatrixProduct(benchmark::State& state)
{
  // Both shapes use tiles of 32 x 32 = 1024 slots, which must match the slot count given to
  // recordingContext. The matrix takes 2 x 2 tiles, and the vector is a row whose 64 values line
  // up with the matrix's columns.
  TTShape matrixShape;
  matrixShape.addDim(TTDim(64, 32));
  matrixShape.addDim(TTDim(64, 32));
  TTShape vectorShape;
  vectorShape.addDim(TTDim(1, 32, 32));
  vectorShape.addDim(TTDim(64, 32));
  DoubleTensor m(std::vector<int>{64, 64});
  // Fixed values from 0 to 12/16 = 0.75 keep the input the same in every run.
  for (int i = 0; i < m.size(); ++i)
    m.at(i) = (i % 13) / 16.0;
  DoubleTensor v(std::vector<int>{1, 64});
  for (int i = 0; i < v.size(); ++i)
    v.at(i) = (i % 5) / 8.0;
  int64_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto he = recordingContext(1024);
    const TTEncoder encoder(*he);
    auto cm = std::make_unique<CTileTensor>(*he);
    auto cv = std::make_unique<CTileTensor>(*he);
    encoder.encodeEncrypt(*cm, matrixShape, m, -1);
    encoder.encodeEncrypt(*cv, vectorShape, v, -1);
    // Read after both encryptions, so the nodes they record stay out of the count.
    const int64_t before = he->getCircuit().getNextNodeId();
    state.ResumeTiming();
    auto product = std::make_unique<CTileTensor>(cm->getMatrixMultiplication(*cv, 1));
    state.PauseTiming();
    // Overwritten each time, so the counter reports the nodes of one product, not a sum over
    // iterations.
    nodes = he->getCircuit().getNextNodeId() - before;
    product.reset();
    cm.reset();
    cv.reset();
    he.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_RecordTileTensorMatrixProduct)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
