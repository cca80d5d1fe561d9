// The Lease election and the leader's watch loop: the informers run while the flag key exists.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <thread>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/mutex_scope.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/backoff/backoff.h"
#include "pkg/k8s/client.h"
#include "pkg/k8s/leaderelection.h"
#include "pkg/sync/mutex.h"

namespace qv::watcher {

const errors::Error& SecretsWatcher::errFailedCacheSyncInformer() {
  static const errors::Error e = errors::New("failed to sync informer cache");
  return e;
}

const errors::Error& SecretsWatcher::errFailedCacheSyncHandler() {
  static const errors::Error e = errors::New("failed to sync handler cache");
  return e;
}

namespace {

errors::Result<std::string> hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errors::FromErrno("gethostname", errno);
  std::string name(buf);
  if (name.empty()) return errors::New("the host name is empty");
  return name;
}

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return std::to_string(double(d.count()) / 1000.0);
}

}  // namespace

// ---- election ---------------------------------------------------------------------------------

errors::Error SecretsWatcher::checkElectionSettings(const k8s::LeaderElectionConfig& s) {
  const std::string prefix = "kubernetes.leader_election.";
  std::vector<std::string> faults;
  if (s.LockName.empty()) faults.push_back("\"" + prefix + "lock_name\" must not be empty");
  if (s.LockNamespace.empty()) faults.push_back("\"" + prefix + "lock_namespace\" must not be empty");
  if (s.RetryPeriod.count() <= 0) {
    faults.push_back("\"" + prefix + "retry_period\" (" + seconds(s.RetryPeriod) + ") must be greater than 0");
  }
  if (double(s.RenewDeadline.count()) <= 1.2 * double(s.RetryPeriod.count())) {
    faults.push_back("\"" + prefix + "renew_deadline\" (" + seconds(s.RenewDeadline) + ") must be greater than 1.2 x \"" +
                     prefix + "retry_period\" (" + seconds(s.RetryPeriod) + ")");
  }
  if (s.LeaseDuration <= s.RenewDeadline) {
    faults.push_back("\"" + prefix + "lease_duration\" (" + seconds(s.LeaseDuration) + ") must be greater than \"" +
                     prefix + "renew_deadline\" (" + seconds(s.RenewDeadline) + ")");
  }
  if (faults.empty()) return {};
  std::string text = "invalid leader election configuration: ";
  for (size_t i = 0; i < faults.size(); i++) text += (i ? "; " : "") + faults[i];
  return errors::New(text);
}

errors::Error SecretsWatcher::StartWatcherWithLeaderElection(const ctx::Context& ctx) {
  auto host = hostname();
  if (!host.ok()) return errors::Wrap("failed to get hostname", host.error());

  k8s::LeaderElectionConfig s = opts_.LeaderElection;
  s.Identity = *host;
  // These values have no defaults: refuse to run rather than stand with an election that cannot work.
  if (auto err = checkElectionSettings(s)) return err;
  return runLeaderElection(ctx, s);
}

errors::Error SecretsWatcher::runLeaderElection(const ctx::Context& ctx, const k8s::LeaderElectionConfig& s) {
  const std::string identity = s.Identity;
  // A replica whose leadership is lost stands again: otherwise, after as many losses as there are
  // replicas (a frozen leader, an API server outage past the renew deadline), nobody would lead.
  // Terms never overlap: an elector's Run returns only after its leading thread, and with it the
  // watch loop and its informers, has ended.
  for (bool first = true;; first = false) {
    if (ctx.Done()) return {};
    if (!first) {
      log.Info("stand for leader election again", log::String("identity", identity));
    }
    // One term: the leader ends it itself only if its watch loop fails for good.
    auto [termCtx, endTerm] = ctx::Context::WithCancel(ctx);
    k8s::LeaderElectionConfig cfg = s;
    cfg.ReleaseOnCancel = true;
    cfg.Log = log;  // failing Lease requests are reported, not silent
    cfg.Callbacks.OnStartedLeading = [this, identity, endTerm = endTerm](const ctx::Context& leaderCtx) {
      log.Info("start leading...", log::String("identity", identity));
      setLeading(true);
      if (auto err = Run(leaderCtx)) {
        log.Error("failed to run secret watcher", err);
        endTerm();  // gives the Lease up; the replica stands again below
      }
      setLeading(false);
    };
    cfg.Callbacks.OnStoppedLeading = [this, identity] { log.Info("leader lost", log::String("identity", identity)); };
    cfg.Callbacks.OnNewLeader = [this, identity](const std::string& holder) {
      if (holder == identity) {
        log.Info("got the leader lock", log::String("identity", holder));
        return;
      }
      log.Info("elected leader", "identity", holder);
    };

    auto elector = k8s::LeaderElector::New(k8s, std::move(cfg));
    if (!elector.ok()) return errors::Wrap("failed to create leader election", elector.error());
    (*elector)->Run(termCtx);
    endTerm();
    // A short pause, so that a replica that keeps losing does not hammer the API server.
    if (ctx.WaitFor(std::chrono::duration_cast<ctx::Clock::duration>(s.RetryPeriod))) return {};
  }
}

