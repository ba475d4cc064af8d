#include "hebase/utils/ForkSafety.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace vostrine {

namespace {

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
  std::vector<ForkLock> entries;
};

// Set once and never destroyed: locks of static objects unregister while the
// process exits, and a fork may still come after that.
ForkLocks* forkLocks = nullptr;

void lockBeforeFork()
{
  forkLocks->mutex.lock();
  for (ForkLockOrder order : {ForkLockOrder::outer, ForkLockOrder::inner})
    for (const ForkLock& entry : forkLocks->entries)
      if (entry.handlers.order == order)
        entry.handlers.lock(entry.target);
}

void unlockInParent()
{
  for (const ForkLock& entry : forkLocks->entries)
    entry.handlers.unlock(entry.target);
  forkLocks->mutex.unlock();
}

void unlockInChild()
{
  for (const ForkLock& entry : forkLocks->entries)
    (entry.handlers.unlockInChild ? entry.handlers.unlockInChild : entry.handlers.unlock)(entry.target);
  forkLocks->mutex.unlock();
}

// call_once runs on pthread_once, which a fork in the middle of it does not
// leave blocked in the child; a function-local static would.
ForkLocks& theForkLocks()
{
  static std::once_flag made;
  std::call_once(made, [] {
    forkLocks = new ForkLocks;
#ifndef __SANITIZE_THREAD__
    if (const int error = pthread_atfork(lockBeforeFork, unlockInParent, unlockInChild))
      throw std::system_error(error, std::generic_category(), "pthread_atfork");
#endif
  });
  return *forkLocks;
}

} // namespace

void registerForkLock(const ForkLockHandlers& handlers, void* target)
{
  ForkLocks& locks = theForkLocks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  locks.entries.push_back({handlers, target});
}

void unregisterForkLock(void* target) noexcept
{
  if (forkLocks == nullptr)
    return;
  std::lock_guard<std::mutex> guard(forkLocks->mutex);
  std::erase_if(forkLocks->entries, [&](const ForkLock& entry) { return entry.target == target; });
}

ForkSafeMutex::ForkSafeMutex(ForkLockOrder order)
{
  ForkLockHandlers handlers;
  handlers.lock = [](void* self) { static_cast<ForkSafeMutex*>(self)->mutex.lock(); };
  handlers.unlock = [](void* self) { static_cast<ForkSafeMutex*>(self)->mutex.unlock(); };
  handlers.order = order;
  registerForkLock(handlers, this);
}

ForkSafeMutex::~ForkSafeMutex() { unregisterForkLock(this); }

ForkLockRegistration::ForkLockRegistration(const ForkLockHandlers& handlers, void* target)
    : target(target)
{
  registerForkLock(handlers, target);
}

ForkLockRegistration::~ForkLockRegistration() { unregisterForkLock(target); }

} // namespace vostrine
