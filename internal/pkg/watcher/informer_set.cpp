#include "internal/pkg/watcher/informer_set.h"

#include <variant>

#include "internal/pkg/kubernetes/authsecret.h"
#include "pkg/k8s/client.h"

namespace qv::watcher {

namespace {

using kubernetes::kAuthSecretName;
using kubernetes::kDefaultNamespace;
using kubernetes::kDefaultServiceAccount;

template <class T>
const T& lastState(const k8s::DeletedObject<T>& obj) {
  if (const auto* seen = std::get_if<T>(&obj)) return *seen;
  return std::get<k8s::DeletedFinalStateUnknown<T>>(obj).obj;
}

// The informers' view of what the scope needs: one account name by field selector, or every
// account reduced to what the wanted state reads.
k8s::InformerScope informerScope(const scope::Scope& sc) {
  k8s::InformerScope s;
  // The handlers act on this name only: the cache holds one secret per namespace.
  s.secretName = kAuthSecretName;
  // Namespaces are judged by name, phase and the scope's labels and annotation only.
  s.trimNamespace = [sc](k8s::Namespace& n) { sc.TrimNamespaceMeta(n.metadata.labels, n.metadata.annotations); };
  s.serviceAccountName = sc.AccountFieldSelectorName();
  if (!s.serviceAccountName.empty()) return s;
  // Every account is listed: of all but `default` (whose deleted state is written back whole) the
  // cache keeps what the wanted state reads.
  s.trimServiceAccount = [](k8s::ServiceAccount& sa) {
    if (sa.metadata.name == kDefaultServiceAccount) return;
    sa.metadata.labels.clear();
    auto optIn = sa.metadata.annotations.find(scope::kPullSecretAnnotation);
    std::map<std::string, std::string> kept;
    if (optIn != sa.metadata.annotations.end()) kept.insert(*optIn);
    sa.metadata.annotations = std::move(kept);
    const bool reference = kubernetes::HasAuthSecretReference(sa);
    sa.imagePullSecrets.clear();
    if (reference) kubernetes::AppendAuthSecretReference(sa);
    sa.original.reset();
  };
  return s;
}

WorkQueue::Options queueOptions(const WatcherOptions& opts, const std::shared_ptr<metrics::Metrics>& metrics,
                                std::shared_ptr<clock::Clock> clock) {
  WorkQueue::Options q;
  q.waits = opts.Timing.Queue;
  q.nameRetryMax = std::max(q.waits.nameRetryInitial,
                            std::chrono::duration_cast<std::chrono::milliseconds>(opts.ResyncPeriod));
  q.clock = std::move(clock);
  q.dampMax = q.nameRetryMax;
  q.dampForget = q.nameRetryMax;
  if (metrics) q.onSlowed = [m = metrics](size_t n) { m->SetSlowedNamespaces(double(n)); };
  return q;
}

}  // namespace

errors::Result<std::unique_ptr<InformerSet>> InformerSet::New(
    log::Logger log, std::shared_ptr<k8s::Client> k8s, std::shared_ptr<coordination::ResourceLocker> resourceLocker,
    const WatcherOptions& opts, std::shared_ptr<metrics::Metrics> metrics, std::shared_ptr<clock::Clock> clock) {
  auto factory = k8s->NewInformerFactory(opts.ResyncPeriod, informerScope(opts.Scope));
  if (!factory) return errors::New("no informer factory");
  return std::unique_ptr<InformerSet>(new InformerSet(std::move(log), std::move(k8s), std::move(resourceLocker), opts,
                                                      std::move(metrics), std::move(clock), std::move(factory)));
}

InformerSet::InformerSet(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                         std::shared_ptr<coordination::ResourceLocker> resourceLocker, const WatcherOptions& opts,
                         std::shared_ptr<metrics::Metrics> metrics, std::shared_ptr<clock::Clock> clock,
                         std::unique_ptr<k8s::InformerFactory> factory)
    : log_(std::move(log)),
      resourceLocker_(std::move(resourceLocker)),
      opts_(opts),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)),
      queue_(queueOptions(opts, metrics_, clock_)),
      factory_(std::move(factory)),
      informers_(*factory_) {
  reconciler_ = std::make_unique<Reconciler>(log_, std::move(k8s), resourceLocker_, opts_, metrics_, clock_, caches(),
                                             queue_, notes_);
}

InformerSet::~InformerSet() { Stop(); }

// ---- start and stop -----------------------------------------------------------------------------

