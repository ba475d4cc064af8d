#include "hebase/utils/parallel/OmpRuntime.h"

#include <omp.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace vostrine::detail {

namespace {

#ifdef KMP_VERSION_MAJOR
constinit std::atomic<bool> runtimeClosed{false};
constinit std::atomic<int> queriesUnderWay{0};

// query() while the runtime is open, else the answer of a thread outside any
// team. Sequentially consistent: a query either sees the runtime closed or is
// counted before closeRuntime() reads the count.
template <typename Query, typename Answer>
Answer askRuntime(Query query, Answer outsideAnyTeam) noexcept
{
  queriesUnderWay.fetch_add(1);
  const Answer answer = runtimeClosed.load() ? outsideAnyTeam : query();
  queriesUnderWay.fetch_sub(1);
  return answer;
}

// An exit handler: every exit handler runs before the runtime's destructor.
void closeRuntime() noexcept
{
  runtimeClosed.store(true);
  while (queriesUnderWay.load() != 0)
    std::this_thread::yield();
}

// The child of a fork has only the thread that forked, which was in no query.
void forgetQueriesInChild() noexcept
{
  queriesUnderWay.store(0);
}

// The runtime initialises itself at its first query, and registers its fork
// handlers then: a child forked while another thread makes that query keeps
// the runtime's lock held, and waits for it at its own first query. Asked
// here first, as the library loads, before the program's threads can fork.
[[maybe_unused]] const bool closesAtExit = [] {
  omp_in_parallel();
  std::atexit(closeRuntime);
  pthread_atfork(nullptr, nullptr, forgetQueriesInChild);
  return true;
}();
#else
// GCC's runtime outlives the exit handlers: it is asked directly, at no cost
// to the queries on hot paths (a timer's boundaries).
template <typename Query, typename Answer>
Answer askRuntime(Query query, Answer) noexcept
{
  return query();
}
#endif

} // namespace

int ompMaxThreads() noexcept
{
  return askRuntime([] { return omp_get_max_threads(); }, 1);
}

int ompNumThreads() noexcept
{
  return askRuntime([] { return omp_get_num_threads(); }, 1);
}

bool ompInParallel() noexcept
{
  return askRuntime([] { return omp_in_parallel() != 0; }, false);
}

int ompNumProcs() noexcept
{
  return askRuntime([] { return omp_get_num_procs(); }, 1);
}

} // namespace vostrine::detail
