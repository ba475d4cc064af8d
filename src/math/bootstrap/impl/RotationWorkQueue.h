#ifndef VOSTRINE_MATH_BOOTSTRAP_IMPL_ROTATIONWORKQUEUE_H
#define VOSTRINE_MATH_BOOTSTRAP_IMPL_ROTATIONWORKQUEUE_H

#include <functional>
#include <vector>

namespace vostrine {

/// Produces the nodes of a rotation dependency tree over the OpenMP threads.
/// The queue starts with node 0; a worker takes a node, computes it (the
/// node's parent is complete by then) and queues the node's children. Idle
/// workers wait on the queue lock until work arrives.
///
/// The first exception of a computation raises an abort flag, read under the
/// queue lock, so every worker returns; run() then rethrows it on the
/// calling thread. Nodes that no chain of children reaches fail with
/// std::runtime_error instead of waiting forever.
class RotationWorkQueue
{
public:
  /// children[k]: the nodes computed from node k, in the order queued.
  /// total: the number of nodes reachable from 0 (node 0 included).
  RotationWorkQueue(const std::vector<std::vector<int>>& children, int total);

  /// compute(k) fills node k; it runs at most once per node. With verbose
  /// the count of nodes left is written every 256 nodes.
  void run(const std::function<void(int)>& compute, bool verbose) const;

  /// The number of worker threads run() asks for.
  int workerCount() const;

private:
  const std::vector<std::vector<int>>& children;
  int total;
};

} // namespace vostrine

#endif