errors::Error InformerSet::Start(const ctx::Context& leaderCtx) {
  // Bound to the leader context as well, so that nothing outlives leadership.
  std::tie(stop_, fire_) = ctx::Context::WithCancel(leaderCtx);
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> regs;
  for (auto reg : {registerNamespaceHandler(), registerSecretHandler(), registerAccountHandler()}) {
    if (!reg.ok()) return errors::Wrap("failed to register handler", reg.error());
    regs.push_back(*reg);
  }
  {
    sync::MutexLock l(mu_);
    registrations_ = regs;
  }

  factory_->Start(stop_);
  const auto began = clock_->Now();
  if (!factory_->Namespaces().WaitForCacheSync(stop_) || !factory_->Secrets().WaitForCacheSync(stop_) ||
      !factory_->ServiceAccounts().WaitForCacheSync(stop_)) {
    static const errors::Error informer = errors::New("failed to sync informer cache");
    return informer;
  }
  for (const auto& reg : regs) {
    static const errors::Error handler = errors::New("failed to sync handler cache");
    if (!reg->WaitForSync(stop_)) return handler;
  }
  // What changed while nobody watched has no notification of its own: every namespace the synced
  // caches show wanting is queued, once. From here on the handlers judge each change; one delivered
  // before this store was already in the caches this walk reads.
  cachesListed_.store(true);
  queueAllWanting();
  if (metrics_) {
    metrics_->ObserveStartupWalk(std::chrono::duration<double>(clock_->Now() - began).count());
    metrics_->SetWatching(true);
    metrics_->SetNamespaceTally([this] { return caches().Tally(); });  // cleared by Stop before the caches go
  }
  worker_ = std::jthread([this] { runWorker(); });
  return {};
}

void InformerSet::Stop() {
  if (!factory_) return;
  if (metrics_) {
    metrics_->SetNamespaceTally(nullptr);
    metrics_->SetWatching(false);
    metrics_->SetQueueLength("namespace", 0);
    metrics_->SetSlowedNamespaces(0);
  }
  if (fire_) fire_();  // ends the worker's calls and the informers
  queue_.ShutDown();
  if (worker_.joinable()) worker_.join();  // it reads the caches: before they go
  factory_.reset();  // joins the informers and their delivery, so no handler runs past this point
  sync::MutexLock l(mu_);
  registrations_.clear();
}

void InformerSet::runWorker() {
  for (;;) {
    if (metrics_) metrics_->SetQueueLength("namespace", double(queue_.Len()));
    auto names = queue_.Take();
    if (names.empty()) return;  // shut down
    reconciler_->Reconcile(stop_, names);
  }
}

// ---- the handlers: they only queue names ---------------------------------------------------------

void InformerSet::queueIfWanting(const std::string& ns, Reasons why) {
  // The initial listings' adds are judged once, by the walk over the synced caches.
  if (!cachesListed_.load()) return;
  if (!Wanted(caches().Observe(ns)).empty()) queue_.Add(ns, why);
}

void InformerSet::queueAllWanting() {
  for (const auto& ns : informers_.Namespaces().List()) queueIfWanting(ns->metadata.name, Reason::kResync);
}

void InformerSet::dropRecord(const std::string& uid) {
  log_.Debug("delete resource version to skip", "uid", uid);
  // From an informer's delivery thread: no caller's context, the ResourceLocker's request timeout bounds it.
  if (auto err = resourceLocker_->DeleteKey(ctx::Context::Background(), uid)) {
    // Left behind: a stale record of a dead UID matches nothing.
    log_.Warn("failed to delete resource version to skip", "uid", uid, err);
  }
}

errors::Result<std::shared_ptr<k8s::HandlerRegistration>> InformerSet::registerNamespaceHandler() {
  return informers_.Namespaces().AddEventHandler({
      .OnAdd =
          [this](const k8s::Namespace& o) {
            if (!cachesListed_.load()) return;  // the initial listing: not new
            // Out of scope: nothing awaits it (many short-lived namespaces would pile up here).
            if (!opts_.Scope.NamespaceInScope(o.metadata.name, o.metadata.labels, o.metadata.annotations)) return;
            notes_.NoteNew(o.metadata.name);
            queueIfWanting(o.metadata.name, Reason::kNewNamespace);
          },
      .OnUpdate =
          [this](const k8s::Namespace& old, const k8s::Namespace& o) {
            const auto& name = o.metadata.name;
            const bool was = opts_.Scope.NamespaceInScope(name, old.metadata.labels, old.metadata.annotations);
            const bool is = opts_.Scope.NamespaceInScope(name, o.metadata.labels, o.metadata.annotations);
            if (was != is && cachesListed_.load()) {
              // What it has stays; one that enters is provisioned now.
              log_.Info(is ? "namespace entered the scope" : "namespace left the scope", "namespace", name);
            }
            queueIfWanting(name, Reason::kResync);
          },
      .OnDelete = [this](const k8s::DeletedObject<k8s::Namespace>& o) { notes_.Forget(lastState(o).metadata.name); },
  });
}