// ---- watch loop -------------------------------------------------------------------------------

errors::Error SecretsWatcher::Run(const ctx::Context& ctx) {
  // The notifier lives no longer than this loop: ending its context ends the etcd watch and any
  // send that nobody takes any more.
  auto [notifierCtx, endNotifier] = ctx::Context::WithCancel(ctx);
  channel::Channel<bool> notifyCh;
  std::jthread notifier([this, c = notifierCtx, &notifyCh] { watchAndNotifyKeyStatus(c, notifyCh); });

  // A start that failed is tried again after a back-off, unless a newer flag state comes first.
  backoff::Backoff retryStart(timing_.StartRetryInitial, timing_.StartRetryMax);
  bool retryPending = false;
  for (;;) {
    std::optional<bool> status;
    if (retryPending) {
      auto [waitCtx, endWait] = ctx::Context::WithTimeout(
          ctx, std::chrono::duration_cast<ctx::Clock::duration>(retryStart.Next()));
      status = notifyCh.Recv(waitCtx);
      endWait();
      if (!status) {
        if (ctx.Done() || notifyCh.Closed()) break;
        status = true;  // the back-off ran out: try again
      }
    } else {
      status = notifyCh.Recv(ctx);
      if (!status) break;
    }
    retryPending = false;
    if (!*status) {
      stopWatching();
      continue;
    }
    if (auto err = startWatching(ctx)) {
      // Leadership or the process ended while the caches were filling: not a failure.
      if (ctx.Done()) break;
      stopWatching();  // what was started goes, before the failure is told
      log.Error("failed to run secret watcher", errors::Wrap("failed to start watching", err));
      retryPending = true;
      continue;
    }
    retryStart.Reset();
  }
  endNotifier();
  notifier.join();
  stopWatching();
  return {};
}

