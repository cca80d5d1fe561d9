// The secrets watcher: the one object through which the daemon uses the coordination store.
// Writers of the integration take the distributed lock through it, record the resource
// version of each object they write (so that the watcher skips the notification of the
// daemon's own write), and switch the watcher on and off.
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
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/coordination/resource_locker.h"
#include "internal/pkg/watcher/memo.h"
#include "pkg/backoff/backoff.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/informer.h"
#include "pkg/k8s/leaderelection.h"
#include "pkg/log/log.h"
#include "pkg/sync/mutex.h"

namespace qv::k8s {
class Client;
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

// Waits of the watcher's retry loops; tests shorten them.
struct WatcherTiming {
  // The flag key's read-and-watch, after a failed check or an ended watch.
  std::chrono::milliseconds FlagRetryInitial{500};
  std::chrono::milliseconds FlagRetryMax{30000};
  // A watch that ran this long was healthy: the next failure starts the back-off afresh.
  std::chrono::milliseconds HealthyAfter{60000};
  // startWatching after a failure.
  std::chrono::milliseconds StartRetryInitial{500};
  std::chrono::milliseconds StartRetryMax{30000};
  // After a failed lock the handlers do not wait for the lock again until this back-off ran out.
  // Short: a lock attempt itself waits up to the request timeout, and one in progress when a dead
  // holder's key expires gets the lock at once.
  std::chrono::milliseconds LockRetryInitial{500};
  std::chrono::milliseconds LockRetryMax{5000};
  // Between two reconcile passes; 0: the informers' resync period.
  std::chrono::milliseconds ReconcilePeriod{0};
};

// The paths that keep a large, quiet cluster cheap. Each is on in the daemon; benchmarks turn
// them off to measure the plain paths beside them.
struct ScalePaths {
  // A resync notification of an object at a version already handled returns before the lock.
  bool memo = true;
  // Secrets and service accounts are listed and watched by name ("dorvo-auth", "default").
  bool nameSelectors = true;
  // A resync is one pass per handler, merged while pending, behind the events.
  bool coalesceResync = true;
  // The start-up walk reads the informer caches and reads and writes records in batches.
  bool cacheWalk = true;
};

// The watcher's settings, from the configuration's "kubernetes" section.
struct WatcherOptions {
  // event_handler.skip_older_than: the namespace handler ignores a namespace created longer
  // ago (the informer's initial listing announces every namespace).
  std::chrono::seconds SkipOlderThan{0};
  // event_handler.resync_period: the informers' resync period.
  std::chrono::seconds ResyncPeriod{config::kDefaultResyncPeriodSec};
  // etcd.lock_timeout: how long an operation called without a deadline waits for the mutex.
  std::chrono::seconds LockTimeout{config::kDefaultEtcdLockTimeoutSec};
  // etcd.request_timeout: how long the watcher's own work waits for the mutex.
  std::chrono::seconds RequestTimeout{config::kDefaultEtcdRequestTimeoutSec};
  // leader_election: the lock's name and namespace and the three durations. These have no
  // defaults: empty values are refused when the election starts. The identity (the host name),
  // the callbacks and the release on cancel are the watcher's own.
  k8s::LeaderElectionConfig LeaderElection;
};

// Thread rules: the RPC handlers call LockMutex/UnlockMutex, Enable/Disable and the version
// records from gRPC's threads at once; the election's leading thread runs Run, startWatching and
// stopWatching; the informer handlers run on their delivery threads and the reconcile passes on
// `reconciler`, none of them with doneMu held (stopWatching takes what runs out under doneMu and
// joins it after releasing it). setTiming and setScalePaths only before the election starts.
class SecretsWatcher {
 public:
  // `metrics` may be null.
  SecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s, std::shared_ptr<coordination::ResourceLocker> locker,
                 WatcherOptions opts, std::shared_ptr<metrics::Metrics> metrics = nullptr);

  // Takes the distributed lock for an operation, waiting in line within `c` (its deadline and
  // cancellation; LockTimeout when it has no deadline). On failure the caller must not write.
  errors::Error LockMutex(const ctx::Context& c);
  // Releases the lock taken by this thread's successful LockMutex; does nothing otherwise.
  void UnlockMutex();
  // By the holder, before each write: fails (ErrMutexHoldLost) once the hold may have been lost,
  // so that a replica frozen past its session's lease overwrites nothing.
  errors::Error CheckHold();
  // At a stop, once the watcher has stopped: waits within `c` for the current holder, then
  // revokes the coordination session, so that no key of this replica is left behind.
  errors::Error ReleaseSession(const ctx::Context& c);
  // Drops the record of an object that is gone; a missing record is no error.
  errors::Error DeleteResourceVersionToSkip(const std::string& uid);
  errors::Error Enable();
  errors::Error Disable();
  errors::Error SetResourceVersionToSkip(const std::string& uid, const std::string& resourceVersion);
  // As SetResourceVersionToSkip, but a record written after the store revision `since` is newer
  // knowledge and is kept.
  errors::Error SetResourceVersionToSkipUnlessNewer(const std::string& uid, const std::string& resourceVersion,
                                                    int64_t since);
  // An empty version (and no error) when nothing is recorded for `uid`.
  errors::Result<std::string> GetResourceVersionToSkip(const std::string& uid);

