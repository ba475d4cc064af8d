// Forks children while other threads use the library for the first time, from
// the start of a fresh process: each child must find the library's state its
// own and compute. Exits 0 when every child did, else 1 (a child that hangs is
// ended by its alarm).
// Usage: vostrine_fork_while_threads_start first-loop
//        vostrine_fork_while_threads_start compute FORKS [CORES]
//   first-loop: the main thread forks while another thread runs the first loop
//     that the pool's workers help with, certainly: a fork handler of the
//     program holds the fork until that loop has returned. The child runs a
//     loop that only a helper can finish.
//   compute: three threads compute on an operation-counting context from the
//     start, while the main thread forks FORKS children a few hundred
//     microseconds apart; each child computes once and checks the result and
//     the count. With CORES, the loops take that many cores for free, so that
//     they have helpers from the first on any machine; else the meter judges.

#include "../lib/support/ForkedChild.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/parallel/FreeCoresMeter.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "hebase/utils/parallel/WorkerPool.h"
#include "math/DoubleTensor.h"
#include "math/shape/TTShape.h"
#include "math/tiletensor/CTileTensor.h"
#include "math/tiletensor/TTEncoder.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vostrine;

namespace {

// A child that has not finished by then hangs: its alarm ends it.
constexpr unsigned CHILD_SECONDS = 20;
constexpr auto HELPER_SECONDS = std::chrono::seconds(CHILD_SECONDS / 2);
constexpr auto FORK_SPACING = std::chrono::microseconds(300);
constexpr int COMPUTING_THREADS = 3;

/// How a child ended: 0 when it passed, else 1, with what went wrong on the
/// standard error.
int childOutcome(pid_t child, const std::string& name)
{
  int status = 0;
  if (child == -1 || waitpid(child, &status, 0) != child) {
    std::cerr << name << ": fork or waitpid failed\n";
    return 1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return 0;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    std::cerr << name << ": hung for " << CHILD_SECONDS << " s\n";
  else if (WIFSIGNALED(status))
    std::cerr << name << ": died by signal " << WTERMSIG(status) << "\n";
  else
    std::cerr << name << ": exited with " << WEXITSTATUS(status) << "\n";
  return 1;
}

pid_t forkChild(const std::function<bool()>& check)
{
  return vostrine::testing::forkChecking([&] { return check() ? 0 : 1; }, CHILD_SECONDS);
}

// ----------------------------------------------------------------- first-loop

/// Two iterations offered to one helper of the pool: the caller's, which it
/// runs first, waits until a helper has run the other, so the loop ends only
/// when a helper comes. Whether one came within HELPER_SECONDS.
bool loopWithAHelper()
{
  std::atomic<bool> helped{false};
  const std::thread::id caller = std::this_thread::get_id();
  const auto body = [&](std::int64_t index) {
    if (index != 0) {
      // The caller runs it too, once it has given up.
      helped = std::this_thread::get_id() != caller;
      return;
    }
    const auto giveUp = std::chrono::steady_clock::now() + HELPER_SECONDS;
    while (!helped && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
  };
  const auto job = std::make_shared<detail::LoopJob>(
      0, 2, 1, &detail::runLoopBody<std::int64_t, decltype(body)>, &body, 1,
      &detail::threadCpuClockNanos, detail::HelperPlacement{});
  detail::offerToWorkers(job, 1);
  job->work(detail::LoopJob::callerSeat);
  job->waitUntilFinished();
  detail::withdrawFromWorkers(job);
  return helped;
}

std::atomic<bool> forkUnderWay{false};
std::atomic<bool> firstLoopReturned{false};

// Before the copy, ahead of the library's handlers: the fork goes on once the
// other thread's first loop has returned.
void holdForkUntilTheFirstLoopReturns()
{
  forkUnderWay = true;
  while (!firstLoopReturned)
    std::this_thread::yield();
}

int forkDuringTheFirstLoop()
{
  pthread_atfork(holdForkUntilTheFirstLoopReturns, nullptr, nullptr);
  bool parentHelped = false;
  std::thread first([&] {
    while (!forkUnderWay)
      std::this_thread::yield();
    parentHelped = loopWithAHelper();
    firstLoopReturned = true;
  });
  const pid_t child = forkChild([] { return loopWithAHelper(); });
  first.join();
  if (!parentHelped)
    std::cerr << "the parent's loop found no helper\n";
  return childOutcome(child, "the child") | (parentHelped ? 0 : 1);
}

// -------------------------------------------------------------------- compute

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  return shape;
}

/// Encodes and encrypts a 16x32 tensor in 4x16 tiles, squares it, decrypts
/// and decodes it, on a context that counts operations.
class Squaring
{
public:
  Squaring() : values(std::vector<int>{16, 32})
  {
    he->init(HeConfigRequirement::insecure(64, 2, 30, 10));
    he->startOperationCountTrack();
    for (int i = 0; i < values.size(); ++i)
      values.at(i) = 0.125 * (i % 11) - 0.5;
  }

  DoubleTensor square() const
  {
    CTileTensor c(*he);
    encoder.encodeEncrypt(c, shape, values);
    c.square();
    return encoder.decryptDecodeDouble(c);
  }

  /// Squares once and checks the values and the count of squared tiles.
  bool squaresCorrectly() const
  {
    const int before = squaredTiles();
    const DoubleTensor result = square();
    for (int i = 0; i < values.size(); ++i)
      if (!(std::abs(result.at(i) - values.at(i) * values.at(i)) < 1e-6))
        return false;
    return squaredTiles() == before + TILES;
  }

private:
  static constexpr int TILES = (16 / 4) * (32 / 16);

  int squaredTiles() const { return he->getRunStats()->getOperationCount(RunStats::squareRaw); }

  const std::shared_ptr<MockupContext> he = std::make_shared<MockupContext>();
  const TTEncoder encoder{*he};
  const TTShape shape = shapeOf({TTDim(16, 4), TTDim(32, 16)});
  DoubleTensor values;
};

int forkWhileThreadsCompute(int forks, int freeCores)
{
  if (freeCores > 0)
    detail::overrideMeter({.coresAllowed = freeCores, .coresLeft = freeCores});
  const Squaring squaring;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < COMPUTING_THREADS; ++i)
    threads.emplace_back([&] {
      while (!stopping)
        squaring.square();
    });
  std::vector<pid_t> children;
  for (int i = 0; i < forks; ++i) {
    children.push_back(forkChild([&] { return squaring.squaresCorrectly(); }));
    std::this_thread::sleep_for(FORK_SPACING);
  }
  stopping = true;
  for (std::thread& thread : threads)
    thread.join();
  int failed = 0;
  for (std::size_t i = 0; i < children.size(); ++i)
    failed += childOutcome(children[i], "child " + std::to_string(i));
  if (failed > 0)
    std::cerr << failed << " of " << forks << " children failed\n";
  return failed > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc == 2 && std::strcmp(argv[1], "first-loop") == 0)
    return forkDuringTheFirstLoop();
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "compute") == 0)
    return forkWhileThreadsCompute(std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
  std::cerr << "usage: " << argv[0] << " first-loop | compute FORKS [CORES]\n";
  return 2;
}
