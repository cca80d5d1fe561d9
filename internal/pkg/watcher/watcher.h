// The secrets watcher: the replica that holds the Lease runs the informers while the flag key
// exists, and brings every namespace to its wanted state in holds of the distributed mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/config/config.h"
#include "internal/pkg/coordination/mutex_scope.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/coordination/resource_locker.h"
#include "internal/pkg/scope/scope.h"
#include "internal/pkg/watcher/wanted.h"
#include "internal/pkg/watcher/work_queue.h"
#include "pkg/backoff/backoff.h"
#include "pkg/channel/channel.h"
#include "pkg/clock/clock.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/informer.h"
#include "pkg/k8s/leaderelection.h"
#include "pkg/log/log.h"
#include "pkg/sync/mutex.h"

namespace qv::k8s {
class Client;
}
namespace qv::testsupport {
class WatcherAccess;
}

namespace qv::watcher {

// The flag key: while it exists the integration exists and the watcher runs.
using coordination::SecretsWatcherEnabledKey;

// Stops one set of informers: they run until `ctx` is cancelled by Fire().
struct StopSignal {
  ctx::Context ctx;
  ctx::CancelFunc fire;
  static std::shared_ptr<StopSignal> New() {
    auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
    return std::make_shared<StopSignal>(StopSignal{c, cancel});
  }
};

// Waits of the watcher's retry loops.
struct WatcherTiming {
  // The flag key's read-and-watch, after a failed check or an ended watch.
  std::chrono::milliseconds FlagRetryInitial{500};
  std::chrono::milliseconds FlagRetryMax{30000};
  // A watch that ran this long was healthy: the next failure starts the back-off afresh.
  std::chrono::milliseconds HealthyAfter{60000};
  // startWatching after a failure.
  std::chrono::milliseconds StartRetryInitial{500};
  std::chrono::milliseconds StartRetryMax{30000};
  // After a failed lock the work queue hands nothing out until this back-off ran out. Short: a
  // lock attempt itself waits up to the request timeout, and one in progress when a dead holder's
  // key expires gets the lock at once.
  std::chrono::milliseconds LockRetryInitial{500};
  std::chrono::milliseconds LockRetryMax{5000};
  // A namespace whose repair failed on an API error is tried again after this back-off, capped
  // at the resync period.
  std::chrono::milliseconds NameRetryInitial{500};
  // A namespace repaired the same way DampAfter times within DampWindow (something keeps changing
  // it back) waits before each next repair, DampInitial doubling up to the resync period; it is
  // forgotten after a resync period without a repair.
  size_t DampAfter = 3;
  std::chrono::milliseconds DampWindow{10000};
  std::chrono::milliseconds DampInitial{1000};
};

// What a repair answers: it decides the records the repair writes.
enum class RecordKind : uint8_t { kNewNamespace, kSecretDelete, kSecretUpdate, kAccountUpdate, kAccountDelete };

// The watcher's settings, from the configuration's "kubernetes" section.
struct WatcherOptions {
  // event_handler.resync_period: the informers' resync period.
  std::chrono::seconds ResyncPeriod{config::kDefaultResyncPeriodSec};
  // etcd.request_timeout: how long the watcher's own work waits for the mutex.
  std::chrono::seconds RequestTimeout{config::kDefaultEtcdRequestTimeoutSec};
  // kubernetes.write_timeout and kubernetes.write_settle_time: the repairs' writes under the hold.
  coordination::WriteLimits Writes;
  // leader_election: the lock's name and namespace and the three durations. These have no
  // defaults: empty values are refused when the election starts. An empty identity is the host
  // name; the callbacks, the clock and the release on cancel are the watcher's own.
  k8s::LeaderElectionConfig LeaderElection;
  WatcherTiming Timing;
  // The namespaces and accounts the watcher keeps (dorvo_integration.namespaces, .service_accounts):
  // its informers watch what this needs, and nothing out of it is written.
  scope::Scope Scope;
  // The time of the retry waits, the election and the work queue; empty: the system's.
  std::shared_ptr<clock::Clock> Clock;
};

// Thread rules: the election's leading thread runs Run, startWatching and stopWatching; the
// informer handlers run on their delivery threads and only queue names; the one worker brings
// them to their wanted state; a metrics scrape counts the namespace gauges from the caches (tally,
// registered while the informers run and cleared before they go). None of them runs with doneMu_
// held (stopWatching takes what runs out under doneMu_ and joins it after releasing it). The
// integration operations share the ResourceLocker with the watcher, and write under the same mutex.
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

