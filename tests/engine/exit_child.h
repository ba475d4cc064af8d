#pragma once

#include <unistd.h>
#if defined(_OPENMP)
#include <omp.h>
#endif

namespace engine_test
{
    // Ends a child of fork at once, without exit handlers (after fork they may wait for threads the
    // child does not have). LLVM's OpenMP runtime is let go first: it enters each process that uses it
    // in /dev/shm and leaves the entry of one that ends without exit handlers, which a later process
    // given the same id takes for a runtime already running (it aborts, or faults on an entry left
    // empty).
    [[noreturn]] inline void exit_child(int status)
    {
#ifdef KMP_VERSION_MAJOR
        omp_pause_resource_all(omp_pause_hard);
#endif
        _exit(status);
    }
} // namespace engine_test
