#include "internal/pkg/watcher/reconciler.h"

#include <set>

#include "internal/pkg/coordination/record.h"
#include "internal/pkg/kubernetes/authsecret.h"
#include "pkg/k8s/client.h"

namespace qv::watcher {

namespace {

using kubernetes::kAuthSecretName;
using kubernetes::kDefaultNamespace;
using kubernetes::kDefaultServiceAccount;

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

Reconciler::Reconciler(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                       std::shared_ptr<coordination::ResourceLocker> resourceLocker, const WatcherOptions& opts,
                       std::shared_ptr<metrics::Metrics> metrics, std::shared_ptr<clock::Clock> clock, Caches caches,
                       WorkQueue& queue, NamespaceNotes& notes)
    : log_(std::move(log)),
      k8s_(std::move(k8s)),
      resourceLocker_(std::move(resourceLocker)),
      opts_(opts),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)),
      caches_(caches),
      queue_(queue),
      notes_(notes) {}

const errors::Error& Reconciler::errIntegrationAbsent() {
  static const errors::Error e = errors::New("secrets watcher is disabled");
  return e;
}

errors::Error Reconciler::beforeWrite(const ctx::Context& c) {
  if (auto err = resourceLocker_->CheckHold()) return err;
  // An operation may have deleted the integration since the notification: never write it back.
  // Deletion happens under the mutex, so one read per hold is enough.
  if (flagSeenInHold_) return {};
  auto enabled = resourceLocker_->IsKeyExists(c, coordination::SecretsWatcherEnabledKey);
  if (!enabled.ok()) return errors::Wrap("failed to check secrets watcher flag", enabled.error());
  if (!enabled->exists) return errIntegrationAbsent();
  flagSeenInHold_ = true;
  return {};
}

void Reconciler::count(const char* outcome) {
  if (metrics_) metrics_->IncNotification("namespace", outcome);
}

void Reconciler::done(const std::vector<Wanting>& wanting, size_t from) {
  for (size_t i = from; i < wanting.size(); ++i) queue_.Done(wanting[i].ns);
}

// ---- one batch ----------------------------------------------------------------------------------

void Reconciler::Reconcile(const ctx::Context& stop, const std::vector<std::string>& names) {
  const auto began = clock_->Now();
  std::vector<Wanting> wanting = judgeFromCaches(names);
  if (wanting.empty()) return;

  // Fails closed: without the lock within the request timeout the batch waits for later.
  auto locked = coordination::MutexScope::Wait(*resourceLocker_, stop, opts_.RequestTimeout, log_, opts_.Writes);
  if (!locked.held()) return lockFailed(stop, locked.err(), wanting);
  queue_.ResetHold();
  flagSeenInHold_ = false;

  auto source = openHold(stop, wanting);
  if (!source) return;
  for (size_t i = 0; i < wanting.size(); ++i) {
    if (stop.Done()) return done(wanting, i);
    switch (repairOne(locked, stop, wanting[i], *source, began)) {
      case Rest::kGoOn: break;
      case Rest::kDone: return done(wanting, i);
      case Rest::kHold: {
        std::vector<std::string> rest;
        for (size_t j = i; j < wanting.size(); ++j) rest.push_back(wanting[j].ns);
        return queue_.HoldAll(rest);
      }
    }
  }
}

std::vector<Reconciler::Wanting> Reconciler::judgeFromCaches(const std::vector<std::string>& names) {
  // Judged again: what came right meanwhile (the echo of a write, a user's own fix) costs nothing.
  // What the caches show wanting names the kind of a failure before any write.
  std::vector<Wanting> wanting;
  for (const auto& ns : names) {
    const Observed cached = caches_.Observe(ns);
    auto repairs = Wanted(cached);
    if (repairs.empty()) {
      queue_.Done(ns);
      count("skipped");
      continue;
    }
    wanting.push_back({ns, recordKindOf(queue_.Why(ns), repairs.front()), cached.accountsWithout > 0});
  }
  return wanting;
}

void Reconciler::lockFailed(const ctx::Context& stop, const errors::Error& err, const std::vector<Wanting>& wanting) {
  if (stop.Done()) {  // the term or the watch ended: an ordinary stop
    log_.Debug("failed to lock distributed mutex", err);
    return done(wanting, 0);
  }
  // Going on unlocked could restore over a concurrent operation's writes. The queue is held
  // before the record, so that whoever reads the record finds the back-off already running.
  std::vector<std::string> names;
  for (const auto& w : wanting) names.push_back(w.ns);
  queue_.HoldAll(names);
  for (size_t i = 0; i < wanting.size(); ++i) count("failed");
  log_.Error("failed to lock distributed mutex", err);
}

