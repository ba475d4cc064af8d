// A process whose threads compute while another thread forks leaves the child
// a library it can use: no process-wide lock, nor a lock of a context the
// child goes on using, stays held by a thread that the child does not have.

#include "BootstrapTestSupport.h"
#include "TestUtils.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/ForkSafety.h"
#include "hebase/utils/VostrineTimer.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/impl/TTTileMappingRepository.h"

#include "seal/util/bufferpool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vostrine;

namespace {

constexpr int BUSY_THREADS = 3;
// A child that has not finished by then hangs: it is killed by SIGALRM.
constexpr unsigned CHILD_SECONDS = 20;

/// Runs work over and over on a few threads until destroyed.
class BusyThreads
{
public:
  // The threads use the flag and counter of this object, which outlive them because the destructor
  // joins. Each thread works on its own copy of the function object, but whatever that captured by
  // reference is shared.
  BusyThreads(int count, const std::function<void()>& work)
  {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, work] {
        // Relaxed order is enough: the flag carries no other data, and the join provides the final
        // synchronisation.
        while (!stopping.load(std::memory_order_relaxed)) {
          work();
          roundsDone.fetch_add(1, std::memory_order_relaxed);
        }
      });
  }
  ~BusyThreads()
  {
    // A thread looks at the flag between rounds, so the join waits for the round in progress to
    // end.
    stopping = true;
    for (std::thread& thread : threads)
      thread.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

  long rounds() const { return roundsDone.load(); }

  // The count is the total over the threads, so one fast thread can satisfy it alone. It spins,
  // and returns only while the threads are still making progress.
  void waitForRounds(long count) const
  {
    while (roundsDone.load() < count)
      std::this_thread::yield();
  }

private:
  std::atomic<bool> stopping{false};
  std::atomic<long> roundsDone{0};
  std::vector<std::thread> threads;
};

/// How the children of one run ended.
struct ChildOutcomes
{
  int hung = 0;
  int failed = 0;
};

/// Forks `forks` times while busy threads run work; each child runs check
/// once, under an alarm, and exits 0 only when it returns true.
ChildOutcomes forkWhileBusy(int forks,
                            const std::function<void()>& work,
                            const std::function<bool()>& check)
{
  // Children are only collected here and are waited for after the busy threads have stopped, so
  // they run alongside the later forks.
  std::vector<pid_t> children;
  {
    BusyThreads busy(BUSY_THREADS, work);
    busy.waitForRounds(BUSY_THREADS);
    for (int i = 0; i < forks; ++i) {
      // Taken before the fork, so the wait at the end of the loop needs just one round completed
      // since then.
      const long before = busy.rounds();
      const pid_t child = fork();
      if (child == 0) {
        // Pending alarms are not inherited through fork, so the child sets its own. The default
        // action of SIGALRM ends it, which the parent counts as a hang.
        alarm(CHILD_SECONDS);
        bool passed = false;
        // An exception must not leave this block, or the child would unwind into the parent's test
        // code. It counts as a failed check.
        try {
          passed = check();
        } catch (...) {
        }
        // _exit skips destructors and exit handlers. Returning normally would join busy threads
        // that do not exist in the child, and would run the rest of the test program a second
        // time.
        _exit(passed ? 0 : 1);
      }
      if (child == -1)
        break;
      children.push_back(child);
      // The next fork finds the threads somewhere else in their work.
      busy.waitForRounds(before + 1);
    }
  }
  EXPECT_EQ(static_cast<int>(children.size()), forks) << "fork failed";
  ChildOutcomes outcomes;
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
      ADD_FAILURE() << "waitpid failed";
      continue;
    }
    // SIGALRM means that the time ran out. Another signal or a non-zero exit status counts as a
    // failure.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++outcomes.hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++outcomes.failed;
  }
  return outcomes;
}

