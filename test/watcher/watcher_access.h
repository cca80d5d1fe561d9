// What tests and benches see of a secrets watcher beyond the product's one entry point: its
// informers started and stopped without the election, and what it is doing now.
#pragma once

#include "internal/pkg/watcher/watcher.h"

namespace qv::testsupport {

class WatcherAccess {
 public:
  // As when the flag key appears (or goes) under a leader bound to `leaderCtx`.
  static errors::Error StartWatching(watcher::SecretsWatcher& w, const ctx::Context& leaderCtx) {
    return w.startWatching(leaderCtx);
  }
  static void StopWatching(watcher::SecretsWatcher& w) { w.stopWatching(); }

  // Namespaces waiting for the running watcher or being brought to their wanted state now, and
  // notifications not yet delivered to its handlers (0 when it does not run).
  static size_t Pending(watcher::SecretsWatcher& w) {
    sync::MutexLock l(w.doneMu_);
    if (!w.running_) return 0;
    watcher::InformerSet& set = *w.running_;
    size_t n = set.queue_.Pending();
    sync::MutexLock r(set.mu_);
    for (const auto& reg : set.registrations_) n += reg->Pending();
    return n;
  }
  // The informers run (the replica leads and the flag key exists).
  static bool IsWatching(watcher::SecretsWatcher& w) {
    sync::MutexLock l(w.doneMu_);
    return w.running_ != nullptr;
  }
  static bool IsLeading(const watcher::SecretsWatcher& w) { return w.leading_.load(); }
};

}  // namespace qv::testsupport