std::optional<k8s::Secret> Reconciler::openHold(const ctx::Context& stop, const std::vector<Wanting>& wanting) {
  if (auto err = beforeWrite(stop)) {
    if (errors::Is(err, errIntegrationAbsent())) {
      log_.Debug("integration deleted meanwhile, nothing to repair");
      done(wanting, 0);
      return std::nullopt;
    }
    log_.Error("failed to repair namespaces", err);
    std::vector<std::string> names;
    for (const auto& w : wanting) names.push_back(w.ns);
    queue_.HoldAll(names);
    return std::nullopt;
  }
  auto source = k8s_->GetSecret(stop, kDefaultNamespace, kAuthSecretName);
  if (source.ok()) return std::move(*source);
  // Gone: its re-creation queues every namespace.
  if (k8s::IsNotFound(source.error()) || stop.Done()) {
    done(wanting, 0);
    return std::nullopt;
  }
  log_.Error("failed to get secret from default namespace", source.error());
  for (const auto& w : wanting) queue_.Retry(w.ns);
  return std::nullopt;
}

Reconciler::Rest Reconciler::repairOne(coordination::MutexScope& locked, const ctx::Context& stop, Wanting& w,
                                       const k8s::Secret& source, std::chrono::steady_clock::time_point began) {
  const std::string& ns = w.ns;
  // The scope again, just before the writes: a namespace excluded while the batch ran is left alone.
  if (!caches_.Observe(ns).inScope) {
    queue_.Done(ns);
    count("skipped");
    return Rest::kGoOn;
  }
  std::vector<Repair> repaired;
  auto err = syncNamespace(locked, stop, ns, source, queue_.Why(ns), w.othersWanting, &w.kind, &repaired);
  if (!err) {
    if (repaired.empty()) {
      queue_.Done(ns);
      count("skipped");
      return Rest::kGoOn;
    }
    // The same repair again and again: something keeps changing the namespace back.
    const std::string repair = repairsName(repaired);
    if (queue_.Repaired(ns, repair)) {
      log_.Warn("namespace keeps being changed back, repairs slowed", "namespace", ns, "repair", repair);
    }
    count("repaired");
    if (metrics_) {
      metrics_->ObserveRepairLatency(secondsSince(*clock_, began));
      metrics_->IncReconcileRepairs();
    }
    return Rest::kGoOn;
  }
  if (errors::Is(err, errIntegrationAbsent())) {
    log_.Debug("integration deleted meanwhile, nothing to repair");
    return Rest::kDone;
  }
  if (stop.Done()) return Rest::kDone;
  count("failed");
  if (errors::Is(err, coordination::ErrMutexHoldLost())) {
    log_.Error(failedRecord(w.kind), "name", failedName(w.kind, ns), "namespace", ns, err);
    return Rest::kHold;
  }
  if (k8s::IsConflict(err)) {
    // Changed by someone else between the read and the write: judged again shortly.
    log_.Debug("namespace changed during its repair, tried again", "namespace", ns, err);
  } else {
    log_.Error(failedRecord(w.kind), "name", failedName(w.kind, ns), "namespace", ns, err);
  }
  queue_.Retry(ns);
  return Rest::kGoOn;
}

// ---- one namespace ------------------------------------------------------------------------------

errors::Error Reconciler::syncNamespace(coordination::MutexScope& locked, const ctx::Context& c, const std::string& ns,
                                        const k8s::Secret& source, Reasons why, bool othersWanting, RecordKind* kind,
                                        std::vector<Repair>* done) {
  auto reads = read(c, ns, source, othersWanting);
  if (!reads.ok()) return reads.error();
  // Each kind's opening record once per repair; a new namespace's once for good.
  std::set<RecordKind> opened;
  for (Repair r : Wanted(reads->observed)) {
    const RecordKind k = recordKindOf(why, r);
    *kind = k;
    // Each other account's own record follows; the `default` account's texts are not its.
    const bool ownRecords = r == Repair::kAppendReferences && k != RecordKind::kNewNamespace;
    if (!ownRecords && opened.insert(k).second && (k != RecordKind::kNewNamespace || notes_.TakeNewRecord(ns))) {
      log_.Info(handleRecord(k), "namespace", ns);
    }
    if (auto err = write(locked, c, ns, source, r, k, *reads)) return err;
    done->push_back(r);
  }
  // The account is there (or none is awaited) and has the reference now: the namespace is provisioned.
  if (reads->account || !(opts_.Scope.DefaultAccountByName() || opts_.Scope.AccountAnnotation())) {
    notes_.Provisioned(ns);
  }
  return {};
}