  // Starts the three informers under a new `done_` bound to `leaderCtx` (a running set is left
  // alone), waits for their caches and records the versions of the existing auth secrets.
  errors::Error startWatching(const ctx::Context& leaderCtx);
  // Stops every running informer and waits until their handlers have returned.
  void stopWatching();

  // "secrets watcher is disabled": the flag key is gone, so a repair writes nothing.
  static const errors::Error& errIntegrationAbsent();
  // Before each write of the watcher, under the lock: the hold is still good and the flag key exists.
  errors::Error beforeWrite(const ctx::Context& c);

  const log::Logger log_;
  const std::shared_ptr<k8s::Client> k8s_;
  const std::shared_ptr<coordination::ResourceLocker> resourceLocker_;
  sync::Mutex doneMu_;
  std::shared_ptr<StopSignal> done_ QV_GUARDED_BY(doneMu_);  // absent while the informers do not run
  const WatcherOptions opts_;
  const std::shared_ptr<clock::Clock> clock_;

  // The flag key was seen under the watcher's current hold; reset at each lock.
  std::atomic<bool> flagSeenInHold_{false};
  // The running set's caches are synced and walked once; until then the handlers queue nothing.
  std::atomic<bool> cachesListed_{false};

  const std::shared_ptr<metrics::Metrics> metrics_;  // may be null
  // Deleted `default` service accounts by namespace: their pull secrets, labels and annotations
  // go onto the namespace's next `default` account.
  sync::Mutex deletedAccountsMu_;
  std::map<std::string, k8s::ServiceAccount> deletedAccounts_ QV_GUARDED_BY(deletedAccountsMu_);
  // Namespaces added while watching and not yet provisioned (their account may come later), and
  // whether their first record was written.
  std::map<std::string, bool> newNamespaces_ QV_GUARDED_BY(deletedAccountsMu_);
  // By namespace, the accounts other than `default` in the account scope that do not list the
  // secret, as the account informer last showed them: empty on a provisioned cluster.
  std::map<std::string, std::set<std::string>> withoutReference_ QV_GUARDED_BY(deletedAccountsMu_);
  std::atomic<bool> leading_{false};
  void setLeading(bool v) {
    leading_.store(v);
    if (metrics_) metrics_->SetLeading(v);
  }

  // ==== leader election and watch loop (leading.cpp) ===========================================
  // "failed to sync informer cache", "failed to sync handler cache"
  static const errors::Error& errFailedCacheSyncInformer();
  static const errors::Error& errFailedCacheSyncHandler();
  // Refuses settings the election cannot run with, naming the configuration keys.
  static errors::Error checkElectionSettings(const k8s::LeaderElectionConfig& s);

  // Runs terms of `s` (lock, identity, durations) until `ctx` ends; the callbacks are the watcher's.
  errors::Error runLeaderElection(const ctx::Context& ctx, const k8s::LeaderElectionConfig& s);

  // The leader's watch loop: the informers run while the flag key exists. Returns when the flag
  // key's watch ends (no error) or the informers could not be started.
  errors::Error Run(const ctx::Context& ctx);
  // Sends the flag key's present state, then each later change; closes `notifyCh` when it ends.
  void watchAndNotifyKeyStatus(const ctx::Context& ctx, channel::Channel<bool>& notifyCh);

