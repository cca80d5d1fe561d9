// The secrets watcher: the replica that holds the Lease runs the informers while the flag key
// exists, and brings every namespace to its wanted state in holds of the distributed mutex.
//
// Where things are: the election and the flag key's watch loop here (leading.cpp); one run of the
// informers, their handlers and the work queue's worker in informer_set.h; the repairs, their
// writes under the hold and their records in reconciler.h; what is wanting in wanted.h.
#pragma once

#include <atomic>
#include <memory>

#include "internal/pkg/watcher/informer_set.h"
#include "pkg/channel/channel.h"
#include "pkg/k8s/leaderelection.h"

namespace qv::watcher {

// The flag key: while it exists the integration exists and the watcher runs.
using coordination::SecretsWatcherEnabledKey;

// Thread rules: the election's leading thread runs Run, startWatching and stopWatching, and with
// them the informers' Start and Stop. None of them runs with doneMu_ held (stopWatching takes the
// running set out under doneMu_ and stops it after releasing it). The integration operations share
// the ResourceLocker with the watcher, and write under the same mutex.
class SecretsWatcher {
 public:
  // `metrics` may be null.
  SecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s, std::shared_ptr<coordination::ResourceLocker> resourceLocker,
                 WatcherOptions opts, std::shared_ptr<metrics::Metrics> metrics = nullptr);

  // Stands in the Lease election (settings and identity from the options) until `ctx` ends; the
  // leader runs the watch loop, and a leader whose watch loop fails gives the Lease up and stands
  // again. Errors, before any request: "failed to get hostname: ...", or settings the election
  // refuses, naming the configuration keys.
  errors::Error StartWatcherWithLeaderElection(const ctx::Context& ctx);

 private:
  friend class testsupport::WatcherAccess;  // tests and benches start it without the election

  // Refuses settings the election cannot run with, naming the configuration keys.
  static errors::Error checkElectionSettings(const k8s::LeaderElectionConfig& s);
  // Runs terms of `s` (lock, identity, durations) until `ctx` ends; the callbacks are the watcher's.
  errors::Error runLeaderElection(const ctx::Context& ctx, const k8s::LeaderElectionConfig& s);
  void setLeading(bool v) {
    leading_.store(v);
    if (metrics_) metrics_->SetLeading(v);
  }

  // The leader's watch loop: the informers run while the flag key exists. Returns when the flag
  // key's watch ends (no error) or the informers could not be started.
  errors::Error Run(const ctx::Context& ctx);
  // Sends the flag key's present state, then each later change; closes `notifyCh` when it ends.
  void watchAndNotifyKeyStatus(const ctx::Context& ctx, channel::Channel<bool>& notifyCh);

  // Starts a set of informers bound to `leaderCtx` (a running set is left alone) and waits for
  // their caches.
  errors::Error startWatching(const ctx::Context& leaderCtx);
  // Stops the running set and waits until its handlers have returned.
  void stopWatching();

  const log::Logger log_;
  const std::shared_ptr<k8s::Client> k8s_;
  const std::shared_ptr<coordination::ResourceLocker> resourceLocker_;
  const WatcherOptions opts_;
  const std::shared_ptr<clock::Clock> clock_;
  const std::shared_ptr<metrics::Metrics> metrics_;  // may be null
  std::atomic<bool> leading_{false};
  sync::Mutex doneMu_;
  std::unique_ptr<InformerSet> running_ QV_GUARDED_BY(doneMu_);  // absent while the informers do not run
};

// The watcher of the process.
std::shared_ptr<SecretsWatcher> NewAuthSecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                                      std::shared_ptr<coordination::ResourceLocker> locker, WatcherOptions opts = {},
                                                      std::shared_ptr<metrics::Metrics> metrics = nullptr);

}  // namespace qv::watcher
