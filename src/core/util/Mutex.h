#pragma once

#include <mutex>

#include "core/util/ThreadSafety.h"

namespace velmora::util {

// std::mutex as clang's thread-safety analysis sees it (libstdc++'s own is not annotated): members
// marked GUARDED_BY(a Mutex) may only be touched with it held, and clang checks that they are.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~LockGuard() RELEASE() { mutex_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& mutex_;
};

// Holds a Mutex for its scope, can let it go and take it again, and is what condition variables
// wait with: `changed.wait(lock.native(), predicate)`. A predicate that reads guarded members is
// annotated REQUIRES(the mutex): it runs with the lock held.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Lets go of a lock held by a UniqueLock for its scope and takes it back at the end: for a
// function that is handed the caller's lock and drops it around slow work.
//   void slow(UniqueLock& lock) REQUIRES(mutex_) { ...; { Unlocked unlocked(lock, mutex_); write(); } ... }
class SCOPED_CAPABILITY Unlocked {
public:
    Unlocked(UniqueLock& lock, [[maybe_unused]] Mutex& mutex) RELEASE(mutex) : lock_(lock) { lock_.native().unlock(); }
    ~Unlocked() RELEASE() { lock_.native().lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    UniqueLock& lock_;
};

}  // namespace velmora::util
