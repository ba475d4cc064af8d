#ifndef VOSTRINE_HEBASE_UTILS_PERPROCESS_H
#define VOSTRINE_HEBASE_UTILS_PERPROCESS_H

#include <atomic>
#include <cstdint>

namespace vostrine::detail {

/// How many forks lie between this process and the first of its line that
/// loaded the library: a child counts one more than its parent. A child
/// handler that the library registers as it loads advances it (ForkSafety.cpp),
/// so every child of a fork counts, whenever it was forked.
extern std::atomic<std::uint64_t> forkGeneration;

/// forkGeneration, read once the library's fork handlers are in place: they
/// are from the moment the library has loaded, and registered now if it is
/// still loading.
std::uint64_t forkGenerationWithHandlers();

/// The process's one T, made on first use, and made anew on first use in the
/// child of a fork: for objects that threads change without a lock that fork()
/// could take (the worker pool, whose workers the child does not have; the
/// free-cores meter, which a thread may have been sampling). An object belongs
/// to the fork generation it was made in, so that a child forked at any moment,
/// even while another thread makes the first one, never uses its parent's.
/// The child leaves the parent's copy as it found it, maybe half changed by a
/// thread it does not have: never used nor destroyed, but reachable for leak
/// checkers. Unlike seal::util::ForkSafeStatic, which keeps its object across
/// fork.
template <typename T>
class PerProcess
{
public:
  PerProcess() = delete;

  /// The object, made now if this process has none yet.
  static T& get()
  {
    Made* made = current.load(std::memory_order_acquire);
    if (madeInThisProcess(made)) [[likely]]
      return made->object;
    return makeAnew(made);
  }

  /// The object, or null when this process has none yet.
  static T* find() noexcept
  {
    Made* made = current.load(std::memory_order_acquire);
    return madeInThisProcess(made) ? &made->object : nullptr;
  }

private:
  struct Made
  {
    explicit Made(std::uint64_t generation) : generation(generation) {}

    // First: a lookup reads it, and often the object's first members next.
    const std::uint64_t generation;
    T object;
    Made* abandonedBefore = nullptr;
  };

  static bool madeInThisProcess(const Made* made) noexcept
  {
    return made != nullptr && made->generation == forkGeneration.load(std::memory_order_relaxed);
  }

  // Replaces found, null or an ancestor's, unless another thread did first.
  // Out of line: a lookup is then a few instructions.
  [[gnu::noinline]] static T& makeAnew(Made* found)
  {
    auto* fresh = new Made(forkGenerationWithHandlers());
    Made* expected = found;
    if (current.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      if (found != nullptr)
        abandon(found);
      return fresh->object;
    }
    delete fresh; // another thread of this process made it first
    return expected->object;
  }

  // Only the thread that replaced it gets here, once in a process.
  static void abandon(Made* old) noexcept
  {
    old->abandonedBefore = abandoned;
    abandoned = old;
  }

  static inline constinit std::atomic<Made*> current{nullptr};
  static inline constinit Made* abandoned = nullptr;
};

} // namespace vostrine::detail

#endif