// Why children of a multi-threaded fork cannot run here, or null.
#if defined(__SANITIZE_THREAD__)
constexpr const char* CHILDREN_CANNOT_RUN =
    "ThreadSanitizer does not support threads started after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
constexpr const char* CHILDREN_CANNOT_RUN =
    "AddressSanitizer's allocator does not hold its locks across fork: a child can wait for "
    "ever for one that a thread of the parent held";
#else
constexpr const char* CHILDREN_CANNOT_RUN = nullptr;
#endif

// GTEST_SKIP returns from this helper alone, not from the test that called it, so the tests call
// it as their last statement.
void expectChildrenPass(int forks, const std::function<void()>& work, const std::function<bool()>& check)
{
  if (CHILDREN_CANNOT_RUN)
    GTEST_SKIP() << CHILDREN_CANNOT_RUN;
  const ChildOutcomes outcomes = forkWhileBusy(forks, work, check);
  EXPECT_EQ(outcomes.hung, 0) << "children that hung, of " << forks;
  EXPECT_EQ(outcomes.failed, 0) << "children that failed, of " << forks;
}

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape shape;
  for (const TTDim& dim : dims)
    shape.addDim(dim);
  return shape;
}

// ------------------------------------------------------------ process-wide locks

TEST(ForkSafetyTest, ForkWaitsForAHeldLockAndTheChildFindsItFree)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#else
  // The test forks while another thread owns this lock. If the fork copied the lock in that state,
  // the child would have no thread to release it.
  ForkSafeMutex mutex;
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set while the lock is still owned, so a fork that waited for the lock must find it true on
    // return.
    released = true;
  });
  // The fork must fall into the holder's 50 ms of sleep, so it is not started before the lock is
  // taken.
  while (!held)
    std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(CHILD_SECONDS);
    // try_lock reports a lock that is still held through the exit status at once, instead of
    // blocking until the alarm.
    _exit(mutex.try_lock() ? 0 : 1);
  }
  EXPECT_TRUE(released) << "fork did not wait for the lock";
  // Joined before the first ASSERT, which may return: destroying a joinable std::thread ends the
  // program.
  holder.join();
  ASSERT_NE(child, -1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The parent's lock works as before.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
#endif
}

constexpr int FORKS = 40;
// Twice the pool's min_pooled_bytes, so the requests lie clearly above that bound.
constexpr std::size_t POOLED_BYTES = seal::util::BufferPool::min_pooled_bytes * 2;

bool poolServesABuffer()
{
  seal::util::BufferPool& pool = seal::util::BufferPool::Global();
  auto* buffer = static_cast<std::uint64_t*>(pool.allocate(POOLED_BYTES));
  // Writing and reading back shows that the memory is usable. A pool lock left held would show up
  // as a hang instead.
  buffer[0] = 7;
  const bool written = buffer[0] == 7;
  pool.deallocate(buffer, POOLED_BYTES);
  return written;
}

TEST(ForkSafetyTest, EngineBufferPool)
{
  expectChildrenPass(
      FORKS,
      [] {
        seal::util::BufferPool& pool = seal::util::BufferPool::Global();
        // Three buffers are held at once, so a round cannot be served by handing out the same
        // buffer three times.
        void* held[3];
        for (void*& buffer : held)
          buffer = pool.allocate(POOLED_BYTES);
        for (void* buffer : held)
          pool.deallocate(buffer, POOLED_BYTES);
      },
      poolServesABuffer);
}

TEST(ForkSafetyTest, TileMappingRepository)
{
  const std::vector<TTShape> shapes{shapeOf({TTDim(5, 4), TTDim(7, 4)}),
                                    shapeOf({TTDim(3, 2), TTDim(20, 8)})};
  // Threads and children run the same lookup. The threads ignore the answer, while a child fails
  // when a shape yields no mapping.
  const auto serve = [&] {
    for (const TTShape& shape : shapes)
      if (!TTTileMappingRepository::get().getTileMapping(shape))
        return false;
    return true;
  };
  expectChildrenPass(FORKS, [&] { serve(); }, serve);
}