errors::Result<Reconciler::Reads> Reconciler::read(const ctx::Context& c, const std::string& ns,
                                                   const k8s::Secret& source, bool othersWanting) {
  Reads r;
  r.observed.isDefaultNamespace = ns == kDefaultNamespace;
  r.observed.source = k8s::DataDigest(source.data);
  if (!r.observed.isDefaultNamespace) {
    auto copy = k8s_->GetSecret(c, ns, kAuthSecretName);
    if (copy.ok()) {
      r.copy = std::move(*copy);
      r.observed.copy = k8s::DataDigest(r.copy->data);
    } else if (!k8s::IsNotFound(copy.error())) {
      return errors::Wrap("failed to get registry auth secret", copy.error());
    }
  }
  // The `default` account is read when the account scope may take it in; out of it, it is left as it is.
  if (opts_.Scope.DefaultAccountByName() || opts_.Scope.AccountAnnotation()) {
    auto sa = k8s_->GetServiceAccount(c, ns, kDefaultServiceAccount);
    if (sa.ok() && opts_.Scope.AccountInScope(kDefaultServiceAccount, sa->metadata.annotations)) {
      r.account = std::move(*sa);
      r.observed.reference = kubernetes::HasAuthSecretReference(*r.account);
      r.deleted = notes_.DeletedAccountFor(ns, r.account->metadata.uid);
      r.observed.deletedAccountWaits = r.deleted.has_value();
    } else if (!sa.ok() && !k8s::IsNotFound(sa.error())) {
      return errors::Wrap("failed to get default service account", sa.error());
    }
  }
  if (othersWanting) {
    auto others = accountsWithoutReference(c, ns);
    if (!others.ok()) return others.error();
    r.others = std::move(*others);
    r.observed.accountsWithout = r.others.size();
  }
  return r;
}

errors::Error Reconciler::write(coordination::MutexScope& locked, const ctx::Context& c, const std::string& ns,
                                const k8s::Secret& source, Repair r, RecordKind k, Reads& reads) {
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
      return {};
    }
    case Repair::kUpdateCopyData: {
      k8s::Secret restored = std::move(*reads.copy);
      restored.data = source.data;  // labels, annotations, type and version stay as read
      if (auto err = beforeWrite(c)) return err;
      log_.Info("update secret with values from default namespace", "namespace", ns);
      log_.Info("restore registry auth secret");
      auto updated = locked.Write(c, "PUT", kubernetes::AuthSecretPath(ns),
                                  [&](const ctx::Context& w) { return k8s_->UpdateSecret(w, ns, restored); });
      if (!updated.ok()) return errors::Wrap("failed to update registry auth secret", updated.error());
      return coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "secret");
    }
    case Repair::kAppendReference: {
      k8s::ServiceAccount& sa = *reads.account;
      kubernetes::AppendAuthSecretReference(sa);
      if (auto err = beforeWrite(c)) return err;
      if (k == RecordKind::kNewNamespace) {
        log_.Info("update default service account", "namespace", ns);
      } else if (k == RecordKind::kSecretDelete) {
        log_.Debug("adding auth secret to SA", "namespace", ns);
        log_.Debug("updating SA with auth secret", "namespace", ns);
      } else {
        log_.Info("restore default service account", "namespace", ns);
      }
      auto updated = locked.Write(c, "PUT", kubernetes::DefaultServiceAccountPath(ns),
                                  [&](const ctx::Context& w) { return k8s_->UpdateServiceAccount(w, ns, sa); });
      if (!updated.ok()) return errors::Wrap("failed to update default service account", updated.error());
      return coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "SA");
    }
    case Repair::kWriteBackAccount:
      return writeBackDeletedAccount(locked, c, *reads.account, *reads.deleted);
    case Repair::kAppendReferences:
      return appendReferences(locked, c, ns, reads.others);
  }
  return {};
}

errors::Error Reconciler::appendReferences(coordination::MutexScope& locked, const ctx::Context& c,
                                           const std::string& ns, std::vector<k8s::ServiceAccount>& others) {
  for (k8s::ServiceAccount& other : others) {
    const std::string account = other.metadata.name;
    kubernetes::AppendAuthSecretReference(other);
    if (auto err = beforeWrite(c)) return err;
    log_.Info("add auth secret to service account", "namespace", ns, "name", account);
    // Carries the version read: a concurrent change fails this write and is judged again.
    auto updated = locked.Write(c, "PUT", kubernetes::ServiceAccountPath(ns, account),
                                [&](const ctx::Context& w) { return k8s_->UpdateServiceAccount(w, ns, other); });
    if (!updated.ok()) return errors::Wrap("failed to update service account " + account, updated.error());
    if (auto err = coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "SA")) return err;
  }
  return {};
}

errors::Result<std::vector<k8s::ServiceAccount>> Reconciler::accountsWithoutReference(const ctx::Context& c,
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

errors::Error Reconciler::writeBackDeletedAccount(coordination::MutexScope& locked, const ctx::Context& c,
                                                  const k8s::ServiceAccount& current,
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
  notes_.WrittenBack(ns, deleted.metadata.uid);
  log_.Info("default SA has been restored", "namespace", ns);
  return coordination::RecordWrite(*resourceLocker_, c, log_, updated->metadata, "SA");
}

}  // namespace qv::watcher