  std::chrono::seconds SkipOlderThan() const { return opts_.SkipOlderThan; }

  // Before the election starts.
  void setScalePaths(const ScalePaths& p) { paths_ = p; }

  // Notifications waiting for the handlers of the running informers (0 when none run).
  size_t PendingNotifications();

  // For health and metrics: what this replica does now, and how often the flag watch restarted.
  bool IsLeading() const { return leading_.load(); }
  uint64_t FlagWatchRestarts() const { return flagWatchRestarts_.load(); }

  // Stands in the Lease election (settings from the options, identity = host name) until `ctx`
  // ends; the leader runs the watch loop, and a leader whose watch loop fails gives the Lease up
  // and stands again. Errors: "failed to get hostname: ...", or settings the election refuses.
  errors::Error StartWatcherWithLeaderElection(const ctx::Context& ctx);

  // Starts the three informers under a new `done` bound to `leaderCtx` (a running set is left
  // alone), waits for their caches and records the versions of the existing auth secrets.
  errors::Error startWatching(const ctx::Context& leaderCtx);
  // Stops every running informer and waits until their handlers have returned.
  void stopWatching();

  // The lock for the watcher's own work, which fails closed: false when the lock could not be
  // taken (logged), and the work must then be left to a later notification or reconcile pass.
  // After a failure, calls within the back-off return false at once instead of waiting.
  bool tryLockMutex();

  // "secrets watcher is disabled": the flag key is gone, so a repair writes nothing.
  static const errors::Error& errIntegrationAbsent();
  // Before each write of the watcher, under the lock: the hold is still good and the flag key exists.
  errors::Error beforeWrite();
  // True (and logged at Debug) for a repair left because the integration was deleted meanwhile.
  bool notAFailure(const errors::Error& err);
  // True when the running informers' caches show the namespace's copy and its `default` service
  // account's reference (after waiting for those caches to fill); false without informers.
  bool provisionedInCaches(const std::string& ns);
  // The context of the handlers' cluster calls: ends with the running informers (the term or the
  // flag), so that no call outlives a stop.
  ctx::Context handlerContext();

 private:
  // The tests' access to the internals below.
  friend class SecretsWatcherPeer;

  // Before the election starts.
  void setTiming(const WatcherTiming& t) {
    timing_ = t;
    lockBackoff_ = std::make_unique<backoff::Backoff>(t.LockRetryInitial, t.LockRetryMax);
  }
  // Sets the queue-length gauges from the running registrations.
  void publishQueueLengths();

  const log::Logger log;
  const std::shared_ptr<k8s::Client> k8s;
  const std::shared_ptr<coordination::ResourceLocker> resourceLocker;
  sync::Mutex doneMu;
  std::shared_ptr<StopSignal> done QV_GUARDED_BY(doneMu);  // absent while the informers do not run
  // The last informers' stop context (cancelled with them), so that a handler still running after
  // the stop sees its calls end; background before the first start.
  ctx::Context handlerCtx_ QV_GUARDED_BY(doneMu);
  const WatcherOptions opts_;

  // The thread whose LockMutex succeeded and that has not unlocked yet; written only by the
  // holder of the lock.
  std::atomic<std::thread::id> holder_{};
  // The flag key was seen under the watcher's current hold; reset at each lock.
  std::atomic<bool> flagSeenInHold_{false};

  WatcherTiming timing_;
  ScalePaths paths_;
  // Versions handled to completion; emptied when watching starts (see handlers.cpp).
  HandledVersions handledSecrets_;
  HandledVersions handledServiceAccounts_;
  const std::shared_ptr<metrics::Metrics> metrics_;  // may be null
  sync::Mutex defaultCopyMu_;
  std::string defaultCopyUID_ QV_GUARDED_BY(defaultCopyMu_);
  // Deleted `default` service accounts whose namespace had none when the deletion was handled:
  // their pull secrets, labels and annotations go back once the account exists again.
  sync::Mutex deletedAccountsMu_;
  std::map<std::string, k8s::ServiceAccount> deletedAccounts_ QV_GUARDED_BY(deletedAccountsMu_);
  std::atomic<bool> leading_{false};
  std::atomic<uint64_t> flagWatchRestarts_{0};
  // Steady-clock nanoseconds before which the handlers do not try the lock again.
  std::atomic<int64_t> lockRetryAt_{0};
  std::unique_ptr<backoff::Backoff> lockBackoff_ = std::make_unique<backoff::Backoff>(timing_.LockRetryInitial, timing_.LockRetryMax);
  void setLeading(bool v) {
    leading_.store(v);
    if (metrics_) metrics_->SetLeading(v);
  }