  // ==== the controller (controller.cpp) ========================================================
  // The informers' handlers only queue namespace names; one worker brings each to its wanted
  // state, in holds of the mutex.
  // The registrations, or the first failure (a broken informer: the caller reports it).
  errors::Result<std::vector<std::shared_ptr<k8s::HandlerRegistration>>> registerHandlers(k8s::InformerFactory& factory,
                                                                                           WorkQueue& queue);
  // Queues `ns` when the caches show it wanting.
  void queueIfWanting(k8s::InformerFactory& factory, WorkQueue& queue, const std::string& ns, Reasons why);
  // Why a change of a `default` account queues its namespace.
  Reasons accountReason(const k8s::ServiceAccount& sa, bool added);
  // Notes whether an account other than `default` lacks the reference (`gone`: it was deleted);
  // false when the account is out of the account scope.
  bool noteAccount(const k8s::ServiceAccount& sa, bool gone);
  // The informers' view of what the scope needs: one account name by field selector, or every
  // account reduced to what the wanted state reads.
  k8s::InformerScope informerScope() const;
  // The namespace gauges from the caches (no request).
  metrics::NamespaceTally tally(k8s::InformerFactory& factory);
  // The accounts other than `default` of `ns` in the account scope that lack the reference, read
  // from the API under the hold.
  errors::Result<std::vector<k8s::ServiceAccount>> accountsWithoutReference(const ctx::Context& c, const std::string& ns);
  void queueAllWanting(k8s::InformerFactory& factory, WorkQueue& queue);
  // What the caches show of `ns`: no request.
  Observed observeInCaches(k8s::InformerFactory& factory, const std::string& ns);
  // Takes batches from `queue` until it is shut down.
  void runWorker(const ctx::Context& stop, k8s::InformerFactory& factory, WorkQueue& queue);
  // One hold of the mutex over `names`; each name ends done, retried or back in the queue.
  void processBatch(const ctx::Context& stop, k8s::InformerFactory& factory, WorkQueue& queue,
                    const std::vector<std::string>& names);
  // Brings `ns` to its wanted state from consistent reads, under the hold; `source` is the
  // "default" copy as read in this hold. `why` chooses the records; `kind` is left at the kind of
  // the repair under way (for the record of a failure), `done` receives the repairs written.
  errors::Error syncNamespace(coordination::MutexScope& locked, const ctx::Context& c, const std::string& ns,
                              const k8s::Secret& source, Reasons why, bool othersWanting, RecordKind* kind,
                              std::vector<Repair>* done);
  // Writes a deleted `default` service account's pull secrets (the reference among them), labels
  // and annotations onto the one that exists now, conditional on its version, and records it.
  errors::Error writeBackDeletedAccount(coordination::MutexScope& locked, const ctx::Context& c, const log::Logger& nsLog,
                                        const k8s::ServiceAccount& current, const k8s::ServiceAccount& deleted);
  // Deletes the record of a deleted object; a failure is logged.
  void dropRecord(const std::string& uid);

  // The running informers, started under `done_`; destroying the factory joins their threads.
  // Declared last: destroyed first, while everything the handlers use still exists.
  std::unique_ptr<k8s::InformerFactory> informers_ QV_GUARDED_BY(doneMu_);
  // The running informers' queue and its worker; the worker is joined before the informers go.
  std::shared_ptr<WorkQueue> queue_ QV_GUARDED_BY(doneMu_);
  std::jthread worker_ QV_GUARDED_BY(doneMu_);
  // The handlers' registrations with the running informers, for what they have yet to deliver.
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> registrations_ QV_GUARDED_BY(doneMu_);
};

// The watcher of the process.
std::shared_ptr<SecretsWatcher> NewAuthSecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                                      std::shared_ptr<coordination::ResourceLocker> locker, WatcherOptions opts = {},
                                                      std::shared_ptr<metrics::Metrics> metrics = nullptr);

}  // namespace qv::watcher
