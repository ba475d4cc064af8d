#ifndef VOSTRINE_HEBASE_UTILS_FORKSAFETY_H
#define VOSTRINE_HEBASE_UTILS_FORKSAFETY_H

#include <mutex>

namespace vostrine {

/// Locks of process-wide state (caches, registries) that the child of a fork()
/// finds free, with the state they guard whole: before the process is copied,
/// fork() takes every registered lock, waiting for the threads that hold one,
/// and the parent and the child release them afterwards. (A child has only the
/// thread that forked: a lock held by any other thread would stay held in it
/// for ever.)
///
/// Rules that keep fork() from deadlocking: a thread that holds a registered
/// lock never waits for another one (a registration that covers several locks
/// takes them in its own order), never registers or unregisters one, and never
/// forks.

/// From now on every fork() calls lock(target) before it copies the process,
/// and unlock(target) in the parent and in the child after it, until
/// unregisterForkLock(target).
void registerForkLock(void (*lock)(void*), void (*unlock)(void*), void* target);

/// Undoes registerForkLock for target; nothing if it is not registered.
void unregisterForkLock(void* target) noexcept;

/// A mutex registered for fork() while it exists: for process-wide state that
/// threads change while they compute.
class ForkSafeMutex
{
public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mutex.lock(); }
  bool try_lock() { return mutex.try_lock(); }
  void unlock() { mutex.unlock(); }

private:
  std::mutex mutex;
};

} // namespace vostrine

#endif
