// Mutexes the compiler can reason about: std::mutex and std::shared_mutex carry no thread-safety
// annotations, so fields they guard could not be checked. These wrap them one to one (no extra
// state, same blocking behaviour) and add the annotations from thread_annotations.h.
//
// Thread rules: a Mutex is shared by the threads it serialises; a MutexLock, ReaderLock or
// WriterLock belongs to the thread that made it and is never passed to another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/sync/thread_annotations.h"

namespace qv::sync {

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QV_ACQUIRE() { mu_.lock(); }
  void Unlock() QV_RELEASE() { mu_.unlock(); }
  bool TryLock() QV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // BasicLockable spelling, so std::condition_variable_any can wait on a Mutex directly.
  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, like std::unique_lock: it may be unlocked and
// locked again in between, and condition variables wait through it.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QV_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() QV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() QV_RELEASE() { lock_.unlock(); }
  void Lock() QV_ACQUIRE() { lock_.lock(); }

  // Condition-variable waits. The predicate runs with the mutex held; a lambda that reads guarded
  // fields says so with QV_REQUIRES(mu). The predicate is called inside the standard library,
  // which the analysis does not look into, so these need no exemption.
  template <typename Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv.wait_for(lock_, d, std::move(pred));
  }
  template <typename Rep, typename Period>
  std::cv_status WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Dur>& t, Pred pred) {
    return cv.wait_until(lock_, t, std::move(pred));
  }
  template <typename Clock, typename Dur>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Dur>& t) {
    return cv.wait_until(lock_, t);
  }

  // The underlying lock, for std::condition_variable_any waits (with a stop token, say).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Many readers or one writer.
class QV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() QV_ACQUIRE() { mu_.lock(); }
  void Unlock() QV_RELEASE() { mu_.unlock(); }
  void ReaderLock() QV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() QV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its lifetime.
class QV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderLock() QV_RELEASE() { mu_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its lifetime.
class QV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() QV_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace qv::sync
