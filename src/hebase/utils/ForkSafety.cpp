#include "hebase/utils/ForkSafety.h"

#include "hebase/utils/PerProcess.h"

#include "seal/util/bufferpool.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vostrine {

namespace {

constexpr int NUM_RANKS = static_cast<int>(ForkLockRank::timerTree) + 1;

// How many locks of each rank the thread holds: few, and released in any order.
// (The initial-exec TLS model would save a call per lock, but a library loaded
// by a Python module finds no room left for it.)
thread_local std::array<std::uint16_t, NUM_RANKS> heldRanks{};

int highestHeldRank() noexcept
{
  for (int rank = NUM_RANKS - 1; rank >= 0; --rank)
    if (heldRanks[rank] != 0)
      return rank;
  return -1;
}

struct ForkLock
{
  ForkLockHandlers handlers;
  void* target;
};

struct ForkLocks
{
  // Guards entries; a fork holds it from before the first lock to after the
  // last unlock, so that nobody registers in between.
  std::mutex mutex;
  // By rank, then in the order of registration.
  std::vector<ForkLock> entries;
};

// Set once and never destroyed: locks of static objects unregister while the
// process exits, and a fork may still come after that.
ForkLocks* forkLocks = nullptr;

void lockBeforeFork()
{
  forkLocks->mutex.lock();
  for (const ForkLock& entry : forkLocks->entries)
    entry.handlers.lock(entry.target);
}

void unlockInParent()
{
  for (auto entry = forkLocks->entries.rbegin(); entry != forkLocks->entries.rend(); ++entry)
    entry->handlers.unlock(entry->target);
  forkLocks->mutex.unlock();
}

void unlockInChild()
{
  for (auto entry = forkLocks->entries.rbegin(); entry != forkLocks->entries.rend(); ++entry)
    (entry->handlers.unlockInChild ? entry->handlers.unlockInChild : entry->handlers.unlock)(
        entry->target);
  forkLocks->mutex.unlock();
}

void advanceForkGeneration() noexcept
{
  detail::forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

void registerAtFork(void (*prepare)(), void (*parent)(), void (*child)())
{
  if (const int error = pthread_atfork(prepare, parent, child))
    throw std::system_error(error, std::generic_category(), "pthread_atfork");
}

// The library's fork handlers, in one place since their order matters: fork()
// runs the handlers before the copy last registered first, and those after it
// first registered first.
void registerForkHandlers()
{
  // A child counts itself first: whatever the other handlers reach is then
  // its own.
  registerAtFork(nullptr, nullptr, advanceForkGeneration);
  // The engine's pool is taken inside any of our locks, so fork() takes it
  // after them: its handler, registered before theirs, runs after them.
  seal::util::BufferPool::Global();
  forkLocks = new ForkLocks;
#ifndef __SANITIZE_THREAD__
  registerAtFork(lockBeforeFork, unlockInParent, unlockInChild);
#endif
}

// call_once runs on pthread_once, which a fork in the middle of it does not
// leave blocked in the child; a function-local static would.
std::once_flag forkHandlersRegistered;

void ensureForkHandlers() { std::call_once(forkHandlersRegistered, registerForkHandlers); }

ForkLocks& theForkLocks()
{
  ensureForkHandlers();
  return *forkLocks;
}

// The handlers are registered as the library loads, before any other thread
// can reach what they guard: a handler registered while another thread is
// inside fork() does not run in that fork's child, which would keep what the
// handler was to make fresh or free.
[[maybe_unused]] const bool forkHandlersAtLoad = (ensureForkHandlers(), true);

void addHandlers(ForkLocks& locks, const ForkLockHandlers& handlers, void* target)
{
  const auto after = std::upper_bound(
      locks.entries.begin(), locks.entries.end(), handlers.rank,
      [](ForkLockRank rank, const ForkLock& entry) { return rank < entry.handlers.rank; });
  locks.entries.insert(after, {handlers, target});
}

} // namespace

namespace detail {

constinit std::atomic<std::uint64_t> forkGeneration{0};

std::uint64_t forkGenerationWithHandlers()
{
  ensureForkHandlers();
  return forkGeneration.load(std::memory_order_relaxed);
}

void enterRank(ForkLockRank rank)
{
  const int highest = highestHeldRank();
  if (static_cast<int>(rank) <= highest)
    throw std::logic_error("A lock of rank " + std::to_string(static_cast<int>(rank)) +
                           " is taken while the thread holds one of rank " +
                           std::to_string(highest) +
                           ": fork() could deadlock (see ForkLockRank)");
  ++heldRanks[static_cast<int>(rank)];
}

void holdRank(ForkLockRank rank) noexcept { ++heldRanks[static_cast<int>(rank)]; }

void leaveRank(ForkLockRank rank) noexcept { --heldRanks[static_cast<int>(rank)]; }

} // namespace detail

void registerForkLock(const ForkLockHandlers& handlers, void* target)
{
  ForkLocks& locks = theForkLocks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  addHandlers(locks, handlers, target);
}

void unregisterForkLock(void* target) noexcept
{
  if (forkLocks == nullptr)
    return;
  std::lock_guard<std::mutex> guard(forkLocks->mutex);
  std::erase_if(forkLocks->entries, [&](const ForkLock& entry) { return entry.target == target; });
}

ForkSafeMutex::ForkSafeMutex(ForkLockRank rank) : RankedMutex<std::mutex>(rank)
{
  ForkLockHandlers handlers;
  handlers.lock = [](void* self) { static_cast<ForkSafeMutex*>(self)->raw().lock(); };
  handlers.unlock = [](void* self) { static_cast<ForkSafeMutex*>(self)->raw().unlock(); };
  handlers.rank = rank;
  registerForkLock(handlers, this);
}

ForkSafeMutex::~ForkSafeMutex() { unregisterForkLock(this); }

ForkLockRegistration::ForkLockRegistration(std::initializer_list<ForkLockHandlers> handlers,
                                           void* target)
    : target(target)
{
  ForkLocks& locks = theForkLocks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  for (const ForkLockHandlers& each : handlers)
    addHandlers(locks, each, target);
}

ForkLockRegistration::~ForkLockRegistration() { unregisterForkLock(target); }

} // namespace vostrine
