#ifndef VOSTRINE_MATH_LINEAR_ROTATIONWORKQUEUE_H
#define VOSTRINE_MATH_LINEAR_ROTATIONWORKQUEUE_H

#include <functional>
#include <vector>

namespace vostrine {

/// Computes the nodes of a rotation dependency tree, each after its parent:
/// level by level from node 0, every level a parallel loop of the library's
/// worker pool, which weighs the level's work against the free cores.
///
/// The first exception of a computation ends the run once its level is over;
/// run() rethrows it on the calling thread. Nodes that no chain of children
/// reaches fail with std::runtime_error before anything is computed.
class RotationWorkQueue
{
public:
  /// children[k]: the nodes computed from node k, in the order queued.
  /// total: the number of nodes reachable from 0 (node 0 included).
  RotationWorkQueue(const std::vector<std::vector<int>>& children, int total);

  /// compute(k) fills node k; it runs once per node. progress, when given,
  /// receives the count of nodes left every 256 nodes.
  void run(const std::function<void(int)>& compute,
           const std::function<void(int)>& progress = nullptr) const;

  /// The most threads run() may use: the widest level, at most what
  /// maxTeamSize() allows the calling thread (1 inside a parallel loop).
  int workerCount() const;

private:
  /// The nodes reachable from 0, level by level; throws when that is not
  /// total nodes.
  std::vector<std::vector<int>> levels() const;

  const std::vector<std::vector<int>>& children;
  int total;
};

} // namespace vostrine

#endif
