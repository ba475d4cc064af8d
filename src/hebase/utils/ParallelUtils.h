#ifndef VOSTRINE_HEBASE_UTILS_PARALLELUTILS_H
#define VOSTRINE_HEBASE_UTILS_PARALLELUTILS_H

#include <omp.h>

#include <exception>
#include <mutex>

namespace vostrine {

namespace detail {
// Depth of parallelFor bodies running on this thread, serial runs included.
inline thread_local int parallelLoopDepth = 0;

// Marks the running thread as inside a loop body for its lifetime.
struct ParallelLoopScope
{
  ParallelLoopScope() noexcept { ++parallelLoopDepth; }
  ~ParallelLoopScope() { --parallelLoopDepth; }
  ParallelLoopScope(const ParallelLoopScope&) = delete;
  ParallelLoopScope& operator=(const ParallelLoopScope&) = delete;
};
} // namespace detail

/// True on a thread that runs the body of a parallel loop, whether the loop
/// runs over a team or serially, or that is inside an OpenMP parallel region.
/// Work that depends on it (profiling sections) then behaves the same at every
/// team size.
inline bool inParallelLoop() noexcept
{
  return detail::parallelLoopDepth > 0 || omp_in_parallel();
}

/// Keeps the first exception thrown inside an OpenMP parallel region so that it
/// can be rethrown on the calling thread after the region: no exception may
/// leave a parallel region.
///
///   OmpExceptionCatcher errors;
///   #pragma omp parallel for
///   for (int i = 0; i < n; ++i)
///     errors.run([&] { work(i); });
///   errors.rethrow();
class OmpExceptionCatcher
{
public:
  /// Runs f, keeping its exception (the first of all) instead of letting it out.
  template <typename F>
  void run(const F& f) noexcept
  {
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error)
        error = std::current_exception();
    }
  }

  /// Rethrows the kept exception, if any. Call after the parallel region.
  void rethrow() const
  {
    if (error)
      std::rethrow_exception(error);
  }

private:
  std::mutex mutex;
  std::exception_ptr error;
};

/// Runs body(i) for i in [0, count) over the OpenMP threads in contiguous
/// blocks; the first exception of any iteration is rethrown on the calling
/// thread once the loop is over.
template <typename Index, typename Body>
void parallelFor(Index count, const Body& body)
{
  OmpExceptionCatcher errors;
#pragma omp parallel for schedule(static)
  for (Index i = 0; i < count; ++i)
    errors.run([&] {
      detail::ParallelLoopScope scope;
      body(i);
    });
  errors.rethrow();
}

/// As parallelFor, but on the calling thread alone when parallel is false.
template <typename Index, typename Body>
void parallelFor(Index count, bool parallel, const Body& body)
{
  OmpExceptionCatcher errors;
#pragma omp parallel for schedule(static) if (parallel)
  for (Index i = 0; i < count; ++i)
    errors.run([&] {
      detail::ParallelLoopScope scope;
      body(i);
    });
  errors.rethrow();
}

} // namespace vostrine

#endif
