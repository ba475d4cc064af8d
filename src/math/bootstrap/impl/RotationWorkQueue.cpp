#include "math/bootstrap/impl/RotationWorkQueue.h"

#include "hebase/utils/ParallelUtils.h"
#include "math/bootstrap/impl/TraceOutput.h"

#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vostrine {

namespace {

struct SharedState
{
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<int> work{0};
  int remaining = 0;
  int busy = 0;
  bool abort = false;
};

} // namespace

RotationWorkQueue::RotationWorkQueue(const std::vector<std::vector<int>>& children, int total)
    : children(children), total(total)
{}

int RotationWorkQueue::workerCount() const
{
  // Inside a loop body the other threads are busy already (and a helper
  // thread of the library's pool would open a team of its own).
  if (inParallelLoop())
    return 1;
  return std::max(1, std::min(omp_get_max_threads(), total));
}

void RotationWorkQueue::run(const std::function<void(int)>& compute, bool verbose) const
{
  if (total <= 0)
    return;
  SharedState state;
  state.remaining = total;
  OmpExceptionCatcher errors;

  auto worker = [&] {
    for (;;) {
      int k;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.changed.wait(lock, [&] {
          return state.abort || state.remaining == 0 || !state.work.empty() || state.busy == 0;
        });
        if (state.abort || state.remaining == 0)
          return;
        if (state.work.empty()) {
          // Nobody is computing, so nothing will ever be queued again.
          state.abort = true;
          state.changed.notify_all();
          throw std::runtime_error("rotation work queue: " + std::to_string(state.remaining) +
                                   " rotations cannot be reached");
        }
        k = state.work.front();
        state.work.pop_front();
        ++state.busy;
      }
      try {
        compute(k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.abort = true;
        --state.busy;
        state.changed.notify_all();
        throw;
      }
      std::lock_guard<std::mutex> lock(state.mutex);
      int queued = 0;
      if (k >= 0 && k < static_cast<int>(children.size()))
        for (int child : children[k]) {
          state.work.push_back(child);
          ++queued;
        }
      --state.busy;
      --state.remaining;
      if (verbose && state.remaining % 256 == 0)
        traceWrite(std::to_string(state.remaining) + " ");
      // Waiters need waking for new work, for the end, and when nothing can
      // come any more.
      if (state.remaining == 0 || (state.work.empty() && state.busy == 0))
        state.changed.notify_all();
      else
        for (int i = 0; i < queued; ++i)
          state.changed.notify_one();
    }
  };

  const int workers = workerCount();
  if (workers == 1) {
    worker();
    return;
  }
#pragma omp parallel num_threads(workers)
  errors.run(worker);
  errors.rethrow();
}

} // namespace vostrine
