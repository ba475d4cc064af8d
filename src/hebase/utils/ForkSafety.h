#ifndef VOSTRINE_HEBASE_UTILS_FORKSAFETY_H
#define VOSTRINE_HEBASE_UTILS_FORKSAFETY_H

#include <initializer_list>
#include <mutex>
#include <shared_mutex>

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
/// Every registered lock has a rank, below, listed in the order locks nest.
/// The rules that keep fork() from deadlocking:
/// - A thread that holds ranked locks waits only for a lock of a higher rank
///   than all of them. RankedMutex and ForkSafeMutex check it on every lock():
///   a wrong nesting throws std::logic_error before waiting.
/// - Two locks of one rank are held together only when taken without waiting
///   for one while holding the other: by std::scoped_lock or std::lock (which
///   try_lock the rest, and let go before they wait again), or by fork().
///   try_lock never waits, so it is not checked.
/// - fork() takes the locks rank by rank, the lowest first, and within a rank
///   in the order they were registered; the engine's locks, which the library
///   takes inside any of its own, come after all of them.
/// - A registration's handlers may take several locks of their rank in an
///   order of their own (a tree parent before child, say) when no thread that
///   holds one of them takes any other ranked lock.
/// - A thread that holds a registered lock never registers or unregisters one,
///   and never forks.
enum class ForkLockRank
{
  /// A circuit's group lock, held while recording into a shard.
  circuitGroups,
  /// A circuit's node shards.
  circuitShards,
  /// A circuit's flushed graph.
  circuitGraph,
  /// A tensor repository, which asks for tile mappings while it adds.
  tensorRepository,
  /// The process-wide tile-mapping cache.
  tileMappings,
  /// The process-wide cache of compression plans.
  compressionCache,
  /// A context's operation counters, taken inside other locked work.
  runStats,
  /// The shared search of a rotation mapper.
  rotationSearch,
  /// Trace output to the standard output.
  traceOutput,
  /// The timer's section tree: sections open inside any other locked work.
  timerTree,
};

namespace detail {

/// Counts a lock of rank as held by the calling thread; std::logic_error,
/// counting nothing, unless rank is above every rank the thread holds.
void enterRank(ForkLockRank rank);
/// Counts a lock of rank as held, unchecked (a lock taken without waiting).
void holdRank(ForkLockRank rank) noexcept;
void leaveRank(ForkLockRank rank) noexcept;

} // namespace detail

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
  ForkLockRank rank;
};

/// From now on every fork() applies handlers to target, until
/// unregisterForkLock(target). One target may be registered with several
/// handlers, one per rank of its locks.
void registerForkLock(const ForkLockHandlers& handlers, void* target);

/// Undoes every registerForkLock for target; nothing if it is not registered.
void unregisterForkLock(void* target) noexcept;

/// A lock whose nesting is checked against the ranks of the others the thread
/// holds (see ForkLockRank); fork() takes it through a registration of its
/// owner. Mutex is std::mutex or std::shared_mutex: shared locking is checked
/// as exclusive locking is.
template <typename Mutex>
class RankedMutex
{
public:
  explicit RankedMutex(ForkLockRank rank) : rank(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock()
  {
    detail::enterRank(rank);
    lockCounted([this] { mutex.lock(); });
  }
  bool try_lock()
  {
    if (!mutex.try_lock())
      return false;
    detail::holdRank(rank);
    return true;
  }
  void unlock()
  {
    detail::leaveRank(rank);
    mutex.unlock();
  }

  void lock_shared()
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    detail::enterRank(rank);
    lockCounted([this] { mutex.lock_shared(); });
  }
  void unlock_shared()
    requires requires(Mutex& m) { m.unlock_shared(); }
  {
    detail::leaveRank(rank);
    mutex.unlock_shared();
  }

  ForkLockRank getRank() const { return rank; }

  /// The lock itself, unchecked, for fork() handlers.
  Mutex& raw() { return mutex; }

private:
  Mutex mutex;
  const ForkLockRank rank;

  // Takes the lock whose rank is counted already; a failure uncounts it.
  template <typename Take>
  void lockCounted(const Take& take)
  {
    try {
      take();
    } catch (...) {
      detail::leaveRank(rank);
      throw;
    }
  }
};

/// A ranked mutex registered for fork() while it exists: for state that
/// threads change while they compute (caches, a context's counters).
class ForkSafeMutex : public RankedMutex<std::mutex>
{
public:
  explicit ForkSafeMutex(ForkLockRank rank);
  ~ForkSafeMutex();
};

/// Registers an object's locks for fork() while it lives, one set of handlers
/// per rank: a member declared after the locks it covers.
class ForkLockRegistration
{
public:
  ForkLockRegistration(std::initializer_list<ForkLockHandlers> handlers, void* target);
  ~ForkLockRegistration();
  ForkLockRegistration(const ForkLockRegistration&) = delete;
  ForkLockRegistration& operator=(const ForkLockRegistration&) = delete;

private:
  void* target;
};

} // namespace vostrine

#endif
