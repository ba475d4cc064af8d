#ifndef VOSTRINE_HEBASE_UTILS_PERPROCESS_H
#define VOSTRINE_HEBASE_UTILS_PERPROCESS_H

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace vostrine::detail {

/// The process's one T, made on first use, and made anew on first use in the
/// child of a fork: for objects that threads change without a lock that fork()
/// could take (the worker pool, whose workers the child does not have; the
/// free-cores meter, which a thread may have been sampling). The child leaves
/// the parent's copy as it found it, maybe half changed by a thread it does
/// not have: never used nor destroyed, but reachable for leak checkers. Unlike
/// seal::util::ForkSafeStatic, which keeps its object across fork.
template <typename T>
class PerProcess
{
public:
  PerProcess() = delete;

  /// The object, made now if this process has none yet.
  static T& get()
  {
    if (Made* made = current.load(std::memory_order_acquire))
      return made->object;
    std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, &forgetInChild); });
    auto* fresh = new Made;
    Made* expected = nullptr;
    if (current.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
      return fresh->object;
    delete fresh; // another thread made it first
    return expected->object;
  }

  /// The object, or null when this process has none yet.
  static T* find() noexcept
  {
    Made* made = current.load(std::memory_order_acquire);
    return made ? &made->object : nullptr;
  }

private:
  struct Made
  {
    T object;
    Made* abandonedBefore = nullptr;
  };

  static void forgetInChild() noexcept
  {
    if (Made* old = current.exchange(nullptr)) {
      old->abandonedBefore = abandoned;
      abandoned = old;
    }
  }

  static inline constinit std::atomic<Made*> current{nullptr};
  static inline constinit Made* abandoned = nullptr;
  static inline constinit std::once_flag forkHandler;
};

} // namespace vostrine::detail

#endif
