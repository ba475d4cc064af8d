#ifndef VOSTRINE_TESTS_CIRCUITTESTSUPPORT_H
#define VOSTRINE_TESTS_CIRCUITTESTSUPPORT_H

// Node builders, a test runner and record helpers for the circuit tests.

#include "../lib/support/MockupTestSupport.h"
#include "../lib/support/TestUtils.h"

#include "circuit/Circuit.h"
#include "circuit/NodeKinds.h"
#include "circuit/Runner.h"
#include "circuit/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vostrine::circuittest {

using namespace vostrine::circuit;

/// Expects f to fail the always_assert of function on condition.
inline void expectAssertion(const std::function<void()>& f,
                            const std::string& function,
                            const std::string& condition)
{
  const std::string message = testing::messageOf<assert_error>(f);
  EXPECT_TRUE(message.ends_with(": " + function + ": Assertion failed: " + condition)) << message;
}

/// A node of a kind with its input ids (recording form: no edges).
template <typename Kind, typename... Args>
std::shared_ptr<Kind> node(uint64_t id, const std::vector<uint64_t>& inputs, Args&&... args)
{
  auto n = std::make_shared<Kind>(id, std::forward<Args>(args)...);
  for (uint64_t input : inputs)
    n->addInputId(input);
  return n;
}

/// A mockup context whose bootstrap evaluator also bootstraps pairs of real
/// ciphertexts (bootstrapReal).
class PairBootstrapMockup : public MockupContext
{
public:
  void init(const HeConfigRequirement& req) override
  {
    MockupContext::init(req);
    traits.setSupportsTwoCiphertextsBootstrap(true);
  }
};

inline std::shared_ptr<MockupContext> makeBootstrappableMockup()
{
  auto he = std::make_shared<PairBootstrapMockup>();
  he->init(mocktest::mockupRequirement(
      {.slots = 8, .depth = 6, .bootstrap = mocktest::bootstrapConfigWith(1, 5)}));
  return he;
}

inline std::shared_ptr<CTile> encrypted(const HeContext& he, const std::vector<double>& values,
                                        int chainIndex = -1)
{
  auto tile = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*tile, values, chainIndex);
  return tile;
}

inline std::vector<double> decrypted(const CTile& tile, int n)
{
  std::vector<double> values = Encoder(tile.getHeContext()).decryptDecodeDouble(tile);
  values.resize(n);
  for (double& v : values)
    v = std::round(v * 1e6) / 1e6;
  return values;
}

/// Executes a flushed circuit node by node on worker threads, as a scheduler
/// would: sets every node's executing worker, prepares the nodes (the first
/// run) or clears them (later runs), feeds READ nodes by initOutput and runs
/// each node once it is ripe. The first failure of a node is rethrown.
class TestRunner
{
public:
  TestRunner(Circuit& circuit, const HeContext& he, int workers = 1)
      : circuit(circuit), runner(he, *circuit.getTensorRepository()), workers(workers)
  {}

  void run(const std::map<uint64_t, std::shared_ptr<CTile>>& feeds = {},
           const std::map<std::string, std::shared_ptr<CTile>>& labelFeeds = {},
           const std::function<void()>& feed = {})
  {
    const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodes();
    for (const auto& n : nodes) {
      n->setExecutingWorker(Device(DEVICE_CPU, 0));
      if (firstRun)
        n->prepareForCircuitRun(runner);
      else
        n->clearAfterCircuitRun();
    }
    firstRun = false;
    for (const auto& [id, tile] : feeds)
      dynamic_cast<InputCtxtNode&>(*circuit.getNodeById(id)).initOutput(tile);
    for (const auto& [label, tile] : labelFeeds)
      circuit.setByLabelShare(label, tile);
    if (feed)
      feed();

    queue.clear();
    claimed.clear();
    done = 0;
    running = 0;
    failure = nullptr;
    total = 0;
    for (const auto& n : nodes) {
      if (n->getState() == Node::EXECUTED)
        continue;
      ++total;
      if (n->getPendingInputs() == 0 || n->getState() == Node::RIPE) {
        claimed.insert(n.get());
        queue.push_back(n.get());
      }
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([this] { work(); });
    for (auto& thread : threads)
      thread.join();
    if (failure)
      std::rethrow_exception(failure);
    if (done != total)
      throw std::runtime_error("TestRunner - some nodes never became ripe");
  }

private:
  void work()
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      ready.wait(lock, [&] {
        return !queue.empty() || failure || done == total || running == 0;
      });
      if (failure || done == total || (queue.empty() && running == 0))
        return;
      Node* n = queue.front();
      queue.pop_front();
      ++running;
      lock.unlock();
      try {
        n->getTimestamps().startedExecuting = Node::Timestamps::now();
        n->execute();
        n->getTimestamps().finishedExecuting = Node::Timestamps::now();
      } catch (...) {
        lock.lock();
        --running;
        if (!failure)
          failure = std::current_exception();
        ready.notify_all();
        return;
      }
      lock.lock();
      --running;
      ++done;
      for (const auto& consumer : n->getConsumers())
        if (consumer->getState() == Node::RIPE && claimed.insert(consumer.get()).second)
          queue.push_back(consumer.get());
      ready.notify_all();
    }
  }

  Circuit& circuit;
  Runner runner;
  int workers;
  bool firstRun = true;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Node*> queue;
  std::set<Node*> claimed;
  size_t done = 0;
  size_t total = 0;
  int running = 0;
  std::exception_ptr failure;
};

/// Takes ids from the circuit's counter up to id, as recording code would
/// have, so that ids the circuit hands out later do not collide.
inline void takeIdsUpTo(Circuit& circuit, uint64_t id)
{
  while (circuit.getNextNodeId() <= static_cast<int64_t>(id))
    circuit.takeNodeId();
}

/// Adds the nodes (as recording code would, ids from the counter).
inline void record(Circuit& circuit, const std::vector<std::shared_ptr<Node>>& nodes)
{
  for (const auto& n : nodes) {
    takeIdsUpTo(circuit, n->getId());
    circuit.addNode(n);
  }
}

inline void flush(Circuit& circuit)
{
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  if (!circuit.isEdgesBuilt())
    circuit.buildEdges();
}

inline std::string gateList(const Circuit& circuit)
{
  std::ostringstream out;
  circuit.writeGateList(out);
  return out.str();
}

inline std::string savedCircuit(const Circuit& circuit)
{
  std::ostringstream out;
  circuit.save(out);
  return out.str();
}

/// A circuit loaded the way a record from elsewhere is: through the registry.
inline std::shared_ptr<Circuit> loadedCircuit(const std::string& bytes)
{
  std::istringstream in(bytes);
  return std::dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
}

} // namespace vostrine::circuittest

#endif