errors::Result<std::shared_ptr<k8s::HandlerRegistration>> InformerSet::registerSecretHandler() {
  auto onSecret = [this](const k8s::Secret& s, bool changed) {
    if (s.metadata.name != kAuthSecretName) return;
    if (s.metadata.namespace_ != kDefaultNamespace) {
      return queueIfWanting(s.metadata.namespace_, changed ? Reason::kCopyChanged : Reason::kResync);
    }
    // Every copy follows the "default" copy; a resync of it changes nothing.
    if (changed) queueAllWanting();
    queueIfWanting(kDefaultNamespace, Reason::kResync);
  };
  return informers_.Secrets().AddEventHandler({
      .OnAdd = [onSecret](const k8s::Secret& s) { onSecret(s, true); },
      .OnUpdate =
          [onSecret](const k8s::Secret& o, const k8s::Secret& s) {
            // The default copy is followed when its data change; a copy's own change is one
            // of its version (a resync delivers the same).
            const bool changed = s.metadata.namespace_ == kDefaultNamespace
                                     ? o.dataDigest != s.dataDigest || o.metadata.uid != s.metadata.uid
                                     : o.metadata.resourceVersion != s.metadata.resourceVersion;
            onSecret(s, changed);
          },
      .OnDelete =
          [this](const k8s::DeletedObject<k8s::Secret>& o) {
            const k8s::Secret& s = lastState(o);
            if (s.metadata.name != kAuthSecretName) return;
            // UIDs are never reused: the record of a deleted copy is never needed again.
            if (!s.metadata.uid.empty()) dropRecord(s.metadata.uid);
            if (kubernetes::HasDeleteMark(s)) return;  // deleted by an operation
            if (s.metadata.namespace_ == kDefaultNamespace) {
              log_.Warn("registry auth secret has been deleted in default namespace, skipping", "namespace",
                        s.metadata.namespace_);
              return;
            }
            queueIfWanting(s.metadata.namespace_, Reason::kCopyDeleted);
          },
  });
}

Reasons InformerSet::accountReason(const k8s::ServiceAccount& sa, bool added) const {
  const std::string& ns = sa.metadata.namespace_;
  if (notes_.DeletedAccountWaits(ns, sa.metadata.uid)) return Reason::kAccountDeleted;
  // The token controller makes a new namespace's account just after the namespace.
  if (added && notes_.IsNew(ns)) return Reason::kNewNamespace;
  return Reason::kAccountChanged;
}

void InformerSet::onOtherAccount(const k8s::ServiceAccount& sa, bool added, bool resync) {
  // It counts by whether it lacks the reference: a new one, a removed reference and a re-made one
  // queue its namespace.
  if (!opts_.Scope.AccountInScope(sa.metadata.name, sa.metadata.annotations)) {
    notes_.NoteAccount(sa.metadata.namespace_, sa.metadata.name, false);
    return;
  }
  notes_.NoteAccount(sa.metadata.namespace_, sa.metadata.name, !kubernetes::HasAuthSecretReference(sa));
  Reasons why = resync ? Reasons(Reason::kResync) : Reasons(Reason::kAccountChanged);
  if (added && notes_.IsNew(sa.metadata.namespace_)) why = Reason::kNewNamespace;
  queueIfWanting(sa.metadata.namespace_, why);
}

void InformerSet::onAccountDeleted(const k8s::DeletedObject<k8s::ServiceAccount>& o) {
  const k8s::ServiceAccount& sa = lastState(o);
  if (sa.metadata.name != kDefaultServiceAccount) {
    // A deleted account is simply not there; its re-made one is judged when it comes.
    notes_.NoteAccount(sa.metadata.namespace_, sa.metadata.name, false);
    return;
  }
  // The `default` account out of the account scope is one the integration leaves alone.
  if (!opts_.Scope.AccountInScope(kDefaultServiceAccount, sa.metadata.annotations)) return;
  if (!sa.metadata.uid.empty()) dropRecord(sa.metadata.uid);
  // Only a state that was seen goes back, and only onto the next account of a namespace that stays.
  auto n = informers_.Namespaces().Get(sa.metadata.namespace_);
  if (std::holds_alternative<k8s::ServiceAccount>(o) && n && n->phase != "Terminating") notes_.NoteDeletedAccount(sa);
  queueIfWanting(sa.metadata.namespace_, Reason::kAccountDeleted);
}

errors::Result<std::shared_ptr<k8s::HandlerRegistration>> InformerSet::registerAccountHandler() {
  auto defaultInScope = [this](const k8s::ServiceAccount& sa) {
    return opts_.Scope.AccountInScope(kDefaultServiceAccount, sa.metadata.annotations);
  };
  return informers_.ServiceAccounts().AddEventHandler({
      .OnAdd =
          [this, defaultInScope](const k8s::ServiceAccount& sa) {
            if (sa.metadata.name != kDefaultServiceAccount) return onOtherAccount(sa, /*added=*/true, /*resync=*/false);
            if (!defaultInScope(sa)) return;
            queueIfWanting(sa.metadata.namespace_, accountReason(sa, /*added=*/true));
          },
      .OnUpdate =
          [this, defaultInScope](const k8s::ServiceAccount& o, const k8s::ServiceAccount& sa) {
            const bool resync = o.metadata.resourceVersion == sa.metadata.resourceVersion;
            if (sa.metadata.name != kDefaultServiceAccount) return onOtherAccount(sa, /*added=*/false, resync);
            if (!defaultInScope(sa)) return;
            queueIfWanting(sa.metadata.namespace_, resync ? Reasons(Reason::kResync) : accountReason(sa, false));
          },
      .OnDelete = [this](const k8s::DeletedObject<k8s::ServiceAccount>& o) { onAccountDeleted(o); },
  });
}

}  // namespace qv::watcher
