// The one way to hold the watcher's distributed mutex for a scope: released on every way out,
// after the scope's returned error is formed and its last record written.
#pragma once

#include "internal/pkg/watcher/watcher.h"

namespace qv::watcher {

class MutexScope {
 public:
  // For the integration operations: waits for the lock; when it cannot be taken the operation
  // goes on, and the release at the end releases nothing.
  static MutexScope Wait(SecretsWatcher& w) {
    w.LockMutex();
    return MutexScope(w, true);
  }
  // For the event handlers, which fail closed: held() is false when the lock could not be taken
  // (within the lock back-off), and the handler then does no work.
  static MutexScope Try(SecretsWatcher& w) { return MutexScope(w, w.tryLockMutex()); }

  ~MutexScope() {
    if (held_) w_.UnlockMutex();
  }
  bool held() const { return held_; }
  MutexScope(const MutexScope&) = delete;
  MutexScope& operator=(const MutexScope&) = delete;

 private:
  MutexScope(SecretsWatcher& w, bool held) : w_(w), held_(held) {}
  SecretsWatcher& w_;
  const bool held_;
};

}  // namespace qv::watcher
