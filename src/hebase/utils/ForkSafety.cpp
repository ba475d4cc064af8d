#include "hebase/utils/ForkSafety.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace vostrine {

namespace {

struct ForkLock
{
  void (*lock)(void*);
  void (*unlock)(void*);
  void* target;
};

struct ForkLocks
{
  // Guards entries; a fork holds it from before the first lock to after the
  // last unlock, so that nobody registers in between.
  std::mutex mutex;
  std::vector<ForkLock> entries;
};

// Set once and never destroyed: locks of static objects unregister while the
// process exits, and a fork may still come after that.
ForkLocks* forkLocks = nullptr;

void lockBeforeFork()
{
  forkLocks->mutex.lock();
  for (const ForkLock& entry : forkLocks->entries)
    entry.lock(entry.target);
}

void unlockAfterFork()
{
  for (auto it = forkLocks->entries.rbegin(); it != forkLocks->entries.rend(); ++it)
    it->unlock(it->target);
  forkLocks->mutex.unlock();
}

// call_once runs on pthread_once, which a fork in the middle of it does not
// leave blocked in the child; a function-local static would.
ForkLocks& theForkLocks()
{
  static std::once_flag made;
  std::call_once(made, [] {
    forkLocks = new ForkLocks;
    if (const int error = pthread_atfork(lockBeforeFork, unlockAfterFork, unlockAfterFork))
      throw std::system_error(error, std::generic_category(), "pthread_atfork");
  });
  return *forkLocks;
}

} // namespace

void registerForkLock(void (*lock)(void*), void (*unlock)(void*), void* target)
{
  ForkLocks& locks = theForkLocks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  locks.entries.push_back({lock, unlock, target});
}

void unregisterForkLock(void* target) noexcept
{
  if (forkLocks == nullptr)
    return;
  std::lock_guard<std::mutex> guard(forkLocks->mutex);
  std::erase_if(forkLocks->entries, [&](const ForkLock& entry) { return entry.target == target; });
}

ForkSafeMutex::ForkSafeMutex()
{
  registerForkLock([](void* self) { static_cast<ForkSafeMutex*>(self)->mutex.lock(); },
                   [](void* self) { static_cast<ForkSafeMutex*>(self)->mutex.unlock(); },
                   this);
}

ForkSafeMutex::~ForkSafeMutex() { unregisterForkLock(this); }

} // namespace vostrine
