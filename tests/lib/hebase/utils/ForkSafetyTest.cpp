// A process whose threads compute while another thread forks leaves the child
// a library it can use: no process-wide lock, nor a lock of a context the
// child goes on using, stays held by a thread that the child does not have.

#include "BootstrapTestSupport.h"
#include "ProgramRuns.h"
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
#include "math/tiletensor/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/tiletensor/TTEncoder.h"
#include "math/layout/TTRemapOps.h"
#include "math/shape/TTShape.h"
#include "math/bootstrap/impl/Chebyshev.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "circuit/TensorRepository.h"
#include "hebase/utils/InternalFlags.h"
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
#include <mutex>
#include <memory>
#include <shared_mutex>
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
  BusyThreads(int count, const std::function<void()>& work)
  {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, work] {
        while (!stopping.load(std::memory_order_relaxed)) {
          work();
          roundsDone.fetch_add(1, std::memory_order_relaxed);
        }
      });
  }
  ~BusyThreads()
  {
    stopping = true;
    for (std::thread& thread : threads)
      thread.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

  long rounds() const { return roundsDone.load(); }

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
  std::vector<pid_t> children;
  {
    BusyThreads busy(BUSY_THREADS, work);
    busy.waitForRounds(BUSY_THREADS);
    for (int i = 0; i < forks; ++i) {
      const long before = busy.rounds();
      const pid_t child =
          vostrine::testing::forkChecking([&] { return check() ? 0 : 1; }, CHILD_SECONDS);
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
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++outcomes.hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++outcomes.failed;
  }
  return outcomes;
}

void expectChildrenPass(int forks, const std::function<void()>& work, const std::function<bool()>& check)
{
  if (vostrine::testing::whyAChildForkedBesideBusyThreadsCannotStartThreads)
    GTEST_SKIP() << vostrine::testing::whyAChildForkedBesideBusyThreadsCannotStartThreads;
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
  ForkSafeMutex mutex{ForkLockRank::compressionCache};
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
  });
  while (!held)
    std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(CHILD_SECONDS);
    engine_test::exit_child(mutex.try_lock() ? 0 : 1);
  }
  EXPECT_TRUE(released) << "fork did not wait for the lock";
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

// ------------------------------------------------------------------ lock ranks

/// A thread takes locks of these ranks one after another with lock().
struct NestingCase
{
  const char* name;
  std::vector<ForkLockRank> ranks;
  bool lastThrows;
};

void PrintTo(const NestingCase& nesting, std::ostream* out) { *out << nesting.name; }

class ForkLockRankTest : public ::testing::TestWithParam<NestingCase>
{};

TEST_P(ForkLockRankTest, NestingBelowAHeldRankThrowsBeforeWaiting)
{
  const NestingCase& nesting = GetParam();
  std::vector<std::unique_ptr<RankedMutex<std::mutex>>> locks;
  for (ForkLockRank rank : nesting.ranks)
    locks.push_back(std::make_unique<RankedMutex<std::mutex>>(rank));
  for (size_t i = 0; i + 1 < locks.size(); ++i)
    locks[i]->lock();
  RankedMutex<std::mutex>& last = *locks.back();
  if (nesting.lastThrows) {
    EXPECT_THROW(last.lock(), std::logic_error);
    // Refused before it was taken.
    std::thread other([&] {
      EXPECT_TRUE(last.try_lock());
      last.unlock();
    });
    other.join();
  } else {
    EXPECT_NO_THROW(last.lock());
    last.unlock();
  }
  for (size_t i = locks.size() - 1; i-- > 0;)
    locks[i]->unlock();
  // Nothing stays counted: the lowest rank may be taken again.
  RankedMutex<std::mutex> lowest(ForkLockRank::circuitGroups);
  EXPECT_NO_THROW(lowest.lock());
  lowest.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Nestings,
    ForkLockRankTest,
    ::testing::Values(
        NestingCase{"Ascending",
                    {ForkLockRank::tensorRepository, ForkLockRank::tileMappings, ForkLockRank::timerTree},
                    false},
        NestingCase{"TileMappingsThenRepository",
                    {ForkLockRank::tileMappings, ForkLockRank::tensorRepository},
                    true},
        NestingCase{"SameRankTwice",
                    {ForkLockRank::compressionCache, ForkLockRank::compressionCache},
                    true},
        NestingCase{"BelowTheHighestOfSeveral",
                    {ForkLockRank::circuitShards, ForkLockRank::runStats, ForkLockRank::circuitGraph},
                    true}),
    [](const auto& info) { return info.param.name; });

