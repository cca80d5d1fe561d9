// The informers' event handlers: provisioning of new namespaces, restoration of the auth secret's
// copies and of the `default` service accounts' reference to it.
#include <optional>
#include <variant>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/mutex_scope.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/k8s/client.h"

namespace qv::watcher {

namespace {

using kubernetes::kAuthSecretName;
using kubernetes::kDefaultNamespace;
using kubernetes::kDefaultServiceAccount;

}  // namespace

// ---- new namespaces ---------------------------------------------------------------------------

void SecretsWatcher::handlerAddNewNamespace(const k8s::Namespace& obj) {
  // The initial listing announces every namespace; only recent ones are new.
  const auto age = std::chrono::system_clock::now() - obj.metadata.creationTimestamp;
  if (age > opts_.SkipOlderThan) return;
  // The informers' first listing announces every young namespace; those already provisioned
  // cost no lock.
  if (provisionedInCaches(obj.metadata.name)) return;
  NotificationScope n(*this, "namespace_add");
  // Under the lock like every other writer: a Delete running now must not be undone behind it.
  auto locked = MutexScope::Try(*this);
  if (!locked.held()) return n.failed();  // a later reconcile pass handles it
  if (auto err = processNewNamespace(obj)) {
    if (notAFailure(err)) return;
    n.failed();
    log.Error("failed to process new namespace", "name", obj.metadata.name, err);
  }
}

bool SecretsWatcher::provisionedInCaches(const std::string& ns) {
  k8s::InformerFactory* factory = nullptr;
  ctx::Context c;
  {
    sync::MutexLock l(doneMu);
    factory = informers.get();
    c = handlerCtx_;
  }
  // The factory outlives every delivery of its informers, this one included.
  if (factory == nullptr) return false;
  if (!factory->Secrets().WaitForCacheSync(c) || !factory->ServiceAccounts().WaitForCacheSync(c)) return false;
  if (!factory->Secrets().Get(ns + "/" + kAuthSecretName)) return false;
  auto sa = factory->ServiceAccounts().Get(ns + "/" + kDefaultServiceAccount);
  return sa && kubernetes::HasAuthSecretReference(*sa);
}

bool SecretsWatcher::notAFailure(const errors::Error& err) {
  if (!errors::Is(err, errIntegrationAbsent())) return false;
  log.Debug("integration deleted meanwhile, nothing to repair");
  return true;
}

errors::Error SecretsWatcher::processNewNamespace(const k8s::Namespace& ns) {
  const std::string& name = ns.metadata.name;
  const log::Logger nsLog = log.With(log::String("namespace", name));
  nsLog.Info("get new namespace event");
  if (auto err = createAuthSecret(handlerContext(), name)) return err;

  auto sa = k8s->GetServiceAccount(handlerContext(), name, kDefaultServiceAccount);
  if (!sa.ok()) return errors::Wrap("failed to get default service account", sa.error());
  // Namespaces younger than the age limit are announced again whenever informers start (a create,
  // a new leader): a second entry would pile up, and a delete removes only one.
  if (kubernetes::HasAuthSecretReference(*sa)) return {};
  kubernetes::AppendAuthSecretReference(*sa);
  if (auto err = beforeWrite()) return err;
  nsLog.Info("update default service account");
  // Carries the version just read: a concurrent change makes it fail rather than be overwritten.
  auto updated = k8s->UpdateServiceAccount(handlerContext(), name, *sa);
  if (!updated.ok()) return errors::Wrap("failed to update default service account", updated.error());
  noteWrite();
  return {};
}

errors::Error SecretsWatcher::createAuthSecret(const ctx::Context& c, const std::string& toNamespace) {
  auto existing = k8s->GetSecret(c, toNamespace, kAuthSecretName);
  if (existing.ok()) return {};
  if (!k8s::IsNotFound(existing.error())) {
    return errors::Wrap("failed to get secret from new namespace", existing.error());
  }
  auto source = k8s->GetSecret(c, kDefaultNamespace, kAuthSecretName);
  if (!source.ok()) return errors::Wrap("failed to get secret from default namespace", source.error());

  // A fresh object: neither the source's metadata nor its original JSON travel with the copy.
  k8s::Secret copy;
  copy.metadata.name = kAuthSecretName;
  copy.type = kubernetes::kAuthSecretType;
  copy.data = source->data;

  if (auto err = beforeWrite()) return err;
  log.Info("create secret", "namespace", toNamespace);
  auto created = k8s->CreateSecret(c, toNamespace, copy);
  if (!created.ok() && !k8s::IsAlreadyExists(created.error())) {
    return errors::Wrap("failed to create secret in new namespace", created.error());
  }
  if (created.ok()) noteWrite();
  return {};
}

// ---- the auth secret's copies -----------------------------------------------------------------

// A resync notification (old and new at one version) of an object handled to completion at that
// version has nothing to do: the object cannot have changed without a new version, and a change
// arrives as a notification of its own, which is never skipped here. So a stale resync never
// restores over a later write, and a needed repair is never hidden. Memo entries are set only
// after a success, dropped on deletion, and all cleared when watching starts.
void SecretsWatcher::handlerUpdateSecret(const k8s::Secret& oldObj, const k8s::Secret& newObj) {
  if (newObj.metadata.name != kAuthSecretName) return;
  NotificationScope n(*this, "secret_update");
  const bool resync = oldObj.metadata.resourceVersion == newObj.metadata.resourceVersion;
  if (!resync && newObj.metadata.namespace_ == kDefaultNamespace) {
    // Copies judged equal to the old "default" copy are judged again.
    handledSecrets_.Clear();
  }
  if (resync && paths_.memo && handledSecrets_.Matches(newObj.metadata.uid, newObj.metadata.resourceVersion)) return;
  auto locked = MutexScope::Try(*this);
  if (!locked.held()) return n.failed();  // a later resync or reconcile pass handles it

  auto versionToSkip = GetResourceVersionToSkip(newObj.metadata.uid);
  if (!versionToSkip.ok()) {
    n.failed();
    log.Error("failed to get resource version to skip", versionToSkip.error());
    return;
  }
  // A resync compares again: a copy the daemon wrote may since have fallen behind a changed
  // "default" copy (an update that failed part-way, a "default" copy made anew while nobody
  // watched). The memo above keeps that to one comparison per change of the "default" copy.
  if (!resync && *versionToSkip == newObj.metadata.resourceVersion) {
    log.Debug("skip secret update", "name", newObj.metadata.name, "namespace", newObj.metadata.namespace_, "uid",
              newObj.metadata.uid);
    handledSecrets_.Set(newObj.metadata.uid, newObj.metadata.resourceVersion);
    return;
  }
  if (auto err = processSecretUpdate(newObj)) {
    if (notAFailure(err)) return;
    n.failed();
    log.Error("failed to process secret update", "name", newObj.metadata.name, err);
  }
}

errors::Error SecretsWatcher::processSecretUpdate(const k8s::Secret& secret) {
  const std::string& ns = secret.metadata.namespace_;
  const log::Logger nsLog = log.With(log::String("namespace", ns));
  nsLog.Info("handle registry auth secret update");
  if (ns == kDefaultNamespace) {
    nsLog.Warn("registry auth secret has been updated in default namespace, skip it");
    return {};
  }

  // The notification is metadata only and may be stale: compare the secret as it is now.
  auto current = k8s->GetSecret(handlerContext(), ns, kAuthSecretName);
  if (!current.ok()) {
    if (!k8s::IsNotFound(current.error())) return errors::Wrap("failed to get registry auth secret", current.error());
    log.Error("registry auth secret not found");
    if (auto err = createAuthSecret(handlerContext(), ns)) return errors::Wrap("failed to create registry auth secret", err);
    return {};
  }
  const uint64_t generation = handledSecrets_.Generation();  // before the "default" copy is read
  auto reference = k8s->GetSecret(handlerContext(), kDefaultNamespace, kAuthSecretName);
  if (!reference.ok()) return errors::Wrap("failed to get default registry auth secret", reference.error());
  if (current->data == reference->data) {
    handledSecrets_.SetIfGeneration(generation, current->metadata.uid, current->metadata.resourceVersion);
    return {};
  }

  nsLog.Info("update secret with values from default namespace");
  k8s::Secret restored = std::move(*current);
  restored.data = reference->data;  // labels, annotations, type and version stay as read
  if (auto err = beforeWrite()) return err;
  log.Info("restore registry auth secret");
  auto updated = k8s->UpdateSecret(handlerContext(), ns, restored);
  if (!updated.ok()) return errors::Wrap("failed to update registry auth secret", updated.error());
  noteWrite();
  if (auto err = SetResourceVersionToSkip(updated->metadata.uid, updated->metadata.resourceVersion)) {
    log.Error("failed to set secret resource version to skip", err);
    return errors::Wrap("failed to set secret resource version to skip", err);
  }
  handledSecrets_.SetIfGeneration(generation, updated->metadata.uid, updated->metadata.resourceVersion);
  return {};
}

void SecretsWatcher::handlerSecretAdd(const k8s::Secret& obj) {
  // A "default" copy made anew (its deletion may have gone unseen in a watch gap) may carry other
  // data: every copy is compared again at the next resync.
  if (obj.metadata.name != kAuthSecretName || obj.metadata.namespace_ != kDefaultNamespace) return;
  if (noteDefaultCopy(obj.metadata.uid)) handledSecrets_.Clear();
}

bool SecretsWatcher::noteDefaultCopy(const std::string& uid) {
  sync::MutexLock l(defaultCopyMu_);
  if (defaultCopyUID_ == uid) return false;
  defaultCopyUID_ = uid;
  return true;
}

void SecretsWatcher::handlerSecretDelete(const k8s::DeletedObject<k8s::Secret>& obj) {
  if (const auto* unseen = std::get_if<k8s::DeletedFinalStateUnknown<k8s::Secret>>(&obj)) {
    // A final state nobody saw is not acted on; but the "default" copy may be gone, so nothing
    // judged against it stands.
    if (unseen->key == std::string(kDefaultNamespace) + "/" + kAuthSecretName) handledSecrets_.Clear();
    if (!unseen->obj.metadata.uid.empty() && unseen->obj.metadata.name == kAuthSecretName) {
      dropRecord(unseen->obj.metadata.uid);
    }
    return;
  }
  const auto* secret = std::get_if<k8s::Secret>(&obj);
  if (secret == nullptr || secret->metadata.name != kAuthSecretName) return;
  const k8s::ObjectMeta& m = secret->metadata;
  handledSecrets_.Drop(m.uid);
  if (m.namespace_ == kDefaultNamespace) handledSecrets_.Clear();
  NotificationScope n(*this, "secret_delete");
  // The record of a deleted object is never needed again (UIDs are not reused).
  RecordDropper dropAtEnd{*this, m.uid};
  auto locked = MutexScope::Try(*this);
  if (!locked.held()) return n.failed();  // a later resync or reconcile pass handles it

  log.Debug("get registry auth secret delete event", "name", m.name, "namespace", m.namespace_, "resourceVersion",
            m.resourceVersion, "uid", m.uid);
  if (kubernetes::HasDeleteMark(*secret)) {
    log.Debug("secret marked to delete by qv-registry-adm, skip");
    return;
  }
  auto versionToSkip = GetResourceVersionToSkip(m.uid);
  if (!versionToSkip.ok()) {
    n.failed();
    log.Error("failed to get resource version to skip", versionToSkip.error());
    return;
  }
  log.Debug("get resource version to skip", "uid", m.uid, "versionToSkip", *versionToSkip, "resourceVersion",
            m.resourceVersion);
  if (!versionToSkip->empty() && *versionToSkip == m.resourceVersion) {
    log.Debug("skip secret deletion", "name", m.name, "namespace", m.namespace_);
    return;
  }
  if (auto err = processSecretDelete(*secret)) {
    if (notAFailure(err)) return;
    n.failed();
    log.Error("failed to process secret delete", "name", m.name, err);
  }
}

errors::Error SecretsWatcher::processSecretDelete(const k8s::Secret& secret) {
  const std::string& ns = secret.metadata.namespace_;
  const log::Logger nsLog = log.With(log::String("namespace", ns));
  nsLog.Info("handle registry auth secret delete");

  auto n = k8s->GetNamespace(handlerContext(), ns);
  if (!n.ok() && !k8s::IsNotFound(n.error())) return errors::Wrap("failed to get namespace", n.error());
  if (!n.ok() || n->phase == "Terminating") {
    nsLog.Info("namespace has been deleted, skipping secret restore");
    return {};
  }
  if (ns == kDefaultNamespace) {
    nsLog.Warn("registry auth secret has been deleted in default namespace, skipping");
    return {};
  }
  if (auto err = createAuthSecret(handlerContext(), ns)) {
    if (!errors::Is(err, errIntegrationAbsent())) nsLog.Error("failed to create registry auth secret", err);
    return errors::Wrap("failed to create registry auth secret", err);
  }
  log.Info("registry auth secret has been restored", "namespace", ns);
  if (auto err = addAuthSecretToSA(handlerContext(), ns)) {
    return errors::Wrap("failed to add registry secret to default service account", err);
  }
  return {};
}

errors::Error SecretsWatcher::addAuthSecretToSA(const ctx::Context& c, const std::string& ns) {
  log.Debug("adding auth secret to SA", "namespace", ns);
  auto sa = k8s->GetServiceAccount(c, ns, kDefaultServiceAccount);
  if (!sa.ok()) return errors::Wrap("failed to get SA", sa.error());
  if (kubernetes::HasAuthSecretReference(*sa)) {
    handledServiceAccounts_.Set(sa->metadata.uid, sa->metadata.resourceVersion);
    return {};
  }
  kubernetes::AppendAuthSecretReference(*sa);
  if (auto err = beforeWrite()) return err;
  log.Debug("updating SA with auth secret", "namespace", ns);
  auto updated = k8s->UpdateServiceAccount(c, ns, *sa);
  if (!updated.ok()) return errors::Wrap("failed to update SA", updated.error());
  noteWrite();
  if (auto err = SetResourceVersionToSkip(updated->metadata.uid, updated->metadata.resourceVersion)) {
    // The reference is in place; the echo of this write finds it and changes nothing.
    log.Error("failed to set SA resource version to skip", err);
    return {};
  }
  handledServiceAccounts_.Set(updated->metadata.uid, updated->metadata.resourceVersion);
  return {};
}

// ---- the `default` service accounts -----------------------------------------------------------

void SecretsWatcher::handlerSAUpdate(const k8s::ServiceAccount& oldObj, const k8s::ServiceAccount& newObj) {
  if (newObj.metadata.name != kDefaultServiceAccount) return;
  NotificationScope n(*this, "sa_update");
  const bool resync = oldObj.metadata.resourceVersion == newObj.metadata.resourceVersion;
  if (resync && paths_.memo && handledServiceAccounts_.Matches(newObj.metadata.uid, newObj.metadata.resourceVersion)) {
    return;
  }
  auto locked = MutexScope::Try(*this);
  if (!locked.held()) return n.failed();  // a later resync or reconcile pass handles it

  auto versionToSkip = GetResourceVersionToSkip(newObj.metadata.uid);
  if (!versionToSkip.ok()) {
    n.failed();
    log.Error("failed to get resource version to skip", versionToSkip.error());
    return;
  }
  if (*versionToSkip == newObj.metadata.resourceVersion) {
    handledServiceAccounts_.Set(newObj.metadata.uid, newObj.metadata.resourceVersion);
    return;
  }
  if (auto err = processServiceAccountUpdate(newObj)) {
    if (notAFailure(err)) return;
    n.failed();
    log.Error("failed to process service account update", "name", newObj.metadata.name, err);
  }
}

errors::Error SecretsWatcher::processServiceAccountUpdate(const k8s::ServiceAccount& sa) {
  const std::string& ns = sa.metadata.namespace_;
  const log::Logger nsLog = log.With(log::String("namespace", ns));
  nsLog.Info("handle default service account update");
  std::optional<k8s::ServiceAccount> deleted;
  {
    sync::MutexLock l(deletedAccountsMu_);
    if (auto it = deletedAccounts_.find(ns); it != deletedAccounts_.end()) deleted = it->second;
  }
  if (deleted && deleted->metadata.uid != sa.metadata.uid) {
    auto updated = writeBackDeletedAccount(nsLog, sa, *deleted);
    if (!updated.ok()) return updated.error();
    nsLog.Info("default SA has been restored");
    return {};
  }
  if (kubernetes::HasAuthSecretReference(sa)) {
    handledServiceAccounts_.Set(sa.metadata.uid, sa.metadata.resourceVersion);
    return {};
  }

  auto secret = k8s->GetSecret(handlerContext(), ns, kAuthSecretName);
  if (!secret.ok()) {
    if (!k8s::IsNotFound(secret.error())) return errors::Wrap("failed to get secret from namespace", secret.error());
    if (auto err = createAuthSecret(handlerContext(), ns)) {
      if (!errors::Is(err, errIntegrationAbsent())) nsLog.Error("failed to create auth secret", err);
      return errors::Wrap("failed to create auth secret", err);
    }
  }

  // The notified object itself goes back, with the version it was notified at.
  k8s::ServiceAccount restored = sa;
  kubernetes::AppendAuthSecretReference(restored);
  if (auto err = beforeWrite()) return err;
  nsLog.Info("restore default service account");
  auto updated = k8s->UpdateServiceAccount(handlerContext(), ns, restored);
  if (!updated.ok()) return errors::Wrap("failed to update default service account", updated.error());
  noteWrite();
  if (auto err = SetResourceVersionToSkip(updated->metadata.uid, updated->metadata.resourceVersion)) {
    log.Error("failed to set SA resource version to skip", err);
    return errors::Wrap("failed to set SA resource version to skip", err);
  }
  handledServiceAccounts_.Set(updated->metadata.uid, updated->metadata.resourceVersion);
  return {};
}

void SecretsWatcher::handlerSADelete(const k8s::DeletedObject<k8s::ServiceAccount>& obj) {
  if (const auto* unseen = std::get_if<k8s::DeletedFinalStateUnknown<k8s::ServiceAccount>>(&obj)) {
    if (!unseen->obj.metadata.uid.empty() && unseen->obj.metadata.name == kDefaultServiceAccount) {
      dropRecord(unseen->obj.metadata.uid);
    }
    return;
  }
  const auto* sa = std::get_if<k8s::ServiceAccount>(&obj);
  if (sa == nullptr || sa->metadata.name != kDefaultServiceAccount) return;
  const k8s::ObjectMeta& m = sa->metadata;
  handledServiceAccounts_.Drop(m.uid);
  NotificationScope n(*this, "sa_delete");
  RecordDropper dropAtEnd{*this, m.uid};
  auto locked = MutexScope::Try(*this);
  if (!locked.held()) return n.failed();  // a later resync or reconcile pass handles it

  log.Debug("get default SA delete event", "name", m.name, "namespace", m.namespace_, "resourceVersion",
            m.resourceVersion, "UID", m.uid);
  auto versionToSkip = GetResourceVersionToSkip(m.uid);
  if (!versionToSkip.ok()) {
    n.failed();
    log.Error("failed to get resource version to skip", versionToSkip.error());
    return;
  }
  if (!versionToSkip->empty() && *versionToSkip == m.resourceVersion) {
    log.Debug("skip SA deletion", "name", m.name, "namespace", m.namespace_);
    return;
  }
  if (auto err = processSADelete(*sa)) {
    if (notAFailure(err)) return;
    n.failed();
    log.Error("failed to process SA delete", "name", m.name, err);
  }
}

errors::Error SecretsWatcher::processSADelete(const k8s::ServiceAccount& sa) {
  const std::string& ns = sa.metadata.namespace_;
  const log::Logger nsLog = log.With(log::String("namespace", ns));
  nsLog.Info("handle default SA delete");

  auto n = k8s->GetNamespace(handlerContext(), ns);
  if (!n.ok() && !k8s::IsNotFound(n.error())) return errors::Wrap("failed to get namespace", n.error());
  if (!n.ok() || n->phase == "Terminating") {
    nsLog.Info("namespace has been deleted, skipping SA restore");
    return {};
  }

  // The account as it is now (the service-account controller re-creates it): the deleted one's
  // pull secrets, labels and annotations go back onto it, with its version, so that a concurrent
  // change makes this write fail rather than be overwritten.
  auto current = k8s->GetServiceAccount(handlerContext(), ns, kDefaultServiceAccount);
  if (!current.ok() && !k8s::IsNotFound(current.error())) {
    return errors::Wrap("failed to get default service account", current.error());
  }
  if (!current.ok()) {
    nsLog.Info("default SA not found, restored once it exists again");
    sync::MutexLock l(deletedAccountsMu_);
    deletedAccounts_[ns] = sa;
    return {};
  }
  auto updated = writeBackDeletedAccount(nsLog, *current, sa);
  if (!updated.ok()) return updated.error();
  nsLog.Info("default SA has been restored");
  return {};
}

errors::Result<k8s::ServiceAccount> SecretsWatcher::writeBackDeletedAccount(const log::Logger& nsLog,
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
  if (auto err = beforeWrite()) return err;
  const std::string& ns = deleted.metadata.namespace_;
  auto updated = k8s->UpdateServiceAccount(handlerContext(), ns, restored);
  if (!updated.ok()) {
    nsLog.Error("failed to recreate default SA", updated.error());
    return errors::Wrap("failed to recreate default SA", updated.error());
  }
  noteWrite();
  {
    sync::MutexLock l(deletedAccountsMu_);
    deletedAccounts_.erase(ns);
  }
  if (auto err = SetResourceVersionToSkip(updated->metadata.uid, updated->metadata.resourceVersion)) {
    log.Error("failed to set SA resource version to skip", err);
    return errors::Wrap("failed to set SA resource version to skip", err);
  }
  handledServiceAccounts_.Set(updated->metadata.uid, updated->metadata.resourceVersion);
  return std::move(*updated);
}

void SecretsWatcher::handlerNamespaceDelete(const k8s::DeletedObject<k8s::Namespace>& obj) {
  const std::string* ns = nullptr;
  if (const auto* seen = std::get_if<k8s::Namespace>(&obj)) ns = &seen->metadata.name;
  if (const auto* unseen = std::get_if<k8s::DeletedFinalStateUnknown<k8s::Namespace>>(&obj)) ns = &unseen->obj.metadata.name;
  if (ns == nullptr) return;
  // A deleted account kept for its namespace's next `default` account has none to go to now.
  sync::MutexLock l(deletedAccountsMu_);
  deletedAccounts_.erase(*ns);
}

void SecretsWatcher::dropRecord(const std::string& uid) {
  if (auto err = DeleteResourceVersionToSkip(uid)) {
    // Left behind: a stale record of a dead UID matches nothing.
    log.Warn("failed to delete resource version to skip", "uid", uid, err);
  }
}

}  // namespace qv::watcher