  // One notification that reached a handler, for the metrics: skipped (nothing written), repaired
  // (a write of the cluster, timed from the notification) or failed.
  class NotificationScope {
   public:
    NotificationScope(SecretsWatcher& w, const char* handler);
    ~NotificationScope();
    void failed() { failed_ = true; }
    NotificationScope(const NotificationScope&) = delete;
    NotificationScope& operator=(const NotificationScope&) = delete;

   private:
    SecretsWatcher& w_;
    const char* handler_;
    std::chrono::steady_clock::time_point start_;
    uint64_t writesBefore_;
    bool failed_ = false;
  };
  // Counts a write of the cluster made by the calling thread's handler.
  static void noteWrite();

  // ==== leader election, watch loop and event handlers (leading.cpp, handlers.cpp) ============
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
  errors::Error setSecretVersionsAllNamespaces();
  // The walk from the synced caches: records read and written in batches; a copy whose record
  // already holds its version costs nothing, any other is read and compared.
  errors::Error setSecretVersionsFromCache(k8s::InformerFactory& factory);
  // Restores a copy whose data differ from the "default" copy's, under the lock.
  void restoreEditedCopy(const k8s::Secret& secret);
  bool isWatching();

  // LockDistributedMutex with its Debug record and its metrics.
  errors::Error lockDistributedMutexTimed(const ctx::Context& c);

  // Walks the informer caches and provisions every Active namespace whose copy of the auth
  // secret or whose `default` service account's reference is missing, each under the lock and
  // only while the flag key exists. Finding nothing to do costs no request. With `seen`, *seen
  // becomes this pass's findings, and with `onlySeen` only the namespaces the previous pass found
  // too (in *seen) are provisioned. Returns the number of namespaces repaired.
  int reconcileNamespaces(const ctx::Context& stop, k8s::InformerFactory& factory,
                          std::set<std::string>* seen = nullptr, bool onlySeen = true);

  // Namespace informer: gives a new namespace the auth secret and the service-account reference.
  void handlerAddNewNamespace(const k8s::Namespace& obj);
  errors::Error processNewNamespace(const k8s::Namespace& ns);
  // Copies the auth secret of the namespace "default" into `toNamespace` unless one is there.
  errors::Error createAuthSecret(const ctx::Context& ctx, const std::string& toNamespace);

  // Secret informer: restores edited and deleted copies of the auth secret.
  void handlerUpdateSecret(const k8s::Secret& oldObj, const k8s::Secret& newObj);
  errors::Error processSecretUpdate(const k8s::Secret& secret);
  void handlerSecretDelete(const k8s::DeletedObject<k8s::Secret>& obj);
  void handlerSecretAdd(const k8s::Secret& obj);
  // Remembers the "default" copy's UID; true when it is another copy than the one known.
  bool noteDefaultCopy(const std::string& uid);
  // Deletes the record of a deleted object; a failure is logged.
  void dropRecord(const std::string& uid);
  // Drops the record of `uid` on every way out of a delete handler, also when nothing else was done.
  struct RecordDropper {
    SecretsWatcher& w;
    const std::string& uid;
    ~RecordDropper() { w.dropRecord(uid); }
  };
  // Namespace informer: forgets what was kept for the deleted namespace.
  void handlerNamespaceDelete(const k8s::DeletedObject<k8s::Namespace>& obj);
  // Writes a deleted `default` service account's pull secrets (the reference among them), labels
  // and annotations onto the one that exists now, conditional on its version, and records it.
  errors::Result<k8s::ServiceAccount> writeBackDeletedAccount(const log::Logger& nsLog, const k8s::ServiceAccount& current,
                                                              const k8s::ServiceAccount& deleted);
  errors::Error processSecretDelete(const k8s::Secret& secret);
  errors::Error addAuthSecretToSA(const ctx::Context& ctx, const std::string& ns);

  // Service-account informer: keeps the reference in every `default` service account.
  void handlerSAUpdate(const k8s::ServiceAccount& oldObj, const k8s::ServiceAccount& newObj);
  errors::Error processServiceAccountUpdate(const k8s::ServiceAccount& sa);
  void handlerSADelete(const k8s::DeletedObject<k8s::ServiceAccount>& obj);
  errors::Error processSADelete(const k8s::ServiceAccount& sa);

  // The running informers, started under `done`; destroying the factory joins their threads.
  // Declared last: destroyed first, while everything the handlers use still exists.
  std::unique_ptr<k8s::InformerFactory> informers QV_GUARDED_BY(doneMu);
  // Runs the reconcile passes of the running informers; joined before they are destroyed.
  std::jthread reconciler QV_GUARDED_BY(doneMu);
  // The handlers' registrations with the running informers, for their queue lengths.
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> registrations QV_GUARDED_BY(doneMu);
  // ==== end of the watch loop block ============================================================
};

// The watcher of the process.
std::shared_ptr<SecretsWatcher> NewAuthSecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                                      std::shared_ptr<coordination::ResourceLocker> locker, WatcherOptions opts = {},
                                                      std::shared_ptr<metrics::Metrics> metrics = nullptr);

}  // namespace qv::watcher