TEST(ForkLockRankTest, OnlyLocksStillHeldCount)
{
  RankedMutex<std::mutex> low(ForkLockRank::tensorRepository);
  RankedMutex<std::mutex> middle(ForkLockRank::compressionCache);
  RankedMutex<std::mutex> high(ForkLockRank::runStats);
  // Released out of order: the high rank still counts.
  low.lock();
  high.lock();
  low.unlock();
  EXPECT_THROW(middle.lock(), std::logic_error);
  high.unlock();
  EXPECT_NO_THROW(middle.lock());
  middle.unlock();
  // A rank counts for its thread only.
  std::lock_guard<RankedMutex<std::mutex>> held(high);
  std::thread other([&] {
    EXPECT_NO_THROW(low.lock());
    low.unlock();
  });
  other.join();
}

TEST(ForkLockRankTest, EqualRanksTakenTogetherWithoutWaiting)
{
  // Two threads take the same pair in opposite orders, as copies of two
  // circuits do: std::scoped_lock waits only while it holds neither.
  RankedMutex<std::mutex> first(ForkLockRank::circuitShards);
  RankedMutex<std::mutex> second(ForkLockRank::circuitShards);
  const auto takeBoth = [](RankedMutex<std::mutex>& a, RankedMutex<std::mutex>& b) {
    for (int i = 0; i < 2000; ++i)
      std::scoped_lock both(a, b);
  };
  std::thread forward([&] { EXPECT_NO_THROW(takeBoth(first, second)); });
  std::thread backward([&] { EXPECT_NO_THROW(takeBoth(second, first)); });
  forward.join();
  backward.join();
}

TEST(ForkLockRankTest, SharedLockingIsCheckedAsExclusive)
{
  RankedMutex<std::shared_mutex> groups(ForkLockRank::circuitGroups);
  RankedMutex<std::mutex> stats(ForkLockRank::runStats);
  {
    std::shared_lock<RankedMutex<std::shared_mutex>> reading(groups);
    EXPECT_NO_THROW(stats.lock());
    stats.unlock();
  }
  std::lock_guard<RankedMutex<std::mutex>> held(stats);
  EXPECT_THROW(groups.lock_shared(), std::logic_error);
  EXPECT_THROW(groups.lock(), std::logic_error);
}

/// Fails the test by SIGALRM when the parent hangs in fork().
class ParentAlarm
{
public:
  ParentAlarm() { alarm(120); }
  ~ParentAlarm() { alarm(0); }
  ParentAlarm(const ParentAlarm&) = delete;
  ParentAlarm& operator=(const ParentAlarm&) = delete;
};

TEST(ForkSafetyTest, ForkTakesLocksByRankNotByRegistration)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "fork() takes no lock under ThreadSanitizer";
#else
  // Registered highest first: fork() must still wait for the lower one before
  // it takes the higher, which the lower one's holder takes next.
  ForkSafeMutex high(ForkLockRank::runStats);
  ForkSafeMutex low(ForkLockRank::tensorRepository);
  std::atomic<bool> held{false};
  std::thread nesting([&] {
    std::lock_guard<ForkSafeMutex> outer(low);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<ForkSafeMutex> inner(high);
  });
  while (!held)
    std::this_thread::yield();
  pid_t child = -1;
  {
    const ParentAlarm parentAlarm;
    child = fork();
    if (child == 0) {
      alarm(CHILD_SECONDS);
      const bool bothFree = low.try_lock() && high.try_lock();
      engine_test::exit_child(bothFree ? 0 : 1);
    }
  }
  nesting.join();
  ASSERT_NE(child, -1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
#endif
}

constexpr int FORKS = 40;
constexpr std::size_t POOLED_BYTES = seal::util::BufferPool::min_pooled_bytes * 2;

