// The controller: the informers' handlers queue namespace names, and one worker brings each
// namespace to its wanted state (wanted.h) in holds of the distributed mutex. Whether anything is
// wanting is judged from the caches alone, so a quiet cluster costs no request; what is done is
// judged again from consistent reads under the mutex and written with conditional writes.
#include <map>
#include <set>
#include <variant>

#include "internal/pkg/coordination/mutex_scope.h"
#include "internal/pkg/coordination/record.h"
#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/k8s/client.h"

namespace qv::watcher {

namespace {

using kubernetes::kAuthSecretName;
using kubernetes::kDefaultNamespace;
using kubernetes::kDefaultServiceAccount;

const std::string& sourceKey() {
  static const std::string k = std::string(kDefaultNamespace) + "/" + kAuthSecretName;
  return k;
}

template <class T>
const T& lastState(const k8s::DeletedObject<T>& obj) {
  if (const auto* seen = std::get_if<T>(&obj)) return *seen;
  return std::get<k8s::DeletedFinalStateUnknown<T>>(obj).obj;
}

double secondsSince(const clock::Clock& c, std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(c.Now() - t).count();
}

// What a repair answers decides its records; operators' alerts match on them. A name queued only
// by a resync (or by the watch's start, or a change of the "default" copy) is written up by what
// it needs: a missing copy as a deleted copy, differing data as an edited copy, a missing
// reference as a changed account, a waiting deleted account as a deleted account.
RecordKind recordKindOf(Reasons why, Repair r) {
  switch (r) {
    case Repair::kCreateCopy:
      if (why.Has(Reason::kNewNamespace)) return RecordKind::kNewNamespace;
      if (why.Has(Reason::kCopyDeleted)) return RecordKind::kSecretDelete;
      if (why.Has(Reason::kCopyChanged)) return RecordKind::kSecretUpdate;
      if (why.Has(Reason::kAccountChanged)) return RecordKind::kAccountUpdate;
      return RecordKind::kSecretDelete;
    case Repair::kUpdateCopyData:
      return RecordKind::kSecretUpdate;
    case Repair::kAppendReference:
      if (why.Has(Reason::kNewNamespace)) return RecordKind::kNewNamespace;
      // A re-created copy brings its reference along.
      if (why.Has(Reason::kCopyDeleted) && !why.Has(Reason::kAccountChanged)) return RecordKind::kSecretDelete;
      return RecordKind::kAccountUpdate;
    case Repair::kWriteBackAccount:
      return RecordKind::kAccountDelete;
    case Repair::kAppendReferences:
      if (why.Has(Reason::kNewNamespace)) return RecordKind::kNewNamespace;
      return RecordKind::kAccountUpdate;
  }
  return RecordKind::kAccountUpdate;
}

// The Info record that opens a kind's repair, and the Error of its failure.
const char* handleRecord(RecordKind k) {
  switch (k) {
    case RecordKind::kNewNamespace: return "get new namespace event";
    case RecordKind::kSecretDelete: return "handle registry auth secret delete";
    case RecordKind::kSecretUpdate: return "handle registry auth secret update";
    case RecordKind::kAccountUpdate: return "handle default service account update";
    case RecordKind::kAccountDelete: return "handle default SA delete";
  }
  return "";
}

const char* failedRecord(RecordKind k) {
  switch (k) {
    case RecordKind::kNewNamespace: return "failed to process new namespace";
    case RecordKind::kSecretDelete: return "failed to process secret delete";
    case RecordKind::kSecretUpdate: return "failed to process secret update";
    case RecordKind::kAccountUpdate: return "failed to process service account update";
    case RecordKind::kAccountDelete: return "failed to process SA delete";
  }
  return "";
}

// The "name" of a failure: the object the handler was told about.
std::string failedName(RecordKind k, const std::string& ns) {
  switch (k) {
    case RecordKind::kNewNamespace: return ns;
    case RecordKind::kSecretDelete:
    case RecordKind::kSecretUpdate: return kAuthSecretName;
    case RecordKind::kAccountUpdate:
    case RecordKind::kAccountDelete: return kDefaultServiceAccount;
  }
  return ns;
}

const char* repairName(Repair r) {
  switch (r) {
    case Repair::kCreateCopy: return "create copy";
    case Repair::kUpdateCopyData: return "update copy data";
    case Repair::kAppendReference: return "append reference";
    case Repair::kWriteBackAccount: return "write back account";
    case Repair::kAppendReferences: return "append references";
  }
  return "";
}

std::string repairsName(const std::vector<Repair>& done) {
  std::string out;
  for (Repair r : done) out += (out.empty() ? "" : ", ") + std::string(repairName(r));
  return out;
}

}  // namespace

// ---- what the caches show ---------------------------------------------------------------------

Observed SecretsWatcher::observeInCaches(k8s::InformerFactory& factory, const std::string& ns) {
  Observed o;
  auto n = factory.Namespaces().Get(ns);
  o.active = n && n->phase != "Terminating";
  o.inScope = n && opts_.Scope.NamespaceInScope(ns, n->metadata.labels, n->metadata.annotations);
  o.isDefaultNamespace = ns == kDefaultNamespace;
  if (auto source = factory.Secrets().Get(sourceKey())) o.source = source->dataDigest;
  if (auto copy = factory.Secrets().Get(ns + "/" + kAuthSecretName)) o.copy = copy->dataDigest;
  auto sa = factory.ServiceAccounts().Get(ns + "/" + kDefaultServiceAccount);
  sync::MutexLock l(deletedAccountsMu_);
  if (sa && opts_.Scope.AccountInScope(kDefaultServiceAccount, sa->metadata.annotations)) {
    o.reference = kubernetes::HasAuthSecretReference(*sa);
    auto it = deletedAccounts_.find(ns);
    o.deletedAccountWaits = it != deletedAccounts_.end() && it->second.metadata.uid != sa->metadata.uid;
  }
  if (auto it = withoutReference_.find(ns); it != withoutReference_.end()) o.accountsWithout = it->second.size();
  return o;
}

void SecretsWatcher::queueIfWanting(k8s::InformerFactory& factory, WorkQueue& queue, const std::string& ns,
                                    Reasons why) {
  // The initial listings' adds are judged once, by the walk over the synced caches.
  if (!cachesListed_.load()) return;
  if (!Wanted(observeInCaches(factory, ns)).empty()) queue.Add(ns, why);
}

void SecretsWatcher::queueAllWanting(k8s::InformerFactory& factory, WorkQueue& queue) {
  for (const auto& ns : factory.Namespaces().List()) queueIfWanting(factory, queue, ns->metadata.name, Reason::kResync);
}

bool SecretsWatcher::noteAccount(const k8s::ServiceAccount& sa, bool gone) {
  const bool inScope = opts_.Scope.AccountInScope(sa.metadata.name, sa.metadata.annotations);
  const bool without = !gone && inScope && !kubernetes::HasAuthSecretReference(sa);
  sync::MutexLock l(deletedAccountsMu_);
  if (without) {
    withoutReference_[sa.metadata.namespace_].insert(sa.metadata.name);
  } else if (auto it = withoutReference_.find(sa.metadata.namespace_); it != withoutReference_.end()) {
    it->second.erase(sa.metadata.name);
    if (it->second.empty()) withoutReference_.erase(it);
  }
  return inScope;
}

k8s::InformerScope SecretsWatcher::informerScope() const {
  k8s::InformerScope s;
  // The handlers act on this name only: the cache holds one secret per namespace.
  s.secretName = kAuthSecretName;
  // Namespaces are judged by name, phase and the scope's labels and annotation only.
  s.trimNamespace = [sc = opts_.Scope](k8s::Namespace& n) {
    sc.TrimNamespaceMeta(n.metadata.labels, n.metadata.annotations);
  };
  s.serviceAccountName = opts_.Scope.AccountFieldSelectorName();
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

metrics::NamespaceTally SecretsWatcher::tally(k8s::InformerFactory& factory) {
  metrics::NamespaceTally t;
  for (const auto& n : factory.Namespaces().List()) {
    const Observed o = observeInCaches(factory, n->metadata.name);
    if (!o.inScope) {
      t.outOfScope++;
      continue;
    }
    t.inScope++;
    if (Provisioned(o)) t.provisioned++;
    if (!Wanted(o).empty()) t.wanting++;
  }
  return t;
}

Reasons SecretsWatcher::accountReason(const k8s::ServiceAccount& sa, bool added) {
  sync::MutexLock l(deletedAccountsMu_);
  const std::string& ns = sa.metadata.namespace_;
  if (auto it = deletedAccounts_.find(ns); it != deletedAccounts_.end() && it->second.metadata.uid != sa.metadata.uid) {
    return Reason::kAccountDeleted;
  }
  // The token controller makes a new namespace's account just after the namespace.
  if (added && newNamespaces_.count(ns)) return Reason::kNewNamespace;
  return Reason::kAccountChanged;
}

errors::Result<std::vector<std::shared_ptr<k8s::HandlerRegistration>>> SecretsWatcher::registerHandlers(
    k8s::InformerFactory& factory, WorkQueue& queue) {
  auto& f = factory;
  auto& q = queue;
  // Registered before the informers start, so a failure here is a broken informer.
  auto nsReg = f.Namespaces().AddEventHandler({
      .OnAdd =
          [this, &f, &q](const k8s::Namespace& o) {
            if (!cachesListed_.load()) return;  // the initial listing: not new
            // Out of scope: nothing awaits it (many short-lived namespaces would pile up here).
            if (!opts_.Scope.NamespaceInScope(o.metadata.name, o.metadata.labels, o.metadata.annotations)) return;
            {
              sync::MutexLock l(deletedAccountsMu_);
              newNamespaces_.try_emplace(o.metadata.name, false);
            }
            queueIfWanting(f, q, o.metadata.name, Reason::kNewNamespace);
          },
      .OnUpdate =
          [this, &f, &q](const k8s::Namespace& old, const k8s::Namespace& o) {
            const auto& name = o.metadata.name;
            const bool was = opts_.Scope.NamespaceInScope(name, old.metadata.labels, old.metadata.annotations);
            const bool is = opts_.Scope.NamespaceInScope(name, o.metadata.labels, o.metadata.annotations);
            if (was != is && cachesListed_.load()) {
              // What it has stays; one that enters is provisioned now.
              log_.Info(is ? "namespace entered the scope" : "namespace left the scope", "namespace", name);
            }
            queueIfWanting(f, q, name, Reason::kResync);
          },
      .OnDelete =
          [this](const k8s::DeletedObject<k8s::Namespace>& o) {
            // A deleted account kept for the namespace's next one has none to go to now.
            sync::MutexLock l(deletedAccountsMu_);
            deletedAccounts_.erase(lastState(o).metadata.name);
            newNamespaces_.erase(lastState(o).metadata.name);
            withoutReference_.erase(lastState(o).metadata.name);
          },
  });
  auto onSecret = [this, &f, &q](const k8s::Secret& s, bool changed) {
    if (s.metadata.name != kAuthSecretName) return;
    if (s.metadata.namespace_ != kDefaultNamespace) {
      return queueIfWanting(f, q, s.metadata.namespace_, changed ? Reason::kCopyChanged : Reason::kResync);
    }
    // Every copy follows the "default" copy; a resync of it changes nothing.
    if (changed) queueAllWanting(f, q);
    queueIfWanting(f, q, kDefaultNamespace, Reason::kResync);
  };
  auto secretReg = f.Secrets().AddEventHandler({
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
          [this, &f, &q](const k8s::DeletedObject<k8s::Secret>& o) {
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
            queueIfWanting(f, q, s.metadata.namespace_, Reason::kCopyDeleted);
          },
  });
  // An account other than `default` counts by whether it lacks the reference: a new one, a
  // removed reference and a re-made one queue its namespace.
  auto onOtherAccount = [this, &f, &q](const k8s::ServiceAccount& sa, bool added, bool resync) {
    if (!noteAccount(sa, /*gone=*/false)) return;
    Reasons why = resync ? Reasons(Reason::kResync) : Reasons(Reason::kAccountChanged);
    if (added) {
      sync::MutexLock l(deletedAccountsMu_);
      if (newNamespaces_.count(sa.metadata.namespace_)) why = Reason::kNewNamespace;
    }
    queueIfWanting(f, q, sa.metadata.namespace_, why);
  };
  // The `default` account out of the account scope is one the integration leaves alone.
  auto defaultInScope = [this](const k8s::ServiceAccount& sa) {
    return opts_.Scope.AccountInScope(kDefaultServiceAccount, sa.metadata.annotations);
  };
  auto saReg = f.ServiceAccounts().AddEventHandler({
      .OnAdd =
          [this, &f, &q, onOtherAccount, defaultInScope](const k8s::ServiceAccount& sa) {
            if (sa.metadata.name != kDefaultServiceAccount) return onOtherAccount(sa, /*added=*/true, /*resync=*/false);
            if (!defaultInScope(sa)) return;
            queueIfWanting(f, q, sa.metadata.namespace_, accountReason(sa, /*added=*/true));
          },
      .OnUpdate =
          [this, &f, &q, onOtherAccount, defaultInScope](const k8s::ServiceAccount& o, const k8s::ServiceAccount& sa) {
            if (sa.metadata.name != kDefaultServiceAccount) {
              return onOtherAccount(sa, /*added=*/false, o.metadata.resourceVersion == sa.metadata.resourceVersion);
            }
            if (!defaultInScope(sa)) return;
            const Reasons why = o.metadata.resourceVersion == sa.metadata.resourceVersion
                                    ? Reasons(Reason::kResync)
                                    : accountReason(sa, /*added=*/false);
            queueIfWanting(f, q, sa.metadata.namespace_, why);
          },
      .OnDelete =
          [this, &f, &q, defaultInScope](const k8s::DeletedObject<k8s::ServiceAccount>& o) {
            const k8s::ServiceAccount& sa = lastState(o);
            if (sa.metadata.name != kDefaultServiceAccount) {
              // A deleted account is simply not there; its re-made one is judged when it comes.
              (void)noteAccount(sa, /*gone=*/true);
              return;
            }
            if (!defaultInScope(sa)) return;
            if (!sa.metadata.uid.empty()) dropRecord(sa.metadata.uid);
            // Only a state that was seen goes back, and only onto the next account of a namespace
            // that stays.
            auto n = f.Namespaces().Get(sa.metadata.namespace_);
            if (std::holds_alternative<k8s::ServiceAccount>(o) && n && n->phase != "Terminating") {
              sync::MutexLock l(deletedAccountsMu_);
              deletedAccounts_[sa.metadata.namespace_] = sa;
            }
            queueIfWanting(f, q, sa.metadata.namespace_, Reason::kAccountDeleted);
          },
  });
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> regs;
  for (auto* r : {&nsReg, &secretReg, &saReg}) {
    if (!r->ok()) return errors::Wrap("failed to register handler", r->error());
    regs.push_back(**r);
  }
  return regs;
}

// ---- the worker ---------------------------------------------------------------------------------

void SecretsWatcher::runWorker(const ctx::Context& stop, k8s::InformerFactory& factory, WorkQueue& queue) {
  for (;;) {
    if (metrics_) metrics_->SetQueueLength("namespace", double(queue.Len()));
    auto names = queue.Take();
    if (names.empty()) return;  // shut down
    processBatch(stop, factory, queue, names);
  }
}

void SecretsWatcher::processBatch(const ctx::Context& stop, k8s::InformerFactory& factory, WorkQueue& queue,
                                  const std::vector<std::string>& names) {
  const auto began = clock_->Now();
  auto count = [this](const char* outcome) {
    if (metrics_) metrics_->IncNotification("namespace", outcome);
  };
  // Judged again: what came right meanwhile (the echo of a write, a user's own fix) costs nothing.
  // What the caches show wanting names the kind of a failure before any write.
  std::vector<std::string> wanting;
  std::map<std::string, RecordKind> kinds;
  std::map<std::string, bool> othersWanting;  // accounts but `default` lack the reference, as cached
  for (const auto& ns : names) {
    const Observed cached = observeInCaches(factory, ns);
    auto repairs = Wanted(cached);
    if (repairs.empty()) {
      queue.Done(ns);
      count("skipped");
    } else {
      wanting.push_back(ns);
      kinds[ns] = recordKindOf(queue.Why(ns), repairs.front());
      othersWanting[ns] = cached.accountsWithout > 0;
    }
  }
  if (wanting.empty()) return;
  auto doneAll = [&queue](auto first, auto last) {
    for (auto it = first; it != last; ++it) queue.Done(*it);
  };

  // Fails closed: without the lock within the request timeout the batch waits for later.
  auto locked = coordination::MutexScope::Wait(*resourceLocker_, stop, opts_.RequestTimeout, log_, opts_.Writes);
  if (!locked.held()) {
    if (stop.Done()) {  // the term or the watch ended: an ordinary stop
      log_.Debug("failed to lock distributed mutex", locked.err());
      return doneAll(wanting.begin(), wanting.end());
    }
    // Going on unlocked could restore over a concurrent operation's writes. The queue is held
    // before the record, so that whoever reads the record finds the back-off already running.
    queue.HoldAll(wanting);
    for (size_t i = 0; i < wanting.size(); ++i) count("failed");
    log_.Error("failed to lock distributed mutex", locked.err());
    return;
  }
  queue.ResetHold();
  flagSeenInHold_.store(false);

  if (auto err = beforeWrite(stop)) {
    if (errors::Is(err, errIntegrationAbsent())) {
      log_.Debug("integration deleted meanwhile, nothing to repair");
      return doneAll(wanting.begin(), wanting.end());
    }
    log_.Error("failed to repair namespaces", err);
    return queue.HoldAll(wanting);
  }
  // The source of every copy, read once per hold.
  auto source = k8s_->GetSecret(stop, kDefaultNamespace, kAuthSecretName);
  if (!source.ok()) {
    if (k8s::IsNotFound(source.error())) return doneAll(wanting.begin(), wanting.end());  // its re-creation queues all
    if (stop.Done()) return doneAll(wanting.begin(), wanting.end());
    log_.Error("failed to get secret from default namespace", source.error());
    for (const auto& ns : wanting) queue.Retry(ns);
    return;
  }

  for (size_t i = 0; i < wanting.size(); ++i) {
    const std::string& ns = wanting[i];
    if (stop.Done()) return doneAll(wanting.begin() + i, wanting.end());
    // The scope again, just before the writes: a namespace excluded while the batch ran is left alone.
    if (!observeInCaches(factory, ns).inScope) {
      queue.Done(ns);
      count("skipped");
      continue;
    }
    std::vector<Repair> done;
    RecordKind& kind = kinds[ns];
    auto err = syncNamespace(locked, stop, ns, *source, queue.Why(ns), othersWanting[ns], &kind, &done);
    if (!err) {
      if (done.empty()) {
        queue.Done(ns);
        count("skipped");
        continue;
      }
      // The same repair again and again: something keeps changing the namespace back.
      const std::string repair = repairsName(done);
      if (queue.Repaired(ns, repair)) {
        log_.Warn("namespace keeps being changed back, repairs slowed", "namespace", ns, "repair", repair);
      }
      count("repaired");
      if (metrics_) {
        metrics_->ObserveRepairLatency(secondsSince(*clock_, began));
        metrics_->IncReconcileRepairs();
      }
      continue;
    }
    if (errors::Is(err, errIntegrationAbsent())) {
      log_.Debug("integration deleted meanwhile, nothing to repair");
      return doneAll(wanting.begin() + i, wanting.end());
    }
    if (stop.Done()) return doneAll(wanting.begin() + i, wanting.end());
    count("failed");
    if (errors::Is(err, coordination::ErrMutexHoldLost())) {
      log_.Error(failedRecord(kind), "name", failedName(kind, ns), "namespace", ns, err);
      return queue.HoldAll(std::vector<std::string>(wanting.begin() + i, wanting.end()));
    }
    if (k8s::IsConflict(err)) {
      // Changed by someone else between the read and the write: judged again shortly.
      log_.Debug("namespace changed during its repair, tried again", "namespace", ns, err);
    } else {
      log_.Error(failedRecord(kind), "name", failedName(kind, ns), "namespace", ns, err);
    }
    queue.Retry(ns);
  }
}

errors::Error SecretsWatcher::syncNamespace(coordination::MutexScope& locked, const ctx::Context& c, const std::string& ns,
                                            const k8s::Secret& source, Reasons why, bool othersWanting,
                                            RecordKind* kind, std::vector<Repair>* done) {
  const log::Logger nsLog = log_.With(log::String("namespace", ns));
  // Each kind's opening record once per repair; a new namespace's once for good.
  std::set<RecordKind> opened;
  auto open = [&](RecordKind k) {
    *kind = k;
    if (!opened.insert(k).second) return;
    if (k == RecordKind::kNewNamespace) {
      sync::MutexLock l(deletedAccountsMu_);
      auto it = newNamespaces_.find(ns);
      if (it != newNamespaces_.end() && it->second) return;
      if (it != newNamespaces_.end()) it->second = true;
    }
    nsLog.Info(handleRecord(k));
  };
  Observed o;
  o.isDefaultNamespace = ns == kDefaultNamespace;
  o.source = k8s::DataDigest(source.data);

  std::optional<k8s::Secret> copy;
  if (!o.isDefaultNamespace) {
    auto read = k8s_->GetSecret(c, ns, kAuthSecretName);
    if (read.ok()) {
      copy = std::move(*read);
      o.copy = k8s::DataDigest(copy->data);
    } else if (!k8s::IsNotFound(read.error())) {
      return errors::Wrap("failed to get registry auth secret", read.error());
    }
  }
  std::optional<k8s::ServiceAccount> sa;
  std::optional<k8s::ServiceAccount> deleted;
  // The `default` account is read when the account scope may take it in.
  if (opts_.Scope.DefaultAccountByName() || opts_.Scope.AccountAnnotation()) {
    auto read = k8s_->GetServiceAccount(c, ns, kDefaultServiceAccount);
    if (read.ok() && !opts_.Scope.AccountInScope(kDefaultServiceAccount, read->metadata.annotations)) {
      // not in scope: left as it is
    } else if (read.ok()) {
      sa = std::move(*read);
      o.reference = kubernetes::HasAuthSecretReference(*sa);
      sync::MutexLock l(deletedAccountsMu_);
      if (auto it = deletedAccounts_.find(ns); it != deletedAccounts_.end() && it->second.metadata.uid != sa->metadata.uid) {
        deleted = it->second;
        o.deletedAccountWaits = true;
      }
    } else if (!k8s::IsNotFound(read.error())) {
      return errors::Wrap("failed to get default service account", read.error());
    }
  }
  std::vector<k8s::ServiceAccount> others;
  if (othersWanting) {
    auto read = accountsWithoutReference(c, ns);
    if (!read.ok()) return read.error();
    others = std::move(*read);
    o.accountsWithout = others.size();
  }

  for (Repair r : Wanted(o)) {
    const RecordKind k = recordKindOf(why, r);
    if (r == Repair::kAppendReferences && k != RecordKind::kNewNamespace) {
      *kind = k;  // each account's own record follows; the `default` account's texts are not its
    } else {
      open(k);
    }
    switch (r) {
      case Repair::kCreateCopy: {
        // A fresh object: neither the source's metadata nor its original JSON travel with the copy.
        k8s::Secret fresh;
        fresh.metadata.name = kAuthSecretName;
        fresh.type = kubernetes::kAuthSecretType;
        fresh.data = source.data;
        if (auto err = beforeWrite(c)) return err;
        if (k == RecordKind::kSecretUpdate) log_.Error("registry auth secret not found");  // edited, then gone
        log_.Info("create secret", "namespace", ns);
        auto created = locked.Write(c, "POST", kubernetes::SecretsPath(ns),
                                    [&](const ctx::Context& w) { return k8s_->CreateSecret(w, ns, fresh); });
        // Made by someone else meanwhile: its notification judges it.
        if (!created.ok() && !k8s::IsAlreadyExists(created.error())) {
          return errors::Wrap("failed to create registry auth secret", created.error());
        }
        if (k == RecordKind::kSecretDelete) log_.Info("registry auth secret has been restored", "namespace", ns);
        break;
      }
      case Repair::kUpdateCopyData: {
        k8s::Secret restored = std::move(*copy);
        restored.data = source.data;  // labels, annotations, type and version stay as read
        if (auto err = beforeWrite(c)) return err;
        nsLog.Info("update secret with values from default namespace");
        log_.Info("restore registry auth secret");
        auto updated = locked.Write(c, "PUT", kubernetes::AuthSecretPath(ns),
                                    [&](const ctx::Context& w) { return k8s_->UpdateSecret(w, ns, restored); });
        if (!updated.ok()) return errors::Wrap("failed to update registry auth secret", updated.error());
        if (auto err = coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "secret")) return err;
        break;
      }
      case Repair::kAppendReference: {
        kubernetes::AppendAuthSecretReference(*sa);
        if (auto err = beforeWrite(c)) return err;
        if (k == RecordKind::kNewNamespace) {
          nsLog.Info("update default service account");
        } else if (k == RecordKind::kSecretDelete) {
          log_.Debug("adding auth secret to SA", "namespace", ns);
          log_.Debug("updating SA with auth secret", "namespace", ns);
        } else {
          nsLog.Info("restore default service account");
        }
        auto updated = locked.Write(c, "PUT", kubernetes::DefaultServiceAccountPath(ns),
                                    [&](const ctx::Context& w) { return k8s_->UpdateServiceAccount(w, ns, *sa); });
        if (!updated.ok()) return errors::Wrap("failed to update default service account", updated.error());
        if (auto err = coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "SA")) return err;
        break;
      }
      case Repair::kWriteBackAccount:
        if (auto err = writeBackDeletedAccount(locked, c, nsLog, *sa, *deleted)) return err;
        break;
      case Repair::kAppendReferences:
        for (k8s::ServiceAccount& other : others) {
          const std::string account = other.metadata.name;
          kubernetes::AppendAuthSecretReference(other);
          if (auto err = beforeWrite(c)) return err;
          nsLog.Info("add auth secret to service account", "name", account);
          // Carries the version read: a concurrent change fails this write and is judged again.
          auto updated = locked.Write(c, "PUT", kubernetes::ServiceAccountPath(ns, account), [&](const ctx::Context& w) {
            return k8s_->UpdateServiceAccount(w, ns, other);
          });
          if (!updated.ok()) return errors::Wrap("failed to update service account " + account, updated.error());
          if (auto err = coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "SA")) return err;
        }
        break;
    }
    done->push_back(r);
  }
  if (sa || !(opts_.Scope.DefaultAccountByName() || opts_.Scope.AccountAnnotation())) {
    // The account is there (or none is awaited) and has the reference now: the namespace is provisioned.
    sync::MutexLock l(deletedAccountsMu_);
    newNamespaces_.erase(ns);
  }
  return {};
}

