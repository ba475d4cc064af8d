#ifndef VOSTRINE_HEBASE_UTILS_FORKSAFETY_H
#define VOSTRINE_HEBASE_UTILS_FORKSAFETY_H

#include <mutex>

namespace vostrine {

/// Locks of shared state (caches, registries, counters) that the child of a
/// fork() finds free, with the state they guard whole: before the process is
/// copied, fork() takes every registered lock, waiting for the threads that
/// hold one, and the parent and the child release them afterwards. (A child
/// has only the thread that forked: a lock held by any other thread would stay
/// held in it for ever.)
///
/// Under ThreadSanitizer fork() takes none of them: its lock-order checker
/// fails once a thread holds 64 locks, and its builds cannot run threads in the
/// child of a multi-threaded fork anyway.
///
/// fork() takes every `outer` lock before any `inner` one. Inner locks
/// (counters, the timer's tree, trace output) may be taken while outer ones
/// (an object's or a cache's state) are held.
///
/// Rules that keep fork() from deadlocking: a thread that holds a registered
/// lock never waits for another one of the same order, nor for an outer one
/// while it holds an inner one (a registration that covers several locks
/// takes them in the order the code nests them); it never registers or
/// unregisters one, and never forks.
enum class ForkLockOrder
{
  outer,
  inner
};

/// What fork() does with the locks of one registered target.
struct ForkLockHandlers
{
  /// Before the process is copied.
  void (*lock)(void* target);
  /// Afterwards, in the parent, and in the child unless unlockInChild is set.
  void (*unlock)(void* target);
  /// Afterwards, in the child. A reader-writer lock needs it: readers that
  /// waited for it in the parent stay counted in the copy, so the child makes
  /// the lock anew instead of unlocking it.
  void (*unlockInChild)(void* target) = nullptr;
  ForkLockOrder order = ForkLockOrder::outer;
};

/// From now on every fork() applies handlers to target, until
/// unregisterForkLock(target).
void registerForkLock(const ForkLockHandlers& handlers, void* target);

/// Undoes registerForkLock for target; nothing if it is not registered.
void unregisterForkLock(void* target) noexcept;

/// A mutex registered for fork() while it exists: for state that threads
/// change while they compute (caches, a context's counters).
class ForkSafeMutex
{
public:
  explicit ForkSafeMutex(ForkLockOrder order = ForkLockOrder::outer);
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mutex.lock(); }
  bool try_lock() { return mutex.try_lock(); }
  void unlock() { mutex.unlock(); }

private:
  std::mutex mutex;
};

/// Registers an object's locks for fork() while it lives: a member declared
/// after the locks it covers.
class ForkLockRegistration
{
public:
  ForkLockRegistration(const ForkLockHandlers& handlers, void* target);
  ~ForkLockRegistration();
  ForkLockRegistration(const ForkLockRegistration&) = delete;
  ForkLockRegistration& operator=(const ForkLockRegistration&) = delete;

private:
  void* target;
};

} // namespace vostrine

#endif
