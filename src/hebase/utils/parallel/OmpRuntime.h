#ifndef VOSTRINE_HEBASE_UTILS_PARALLEL_OMPRUNTIME_H
#define VOSTRINE_HEBASE_UTILS_PARALLEL_OMPRUNTIME_H

namespace vostrine::detail {

/// OpenMP's queries (omp_get_max_threads, omp_get_num_threads, omp_in_parallel,
/// omp_get_num_procs) as the library asks them. LLVM's runtime (libomp, which
/// clang links) shuts itself down after the process's exit handlers and aborts
/// the process when a thread that still runs queries it afterwards; GCC's does
/// not, and is asked directly. Under LLVM's, from the process's exit on these
/// answer as a single thread outside any team, and exit waits for the queries
/// under way, so threads that still run the library's work never reach a
/// runtime that is gone.
int ompMaxThreads() noexcept;
int ompNumThreads() noexcept;
bool ompInParallel() noexcept;
int ompNumProcs() noexcept;

} // namespace vostrine::detail

#endif