TEST(ForkSafetyTest, CompressionCache)
{
  const TTShape shape = shapeOf({TTDim(64, 16), TTDim(3, 8), TTDim(1, 2)});
  const auto plan = [&] {
    // Both results are fresh locals, so the threads share only the const shape and what TTRemapOps
    // keeps itself.
    TTShape compressed;
    FlatIndexPairs mapping;
    return TTRemapOps::getCompressInfo(shape, compressed, mapping) &&
           compressed.toString() == "[16/16, 6/8, 2/2]";
  };
  // Checked once without other threads, so a wrong plan fails here and is not mistaken for an
  // effect of forking.
  ASSERT_TRUE(plan());
  expectChildrenPass(FORKS, [&] { plan(); }, plan);
}

TEST(ForkSafetyTest, TimerSections)
{
  // More names than a thread remembers: threads keep looking children up,
  // adding measures and reading them under the sections' locks.
  const auto timeSections = [] {
    for (int i = 0; i < 64; ++i) {
      const std::string name = "ForkSafetyTest-section" + std::to_string(i);
      { VostrineTimer section(name); }
      VostrineTimer::getCurrentSection().getSubSection(name).getCount();
    }
  };
  expectChildrenPass(FORKS, timeSections, [&] {
    timeSections();
    // The parent never uses this name, so finding it in the report shows that the child recorded a
    // measure of its own.
    VostrineTimer::push("ForkSafetyTest-child");
    VostrineTimer::pop();
    // The report reads the counters of every section.
    std::ostringstream report;
    VostrineTimer::printMeasuresSummary(report);
    return report.str().find("ForkSafetyTest-child") != std::string::npos;
  });
}

// ------------------------------------------------------------- tile tensors

constexpr int TENSOR_FORKS = 30;

/// Threads encrypt and square tile tensors over one context while the main
/// thread forks; each child encrypts, squares and decrypts once.
class ForkSafetyTensorTest : public ::testing::TestWithParam<std::string>
{
protected:
  // Any name other than "seal" gives the mockup context.
  static std::shared_ptr<HeContext> makeContext(const std::string& backend)
  {
    const HeConfigRequirement req = HeConfigRequirement::insecure(16, 2, 30, 10);
    if (backend == "seal") {
      auto he = std::make_shared<SealCkksContext>();
      he->init(req);
      return he;
    }
    // Tracking the largest values seen, as threads of a parallel loop do.
    auto he = std::make_shared<MockupContext>();
    he->init(req);
    // One limit for each chain index from 0 to the top, hence the + 1. The top index is asked for
    // after init.
    he->setMaxAllowedValues(std::vector<double>(he->getTopChainIndex() + 1, 100));
    return he;
  }

  // Members are initialised in the order of declaration, and the encoder is built from *he, so the
  // context has to come first.
  const std::shared_ptr<HeContext> he = makeContext(GetParam());
  const TTEncoder encoder{*he};
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  DoubleTensor values = valuesOf({4, 8});

  static DoubleTensor valuesOf(const std::vector<int>& sizes)
  {
    DoubleTensor t(sizes);
    // The values repeat after 11 elements and run from -0.5 to 0.125 * 10 - 0.5 = 0.75, so the
    // squares stay at or below 0.5625.
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = 0.125 * (i % 11) - 0.5;
    return t;
  }

  CTileTensor encryptAndSquare() const
  {
    // Each call has a tensor of its own. What the threads and the forking thread share is the
    // context, the encoder and the input values.
    CTileTensor c(*he);
    encoder.encodeEncrypt(c, shape, values);
    c.square();
    return c;
  }