void SecretsWatcher::watchAndNotifyKeyStatus(const ctx::Context& ctx, channel::Channel<bool>& notifyCh) {
  struct CloseOnExit {
    channel::Channel<bool>& ch;
    ~CloseOnExit() { ch.Close(); }
  } closer{notifyCh};

  // The flag key is followed for as long as this replica leads: a failed check, a watch that
  // etcd ended (a restart, a compaction past the watched revision) or a broken connection is
  // followed by a new read of the key and a watch from that read's revision.
  backoff::Backoff retry(timing_.FlagRetryInitial, timing_.FlagRetryMax);
  for (;;) {
    const auto began = ctx::Clock::now();
    errors::Error cause;
    auto state = resourceLocker->IsKeyExistsAtRevision(SecretsWatcherEnabledKey);
    if (!state.ok()) {
      if (ctx.Done()) return;
      log.Error("failed to check if key exists", state.error());
      cause = state.error();
    } else {
      if (!notifyCh.Send(ctx, state->exists)) return;
      // From the revision the check read: a change in between is not lost.
      cause = resourceLocker->WatchKeyExistsAfter(ctx, SecretsWatcherEnabledKey, state->revision, notifyCh);
      if (ctx.Done()) return;
      if (!cause) {
        static const errors::Error ended = errors::New("the flag key watch ended");
        cause = ended;
      }
    }
    if (ctx::Clock::now() - began >= timing_.HealthyAfter) retry.Reset();
    const auto wait = retry.Next();
    log.Warn("flag key watch interrupted, reading the key again", cause, "retryIn",
             std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    flagWatchRestarts_.fetch_add(1);
    if (metrics_) metrics_->IncFlagWatchRestarts();
    if (ctx.WaitFor(std::chrono::duration_cast<ctx::Clock::duration>(wait))) return;
  }
}

errors::Error SecretsWatcher::startWatching(const ctx::Context& leaderCtx) {
  {
    sync::MutexLock l(doneMu);
    if (done) {
      // Every create writes the flag key again; the running informers already see everything.
      log.Debug("informers are already running, keep them");
      return {};
    }
  }
  log.Info("start watching for new namespaces");
  // What was handled under an earlier term or flag state may have changed unseen since.
  handledSecrets_.Clear();
  handledServiceAccounts_.Clear();

  // Bound to the leader context as well, so that nothing outlives leadership.
  auto [stopCtx, fire] = ctx::Context::WithCancel(leaderCtx);
  auto stop = std::make_shared<StopSignal>(StopSignal{stopCtx, fire});
  k8s::InformerFactory* factory = nullptr;
  {
    k8s::InformerScope scope;
    if (paths_.nameSelectors) {
      // The handlers act on these names only: the caches and queues hold one object per namespace.
      scope.secretName = kubernetes::kAuthSecretName;
      scope.serviceAccountName = kubernetes::kDefaultServiceAccount;
    }
    scope.coalesceResync = paths_.coalesceResync;
    auto made = k8s->NewInformerFactory(opts_.ResyncPeriod, scope);
    factory = made.get();
    sync::MutexLock l(doneMu);
    done = stop;
    handlerCtx_ = stop->ctx;
    informers = std::move(made);
  }
  if (factory == nullptr) return errors::New("no informer factory");

  auto& namespaces = factory->Namespaces();
  auto& secrets = factory->Secrets();
  auto& serviceAccounts = factory->ServiceAccounts();

  auto nsReg = namespaces.AddEventHandler({
      .OnAdd = [this](const k8s::Namespace& o) { handlerAddNewNamespace(o); },
      .OnDelete = [this](const k8s::DeletedObject<k8s::Namespace>& o) { handlerNamespaceDelete(o); },
  });
  if (!nsReg.ok()) return errors::Wrap("failed to register namespaces handler", nsReg.error());
  auto secretReg = secrets.AddEventHandler({
      .OnAdd = [this](const k8s::Secret& o) { handlerSecretAdd(o); },
      .OnUpdate = [this](const k8s::Secret& o, const k8s::Secret& n) { handlerUpdateSecret(o, n); },
      .OnDelete = [this](const k8s::DeletedObject<k8s::Secret>& o) { handlerSecretDelete(o); },
  });
  if (!secretReg.ok()) return errors::Wrap("failed to register secrets handler", secretReg.error());
  auto saReg = serviceAccounts.AddEventHandler({
      .OnUpdate = [this](const k8s::ServiceAccount& o, const k8s::ServiceAccount& n) { handlerSAUpdate(o, n); },
      .OnDelete = [this](const k8s::DeletedObject<k8s::ServiceAccount>& o) { handlerSADelete(o); },
  });
  if (!saReg.ok()) return errors::Wrap("failed to register SA handler", saReg.error());
  {
    sync::MutexLock l(doneMu);
    registrations = {*nsReg, *secretReg, *saReg};
  }

  factory->Start(stop->ctx);

  if (!namespaces.WaitForCacheSync(stop->ctx) || !secrets.WaitForCacheSync(stop->ctx) ||
      !serviceAccounts.WaitForCacheSync(stop->ctx)) {
    return errFailedCacheSyncInformer();
  }
  for (const auto& reg : {*nsReg, *secretReg, *saReg}) {
    if (!reg->WaitForSync(stop->ctx)) return errFailedCacheSyncHandler();
  }
  const auto walkBegan = std::chrono::steady_clock::now();
  if (auto err = paths_.cacheWalk ? setSecretVersionsFromCache(*factory) : setSecretVersionsAllNamespaces()) {
    return errors::Wrap("failed to set secret versions for all namespaces", err);
  }
  if (metrics_) {
    metrics_->ObserveStartupWalk(std::chrono::duration<double>(std::chrono::steady_clock::now() - walkBegan).count());
    metrics_->SetWatching(true);
  }

  // A pass now, for what changed while nobody watched, then one every resync period, for what
  // the handlers could not do (the lock was unavailable, a deletion's repair failed).
  const auto period = timing_.ReconcilePeriod.count() > 0
                          ? std::chrono::duration_cast<ctx::Clock::duration>(timing_.ReconcilePeriod)
                          : std::chrono::duration_cast<ctx::Clock::duration>(opts_.ResyncPeriod);
  sync::MutexLock l(doneMu);
  reconciler = std::jthread([this, stop, factory, period] {
    // The first pass repairs what it finds: no notification will report a gap that came before.
    std::set<std::string> seen;
    reconcileNamespaces(stop->ctx, *factory, &seen, /*onlySeen=*/false);
    // The queue-length gauges are refreshed more often than the passes run.
    const auto step = std::min<ctx::Clock::duration>(period, std::chrono::seconds(5));
    auto next = ctx::Clock::now() + period;
    for (;;) {
      publishQueueLengths();
      if (stop->ctx.WaitFor(std::min<ctx::Clock::duration>(step, next - ctx::Clock::now()))) break;
      if (ctx::Clock::now() < next) continue;
      reconcileNamespaces(stop->ctx, *factory, &seen);
      next = ctx::Clock::now() + period;
    }
  });
  return {};
}

size_t SecretsWatcher::PendingNotifications() {
  sync::MutexLock l(doneMu);
  size_t n = 0;
  for (const auto& r : registrations) n += r->Pending();
  return n;
}

void SecretsWatcher::publishQueueLengths() {
  if (!metrics_) return;
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> regs;
  {
    sync::MutexLock l(doneMu);
    regs = registrations;
  }
  static constexpr const char* kHandlers[] = {"namespace", "secret", "serviceaccount"};
  for (size_t i = 0; i < regs.size() && i < 3; ++i) metrics_->SetQueueLength(kHandlers[i], double(regs[i]->Pending()));
}

void SecretsWatcher::stopWatching() {
  std::shared_ptr<StopSignal> stop;
  std::unique_ptr<k8s::InformerFactory> running;
  std::jthread passes;
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> regs;
  {
    sync::MutexLock l(doneMu);
    stop = std::move(done);
    running = std::move(informers);
    passes = std::move(reconciler);
    regs = std::move(registrations);
    registrations.clear();
    done.reset();
  }
  if (!stop) return;
  log.Info("stop watching for new namespaces");
  {
    // Whatever a later term finds is judged afresh.
    sync::MutexLock l(deletedAccountsMu_);
    deletedAccounts_.clear();
  }
  if (metrics_) {
    metrics_->SetWatching(false);
    for (const char* h : {"namespace", "secret", "serviceaccount"}) metrics_->SetQueueLength(h, 0);
  }
  stop->fire();
  if (passes.joinable()) passes.join();  // it reads the caches: before they go
  running.reset();  // joins the informers and their delivery, so no handler runs past this point
}

bool SecretsWatcher::isWatching() {
  sync::MutexLock l(doneMu);
  return done != nullptr;
}

errors::Error SecretsWatcher::setSecretVersionsAllNamespaces() {
  const ctx::Context c = ctx::Context::Background();
  // An operation or a repair may write a secret and record its version while this walk runs;
  // the walk's older reading must not overwrite that record, so records written after this
  // revision are kept.
  auto since = resourceLocker->CurrentRevision();
  if (!since.ok()) return since.error();
  auto namespaces = k8s->ListNamespaces(c);
  if (!namespaces.ok()) return errors::Wrap("failed to get namespaces", namespaces.error());
  // A copy edited while nobody watched must be restored, not recorded as the daemon's own write.
  // Without the "default" copy there is nothing to compare with (nor to restore from).
  auto reference = k8s->GetSecret(c, kubernetes::kDefaultNamespace, kubernetes::kAuthSecretName);
  for (const k8s::Namespace& ns : *namespaces) {
    const std::string& name = ns.metadata.name;
    auto secret = k8s->GetSecret(c, name, kubernetes::kAuthSecretName);
    if (!secret.ok()) {
      if (k8s::IsNotFound(secret.error())) continue;
      return errors::Wrap("failed to get auth secret from namespace " + name, secret.error());
    }
    if (reference.ok() && name != kubernetes::kDefaultNamespace && ns.phase != "Terminating" &&
        secret->data != reference->data) {
      restoreEditedCopy(*secret);
      continue;
    }
    log.Debug("set secret version to skip", "namespace", name, "secret", secret->metadata.name, "uid",
              secret->metadata.uid);
    if (auto err = SetResourceVersionToSkipUnlessNewer(secret->metadata.uid, secret->metadata.resourceVersion,
                                                       *since)) {
      return err;
    }
  }
  return {};
}

errors::Error SecretsWatcher::setSecretVersionsFromCache(k8s::InformerFactory& factory) {
  const ctx::Context c = ctx::Context::Background();
  // As in the walk by reads: records written after this revision are newer knowledge and kept.
  auto since = resourceLocker->CurrentRevision();
  if (!since.ok()) return since.error();

  // Known before any memo entry is set, so that the add notification of the same copy from the
  // initial listing clears nothing.
  if (auto ref = factory.Secrets().Get(std::string(kubernetes::kDefaultNamespace) + "/" + kubernetes::kAuthSecretName)) {
    (void)noteDefaultCopy(ref->metadata.uid);
  }
  std::vector<std::shared_ptr<const k8s::Secret>> copies;
  std::vector<std::string> uids;
  for (const auto& ns : factory.Namespaces().List()) {
    auto copy = factory.Secrets().Get(ns->metadata.name + "/" + kubernetes::kAuthSecretName);
    if (!copy || copy->metadata.uid.empty()) continue;
    copies.push_back(copy);
    uids.push_back(copy->metadata.uid);
  }
  auto records = resourceLocker->GetResourceVersions(uids);
  if (!records.ok()) return records.error();
  if (records->size() != copies.size()) return errors::New("failed to get resource versions: short answer");

  // Only a copy whose record does not hold its version is read: its data decide between a
  // restore and a record. The "default" copy is read once, when first needed.
  std::optional<errors::Result<k8s::Secret>> reference;
  std::vector<std::pair<std::string, std::string>> toRecord;
  for (size_t i = 0; i < copies.size(); ++i) {
    const k8s::ObjectMeta& m = copies[i]->metadata;
    const coordination::ResourceLocker::RecordedVersion& rec = (*records)[i];
    if (rec.found && rec.version == m.resourceVersion) {
      log.Debug("set secret version to skip", "namespace", m.namespace_, "secret", m.name, "uid", m.uid);
      handledSecrets_.Set(m.uid, m.resourceVersion);
      continue;
    }
    if (rec.found && *since > 0 && rec.modRevision > *since) {
      log.Debug("kept a newer resource version to skip", "uid", m.uid);
      continue;
    }
    auto secret = k8s->GetSecret(c, m.namespace_, kubernetes::kAuthSecretName);
    if (!secret.ok()) {
      if (k8s::IsNotFound(secret.error())) continue;
      return errors::Wrap("failed to get auth secret from namespace " + m.namespace_, secret.error());
    }
    if (!reference) reference = k8s->GetSecret(c, kubernetes::kDefaultNamespace, kubernetes::kAuthSecretName);
    auto ns = factory.Namespaces().Get(m.namespace_);
    const bool terminating = ns && ns->phase == "Terminating";
    if (reference->ok() && m.namespace_ != kubernetes::kDefaultNamespace && !terminating &&
        secret->data != (*reference)->data) {
      restoreEditedCopy(*secret);
      continue;
    }
    log.Debug("set secret version to skip", "namespace", m.namespace_, "secret", secret->metadata.name, "uid",
              secret->metadata.uid);
    toRecord.emplace_back(secret->metadata.uid, secret->metadata.resourceVersion);
  }
  auto written = resourceLocker->SetResourceVersionsUnlessNewer(toRecord, *since);
  if (!written.ok()) return written.error();
  for (size_t i = 0; i < toRecord.size() && i < written->size(); ++i) {
    if ((*written)[i]) handledSecrets_.Set(toRecord[i].first, toRecord[i].second);
  }
  // A `default` service account that holds the reference has nothing to do at its version.
  for (const auto& sa : factory.ServiceAccounts().List()) {
    if (sa->metadata.name == kubernetes::kDefaultServiceAccount && kubernetes::HasAuthSecretReference(*sa)) {
      handledServiceAccounts_.Set(sa->metadata.uid, sa->metadata.resourceVersion);
    }
  }
  return {};
}

void SecretsWatcher::restoreEditedCopy(const k8s::Secret& secret) {
  log.Info("copy differs from the default namespace's copy", "namespace", secret.metadata.namespace_);
  // Under the lock, as the update handler would; without it the next resync tries again, since
  // no version is recorded for this copy.
  auto lock = MutexScope::Try(*this);
  if (!lock.held()) return;
  if (auto err = processSecretUpdate(secret)) {
    log.Error("failed to process secret update", "name", secret.metadata.name, err);
  }
}

}  // namespace qv::watcher
