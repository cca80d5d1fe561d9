// The tests' access to the secrets watcher's internals (SecretsWatcher befriends this class).
// Included by test sources only.
#pragma once

#include <string>

#include "internal/pkg/watcher/watcher.h"

namespace qv::watcher {

class SecretsWatcherPeer {
 public:
  using ElectionSettings = k8s::LeaderElectionConfig;

  explicit SecretsWatcherPeer(SecretsWatcher& w) : w_(w) {}

  static errors::Error checkElectionSettings(const ElectionSettings& s) {
    return SecretsWatcher::checkElectionSettings(s);
  }
  void setTiming(const WatcherTiming& t) { w_.setTiming(t); }
  errors::Error runLeaderElection(const ctx::Context& ctx, const ElectionSettings& s) {
    return w_.runLeaderElection(ctx, s);
  }
  errors::Error Run(const ctx::Context& ctx) { return w_.Run(ctx); }
  bool isWatching() { return w_.isWatching(); }

 private:
  SecretsWatcher& w_;
};

}  // namespace qv::watcher