  bool squaresCorrectly() const
  {
    const DoubleTensor result = encoder.decryptDecodeDouble(encryptAndSquare());
    for (int i = 0; i < values.size(); ++i) {
      const double expected = values.at(i) * values.at(i);
      // Written as a negated "less than" so that a NaN result also counts as wrong.
      if (!(std::abs(result.at(i) - expected) < 1e-3))
        return false;
    }
    return true;
  }
};

TEST_P(ForkSafetyTensorTest, ChildEncryptsWhileParentThreadsCompute)
{
  // Shows first that the backend squares correctly without any fork, so that a failing child
  // points to the fork.
  ASSERT_TRUE(squaresCorrectly());
  expectChildrenPass(TENSOR_FORKS, [&] { encryptAndSquare(); }, [&] { return squaresCorrectly(); });
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         ForkSafetyTensorTest,
                         ::testing::Values("seal", "mockup"),
                         [](const auto& info) { return info.param; });

// ------------------------------------------------------ a context's own state

constexpr int COUNTING_FORKS = 200;

TEST(ForkSafetyContextTest, CountingContextCountsInTheChild)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(16, 2, 30, 10));
  he->startOperationCountTrack();
  const Encoder encoder(*he);
  const auto squareOnce = [&] {
    CTile c(*he);
    encoder.encodeEncrypt(c, std::vector<double>{0.5, -0.25});
    c.square();
    c.rotate(1);
  };
  // Counts squares only, so the rotation in squareOnce does not change the number compared below.
  const auto squares = [&] { return he->getRunStats()->getOperationCount(RunStats::squareRaw); };
  expectChildrenPass(COUNTING_FORKS, squareOnce, [&] {
    // Read inside the child, because the fork copies whatever count the parent's threads had
    // reached. The child runs no other thread that squares, so exactly one more is expected.
    const int before = squares();
    squareOnce();
    return squares() == before + 1;
  });
}

TEST(ForkSafetyContextTest, CircuitContextRecordsInTheChild)
{
  auto he = std::make_shared<CircuitContext>();
  he->init(HeConfigRequirement::insecure(8, 5));
  const Encoder encoder(*he);
  const auto recordProduct = [&] {
    CTile a(*he);
    CTile b(*he);
    encoder.encodeEncrypt(a, std::vector<double>{1, 2});
    encoder.encodeEncrypt(b, std::vector<double>{3, 4});
    a.multiply(b);
  };
  expectChildrenPass(FORKS, recordProduct, [&] {
    // Read in the child, since the parent's threads add nodes up to the moment of the fork. One
    // product may take several ids, so the check asks only for growth.
    const int64_t before = he->getCircuit().getNextNodeId();
    recordProduct();
    return he->getCircuit().getNextNodeId() > before;
  });
}

TEST(ForkSafetyContextTest, ChildOfABootstrappingParentBootstraps)
{
  const bstest::ScopedWorkDir workDir;
  auto he = bstest::bootstrapContext<bstest::RemodMockupContext>();
  he->K = 3;
  // A team size the loops may use in the parent, as a default team would.
  const bstest::ThreadCount threads(4);
  const SealBootstrapEvaluator evaluator(*he, bstest::configWith(true, true));
  const Encoder encoder(*he);
  const auto bootstrapped = [&] {
    CTile tile(*he);
    encoder.encodeEncrypt(tile, bstest::asComplex(bstest::rampValues(bstest::SLOTS)), 2);
    evaluator.bootstrap(tile);
    return encoder.decryptDecodeComplex(tile);
  };
  // Computed before any fork and first compared with the input, which bootstrapping must preserve
  // to within 1e-3.
  const std::vector<std::complex<double>> expected = bootstrapped();
  ASSERT_LT(bstest::maxDifference(expected, bstest::asComplex(bstest::rampValues(bstest::SLOTS))),
            1e-3);
  // The child compares with ==, not within a tolerance: its bootstrap must reproduce the parent's
  // values exactly.
  expectChildrenPass(100, [&] { bootstrapped(); }, [&] { return bootstrapped() == expected; });
}

} // namespace