bool poolServesABuffer()
{
  seal::util::BufferPool& pool = seal::util::BufferPool::Global();
  auto* buffer = static_cast<std::uint64_t*>(pool.allocate(POOLED_BYTES));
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
    TTShape compressed;
    FlatIndexPairs mapping;
    return TTRemapOps::getCompressInfo(shape, compressed, mapping) &&
           compressed.toString() == "[16/16, 6/8, 2/2]";
  };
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
    VostrineTimer::push("ForkSafetyTest-child");
    VostrineTimer::pop();
    // The report reads the counters of every section.
    std::ostringstream report;
    VostrineTimer::printMeasuresSummary(report);
    return report.str().find("ForkSafetyTest-child") != std::string::npos;
  });
}

TEST(ForkSafetyTest, TensorRepositoryAddingWithTileMappings)
{
  // Adding a tensor takes the repository's lock, then the mappings' one;
  // the mappings are dropped over and over, so that adding builds them.
  InternalFlags& flags = vostrineInternalFlags();
  const bool usedTileMappings = flags.useTileMappings;
  flags.useTileMappings = true;
  const std::vector<TTShape> shapes{shapeOf({TTDim(64, 16), TTDim(48, 16)}),
                                    shapeOf({TTDim(40, 8), TTDim(100, 32)})};
  TTTileMappingRepository::get().getTileMapping(shapes[0]);
  TensorRepository repository;
  const DoubleTensor tensor(std::vector<int>{2, 2});
  std::atomic<int> nextId{1};
  const auto addAndMap = [&] {
    const int id = nextId.fetch_add(1);
    repository.add(id, tensor, shapes[id % shapes.size()]);
    TTTileMappingRepository::get().clear();
    TTTileMappingRepository::get().getTileMapping(shapes[(id + 1) % shapes.size()]);
    repository.remove(id);
  };
  {
    const ParentAlarm parentAlarm;
    expectChildrenPass(FORKS, addAndMap, [&] {
      addAndMap();
      return TTTileMappingRepository::get().getNumTileTensors() >= 1;
    });
  }
  flags.useTileMappings = usedTileMappings;
}

// The Chebyshev series of the table at x, by the recurrence of the polynomials.
long double chebyshevSeries(const std::vector<long double>& coefs, long double x)
{
  long double previous = 1;
  long double current = x;
  long double sum = coefs[0] + coefs[1] * x;
  for (size_t j = 2; j < coefs.size(); ++j) {
    const long double next = 2 * x * current - previous;
    sum += coefs[j] * next;
    previous = current;
    current = next;
  }
  return sum;
}

bool bootstrapTablesInterpolate()
{
  constexpr long double PI_L = 3.141592653589793238462643383279502884L;
  const long double x = 0.3L;
  return std::abs(chebyshevSeries(Chebyshev::manyCsins()[50], x) - std::sin(PI_L * x)) < 1e-12L &&
         std::abs(chebyshevSeries(Chebyshev::manyCcoss()[50], x) - std::cos(PI_L * x)) < 1e-12L;
}

