// ThreadSanitizer build only: interposes the libgomp entry points the project's
// OpenMP code calls and tells ThreadSanitizer how they order memory. libgomp
// starts, joins and synchronises its threads through futexes that
// ThreadSanitizer does not see, so without these edges every parallel region
// shows up as a race between the calling thread and the team.
//
// Covered: parallel regions (GOMP_parallel, used by "parallel" and
// "parallel for" with static schedules), barriers, critical sections and the
// global atomic lock. Constructs started through other entry points (dynamic
// schedules, tasks, sections, ...) get no edges: they show up as reports, they
// are never hidden.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <cstdio>
#include <cstdlib>

namespace
{
template <typename F>
F libgompFunction(const char* name, const char* version)
{
  void* f = dlvsym(RTLD_NEXT, name, version);
  if (f == nullptr) {
    std::fprintf(stderr, "vostrine_tsan_openmp: %s@%s not found\n", name, version);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

int ompLevel()
{
  static const auto level = libgompFunction<int (*)()>("omp_get_level", "OMP_3.0");
  return level();
}

// The synchronisation addresses of one parallel region. On the heap, so that each
// region starts with fresh ones.
struct Region
{
  void (*fn)(void*);
  void* data;
  char fork;
  char join;
  // Barriers alternate between two addresses: a thread can be at most one
  // barrier ahead of another member of its team.
  char barrier[2];
};

// The region the thread runs as a team member, innermost first.
struct Membership
{
  Region* region;
  int level;
  unsigned barriers;
  Membership* outer;
};
thread_local Membership* membership = nullptr;

void runMember(void* arg)
{
  auto* region = static_cast<Region*>(arg);
  __tsan_acquire(&region->fork);
  Membership self{region, ompLevel(), 0, membership};
  membership = &self;
  region->fn(region->data);
  membership = self.outer;
  __tsan_release(&region->join);
}

char criticalSync;
char atomicSync;
} // namespace

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned numThreads, unsigned flags)
{
  static const auto next =
      libgompFunction<void (*)(void (*)(void*), void*, unsigned, unsigned)>("GOMP_parallel", "GOMP_4.0");
  auto* region = new Region{fn, data, 0, 0, {0, 0}};
  __tsan_release(&region->fork);
  next(runMember, region, numThreads, flags);
  __tsan_acquire(&region->join);
  delete region;
}

void GOMP_barrier()
{
  static const auto next = libgompFunction<void (*)()>("GOMP_barrier", "GOMP_1.0");
  Membership* m = membership;
  // A barrier of a team started elsewhere: no edges rather than wrong ones.
  if (m == nullptr || m->level != ompLevel()) {
    next();
    return;
  }
  char* sync = &m->region->barrier[m->barriers++ & 1];
  __tsan_release(sync);
  next();
  __tsan_acquire(sync);
}

void GOMP_critical_start()
{
  static const auto next = libgompFunction<void (*)()>("GOMP_critical_start", "GOMP_1.0");
  next();
  __tsan_acquire(&criticalSync);
}

void GOMP_critical_end()
{
  static const auto next = libgompFunction<void (*)()>("GOMP_critical_end", "GOMP_1.0");
  __tsan_release(&criticalSync);
  next();
}

void GOMP_critical_name_start(void** lock)
{
  static const auto next = libgompFunction<void (*)(void**)>("GOMP_critical_name_start", "GOMP_1.0");
  next(lock);
  __tsan_acquire(lock);
}

void GOMP_critical_name_end(void** lock)
{
  static const auto next = libgompFunction<void (*)(void**)>("GOMP_critical_name_end", "GOMP_1.0");
  __tsan_release(lock);
  next(lock);
}

void GOMP_atomic_start()
{
  static const auto next = libgompFunction<void (*)()>("GOMP_atomic_start", "GOMP_1.0");
  next();
  __tsan_acquire(&atomicSync);
}

void GOMP_atomic_end()
{
  static const auto next = libgompFunction<void (*)()>("GOMP_atomic_end", "GOMP_1.0");
  __tsan_release(&atomicSync);
  next();
}

} // extern "C"
