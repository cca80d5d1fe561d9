// One run of the informers, from the flag key's appearance under a leader to its deletion or the
// end of the term: the caches, the handlers that queue namespace names, the work queue and the one
// worker that hands them to the reconciler.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/pkg/coordination/resource_locker.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/watcher/caches.h"
#include "internal/pkg/watcher/namespace_notes.h"
#include "internal/pkg/watcher/options.h"
#include "internal/pkg/watcher/reconciler.h"
#include "internal/pkg/watcher/work_queue.h"
#include "pkg/clock/clock.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/informer.h"
#include "pkg/log/log.h"
#include "pkg/sync/mutex.h"

namespace qv::k8s {
class Client;
}
namespace qv::testsupport {
class WatcherAccess;
}

namespace qv::watcher {

// Thread rules: Start and Stop run on the election's leading thread; the handlers run on the
// informers' delivery threads and only queue names; the worker reconciles; a metrics scrape counts
// the namespace gauges from the caches (registered once they are synced, cleared by Stop).
class InformerSet {
 public:
  // Informers that watch what the options' scope needs, not started yet. `opts` outlives the set;
  // `metrics` may be null.
  static errors::Result<std::unique_ptr<InformerSet>> New(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                                           std::shared_ptr<coordination::ResourceLocker> resourceLocker,
                                                           const WatcherOptions& opts,
                                                           std::shared_ptr<metrics::Metrics> metrics,
                                                           std::shared_ptr<clock::Clock> clock);
  ~InformerSet();
  InformerSet(const InformerSet&) = delete;
  InformerSet& operator=(const InformerSet&) = delete;

  // Starts the informers bound to `leaderCtx`, waits for their caches and queues every namespace
  // they show wanting. Errors: "failed to sync informer cache", "failed to sync handler cache", a
  // handler that could not be registered.
  errors::Error Start(const ctx::Context& leaderCtx);
  // Stops the worker and the informers and waits until their handlers have returned.
  void Stop();

 private:
  friend class testsupport::WatcherAccess;  // what is pending

  InformerSet(log::Logger log, std::shared_ptr<k8s::Client> k8s,
              std::shared_ptr<coordination::ResourceLocker> resourceLocker, const WatcherOptions& opts,
              std::shared_ptr<metrics::Metrics> metrics, std::shared_ptr<clock::Clock> clock,
              std::unique_ptr<k8s::InformerFactory> factory);

  // Registered before the informers start, so a failure is a broken informer.
  errors::Result<std::shared_ptr<k8s::HandlerRegistration>> registerNamespaceHandler();
  errors::Result<std::shared_ptr<k8s::HandlerRegistration>> registerSecretHandler();
  errors::Result<std::shared_ptr<k8s::HandlerRegistration>> registerAccountHandler();
  // An account other than `default`: notes whether it lacks the reference, and queues its namespace.
  void onOtherAccount(const k8s::ServiceAccount& sa, bool added, bool resync);
  void onAccountDeleted(const k8s::DeletedObject<k8s::ServiceAccount>& o);
  // Why a change of a `default` account queues its namespace.
  Reasons accountReason(const k8s::ServiceAccount& sa, bool added) const;
  // Queues `ns` when the caches show it wanting.
  void queueIfWanting(const std::string& ns, Reasons why);
  void queueAllWanting();
  // Deletes the record of a deleted object; a failure is logged.
  void dropRecord(const std::string& uid);
  // Takes batches from the queue until it is shut down.
  void runWorker();
  Caches caches() { return Caches{informers_, opts_.Scope, notes_}; }

  const log::Logger log_;
  const std::shared_ptr<coordination::ResourceLocker> resourceLocker_;
  const WatcherOptions& opts_;
  const std::shared_ptr<metrics::Metrics> metrics_;  // may be null
  const std::shared_ptr<clock::Clock> clock_;
  ctx::Context stop_;
  ctx::CancelFunc fire_;
  NamespaceNotes notes_;
  WorkQueue queue_;
  // The synced caches were walked once; until then the handlers queue nothing.
  std::atomic<bool> cachesListed_{false};
  sync::Mutex mu_;
  // The handlers' registrations, for what they have yet to deliver.
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> registrations_ QV_GUARDED_BY(mu_);
  std::unique_ptr<Reconciler> reconciler_;
  std::jthread worker_;
  // Destroying the factory joins the informers' threads. Declared last: destroyed first, while
  // everything the handlers use still exists. The handlers reach it through `informers_`, which
  // stays good while Stop destroys it.
  std::unique_ptr<k8s::InformerFactory> factory_;
  k8s::InformerFactory& informers_;
};

}  // namespace qv::watcher