errors::Result<std::vector<k8s::ServiceAccount>> SecretsWatcher::accountsWithoutReference(const ctx::Context& c,
                                                                                      const std::string& ns) {
  std::vector<k8s::ServiceAccount> out;
  auto keep = [&](k8s::ServiceAccount& sa) {
    if (sa.metadata.name == kDefaultServiceAccount) return;
    if (!opts_.Scope.AccountInScope(sa.metadata.name, sa.metadata.annotations)) return;
    if (!kubernetes::HasAuthSecretReference(sa)) out.push_back(std::move(sa));
  };
  if (opts_.Scope.ListsAccounts()) {
    auto all = k8s_->ListServiceAccounts(c, ns);
    if (!all.ok()) return errors::Wrap("failed to list service accounts", all.error());
    for (auto& sa : *all) keep(sa);
    return out;
  }
  for (const auto& name : opts_.Scope.AccountNames()) {
    if (name == kDefaultServiceAccount) continue;
    auto read = k8s_->GetServiceAccount(c, ns, name);
    if (!read.ok() && k8s::IsNotFound(read.error())) continue;  // not there: nothing to write
    if (!read.ok()) return errors::Wrap("failed to get service account " + name, read.error());
    keep(*read);
  }
  return out;
}

errors::Error SecretsWatcher::writeBackDeletedAccount(coordination::MutexScope& locked, const ctx::Context& c,
                                                      const log::Logger& nsLog, const k8s::ServiceAccount& current,
                                                      const k8s::ServiceAccount& deleted) {
  k8s::ServiceAccount restored = current;
  for (const auto& [k, v] : deleted.metadata.labels) restored.metadata.labels[k] = v;
  for (const auto& [k, v] : deleted.metadata.annotations) restored.metadata.annotations[k] = v;
  for (const auto& ref : deleted.imagePullSecrets) {
    bool present = false;
    for (const auto& have : restored.imagePullSecrets) present = present || have.name == ref.name;
    if (!present) restored.imagePullSecrets.push_back(ref);
  }
  if (!kubernetes::HasAuthSecretReference(restored)) kubernetes::AppendAuthSecretReference(restored);
  if (auto err = beforeWrite(c)) return err;
  const std::string& ns = current.metadata.namespace_;
  // Carries the version just read: the controller's newer state is never overwritten.
  auto updated = locked.Write(c, "PUT", kubernetes::DefaultServiceAccountPath(ns),
                              [&](const ctx::Context& w) { return k8s_->UpdateServiceAccount(w, ns, restored); });
  if (!updated.ok()) return errors::Wrap("failed to recreate default SA", updated.error());
  {
    sync::MutexLock l(deletedAccountsMu_);
    auto it = deletedAccounts_.find(ns);
    if (it != deletedAccounts_.end() && it->second.metadata.uid == deleted.metadata.uid) deletedAccounts_.erase(it);
  }
  nsLog.Info("default SA has been restored");
  return coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "SA");
}

}  // namespace qv::watcher