TEST(ForkSafetyTest, ChildrenForkedWhileTheBootstrapTablesAreBuilt)
{
  if (vostrine::testing::whyAChildForkedBesideBusyThreadsCannotStartThreads)
    GTEST_SKIP() << vostrine::testing::whyAChildForkedBesideBusyThreadsCannotStartThreads;
  // Each run is a process that has not built the tables yet: a thread builds
  // them, the first time a bootstrap evaluator needs them, while the process
  // forks children that need them too. A run exits with the number of
  // children that hung or failed.
  constexpr int RUNS = 6;
  constexpr int CHILDREN_PER_RUN = 8;
  int bad = 0;
  for (int run = 0; run < RUNS; ++run) {
    const pid_t process = fork();
    if (process == 0) {
      alarm(4 * CHILD_SECONDS);
      std::thread builder([] { bootstrapTablesInterpolate(); });
      std::vector<pid_t> children;
      for (int i = 0; i < CHILDREN_PER_RUN; ++i) {
        const pid_t child = fork();
        if (child == 0) {
          alarm(CHILD_SECONDS);
          engine_test::exit_child(bootstrapTablesInterpolate() ? 0 : 1);
        }
        children.push_back(child);
      }
      builder.join();
      int failed = 0;
      for (pid_t child : children) {
        int status = 0;
        if (child == -1 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
          ++failed;
      }
      engine_test::exit_child(failed);
    }
    ASSERT_NE(process, -1);
    int status = 0;
    ASSERT_EQ(waitpid(process, &status, 0), process);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " status " << status;
    bad += WEXITSTATUS(status);
  }
  EXPECT_EQ(bad, 0) << "children that hung or failed, of " << RUNS * CHILDREN_PER_RUN;
  EXPECT_TRUE(bootstrapTablesInterpolate());
}

// ------------------------------------------------------------- tile tensors

constexpr int TENSOR_FORKS = 30;

/// Threads encrypt and square tile tensors over one context while the main
/// thread forks; each child encrypts, squares and decrypts once.
class ForkSafetyTensorTest : public ::testing::TestWithParam<std::string>
{
protected:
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
    he->setMaxAllowedValues(std::vector<double>(he->getTopChainIndex() + 1, 100));
    return he;
  }

  const std::shared_ptr<HeContext> he = makeContext(GetParam());
  const TTEncoder encoder{*he};
  const TTShape shape = shapeOf({TTDim(4, 4), TTDim(8, 4)});
  DoubleTensor values = valuesOf({4, 8});

  static DoubleTensor valuesOf(const std::vector<int>& sizes)
  {
    DoubleTensor t(sizes);
    for (int i = 0; i < t.size(); ++i)
      t.at(i) = 0.125 * (i % 11) - 0.5;
    return t;
  }

  CTileTensor encryptAndSquare() const
  {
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
      if (!(std::abs(result.at(i) - expected) < 1e-3))
        return false;
    }
    return true;
  }
};

TEST_P(ForkSafetyTensorTest, ChildEncryptsWhileParentThreadsCompute)
{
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
  const auto squares = [&] { return he->getRunStats()->getOperationCount(RunStats::squareRaw); };
  expectChildrenPass(COUNTING_FORKS, squareOnce, [&] {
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
  const std::vector<std::complex<double>> expected = bootstrapped();
  ASSERT_LT(bstest::maxDifference(expected, bstest::asComplex(bstest::rampValues(bstest::SLOTS))),
            1e-3);
  expectChildrenPass(100, [&] { bootstrapped(); }, [&] { return bootstrapped() == expected; });
}

// ------------------------------------------------------------ fresh processes

// A run of the fork program that has not ended by then hangs.
constexpr auto FORK_PROGRAM_LIMIT = std::chrono::seconds(60);

/// Runs the fork program with arguments in fresh processes, where no thread
/// has used the library yet: every run must end with each of its children
/// having passed.
void expectFreshProcessesPass(const std::vector<std::string>& arguments, int runs)
{
  if (vostrine::testing::whyAChildForkedBesideBusyThreadsCannotStartThreads)
    GTEST_SKIP() << vostrine::testing::whyAChildForkedBesideBusyThreadsCannotStartThreads;
  const vostrine::testing::ProgramRuns outcomes =
      vostrine::testing::runRepeatedly(VOSTRINE_FORK_PROGRAM, arguments, runs, FORK_PROGRAM_LIMIT);
  EXPECT_EQ(outcomes.hung, 0) << "runs that hung, of " << runs;
  EXPECT_EQ(outcomes.failed, 0) << "runs that failed, of " << runs << ":" << outcomes.statuses;
}

TEST(ForkSafetyFreshProcessTest, ChildForkedDuringAThreadsFirstLoopHasAPoolOfItsOwn)
{
  // The fork certainly comes while another thread makes the worker pool.
  expectFreshProcessesPass({"first-loop"}, 3);
}

TEST(ForkSafetyFreshProcessTest, ChildrenForkedAsThreadsStartComputingCompute)
{
  // Loops that have helpers from the first, as on an idle machine: the fork
  // may come while a thread makes the worker pool.
  expectFreshProcessesPass({"compute", std::to_string(FORKS), "4"}, 5);
}

} // namespace
