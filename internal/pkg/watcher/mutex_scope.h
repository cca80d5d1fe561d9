// The one way to hold the watcher's distributed mutex for a scope: released on every way out,
// after the scope's returned error is formed and its last record written.
#pragma once

#include "internal/pkg/watcher/watcher.h"

namespace qv::watcher {

class MutexScope {
 public:
  // For the integration operations: waits for the lock within `c`; err() tells why it could not be
  // taken, and the operation must then write nothing.
  static MutexScope Wait(SecretsWatcher& w, const ctx::Context& c) {
    auto err = w.LockMutex(c);
    return MutexScope(w, !err, err);
  }
  ~MutexScope() {
    if (held_) w_.UnlockMutex();
  }
  bool held() const { return held_; }
  const errors::Error& err() const { return err_; }
  MutexScope(const MutexScope&) = delete;
  MutexScope& operator=(const MutexScope&) = delete;

 private:
  MutexScope(SecretsWatcher& w, bool held, errors::Error err = {}) : w_(w), held_(held), err_(std::move(err)) {}
  SecretsWatcher& w_;
  const bool held_;
  errors::Error err_;
};

}  // namespace qv::watcher
