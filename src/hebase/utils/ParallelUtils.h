#ifndef VOSTRINE_HEBASE_UTILS_PARALLELUTILS_H
#define VOSTRINE_HEBASE_UTILS_PARALLELUTILS_H

#include <exception>
#include <mutex>

namespace vostrine {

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
    errors.run([&] { body(i); });
  errors.rethrow();
}

/// As parallelFor, but on the calling thread alone when parallel is false.
template <typename Index, typename Body>
void parallelFor(Index count, bool parallel, const Body& body)
{
  OmpExceptionCatcher errors;
#pragma omp parallel for schedule(static) if (parallel)
  for (Index i = 0; i < count; ++i)
    errors.run([&] { body(i); });
  errors.rethrow();
}

} // namespace vostrine

#endif
