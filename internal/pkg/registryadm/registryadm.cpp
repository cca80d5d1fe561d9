#include "internal/pkg/registryadm/registryadm.h"

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/mutex_scope.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"

namespace qv::registryadm {

namespace {

std::vector<std::string> RegistryIDs(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// Every operation starts from the namespaces in the order the cluster lists them.
errors::Result<std::vector<k8s::Namespace>> listNamespaces(k8s::Client& k8s, const ctx::Context& c,
                                                           const log::Logger& log) {
  auto namespaces = k8s.ListNamespaces(c);
  if (!namespaces.ok()) {
    log.Error("failed to get namespaces", namespaces.error());
    return errors::Wrap("failed to get namespaces", namespaces.error());
  }
  return namespaces;
}

}  // namespace

const errors::Error& errNoTokenValue() {
  static const errors::Error e = errors::New("token ID is changed, but token value is empty");
  return e;
}

RegistryAdm::RegistryAdm(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                         std::shared_ptr<watcher::SecretsWatcher> watcher, RegistryAdmOptions opts)
    : log_(std::move(log)), k8s_(std::move(k8s)), watcher_(std::move(watcher)), opts_(std::move(opts)) {}

std::shared_ptr<RegistryAdm> NewRegistryAdm(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                            std::shared_ptr<watcher::SecretsWatcher> watcher,
                                            RegistryAdmOptions opts) {
  return std::make_shared<RegistryAdm>(std::move(log), std::move(k8s), std::move(watcher), std::move(opts));
}

errors::Error RegistryAdm::CreateRegistriesIntegration(const ctx::Context& c, const log::Logger& log,
                                                       const qvclusteradm::CreateRegistriesIntegrationTask& task) {
  log.Debug("creating registries integration");
  auto locked = watcher::MutexScope::Wait(*watcher_);

  // Built once: every namespace gets the same object, never one carrying a previous create's metadata.
  const k8s::Secret secret = kubernetes::prepareAuthSecret(opts_.RegistryHost, task.token_value(), task.token_id(),
                                              RegistryIDs(task.registry_ids()));

  auto namespaces = listNamespaces(*k8s_, c, log);
  if (!namespaces.ok()) return namespaces.error();
  for (const k8s::Namespace& ns : *namespaces) {
    const std::string& name = ns.metadata.name;
    log.Debug("creating auth secret", "namespace", name);
    auto created = k8s_->CreateSecret(c, name, secret);
    if (created.ok()) {
      log.Debug("auth secret created", "namespace", name);
      if (auto err = watcher_->SetResourceVersionToSkip(created->metadata.uid, created->metadata.resourceVersion)) {
        log.Error("failed to set secret resource version to skip", err);
        return errors::Wrap("failed to set secret resource version to skip", err);
      }
    } else if (k8s::IsAlreadyExists(created.error())) {
      log.Info("auth secret already exists", "namespace", name);
    } else {
      log.Error("failed to create secret", created.error());
      return errors::Wrap("failed to create secret", created.error());
    }

    auto sa = k8s_->GetServiceAccount(c, name, kubernetes::kDefaultServiceAccount);
    if (!sa.ok()) {
      log.Error("failed to get SA", "namespace", name, sa.error());
      return errors::Wrap("failed to get SA", sa.error());
    }
    if (kubernetes::HasAuthSecretReference(*sa)) {
      log.Info("auth secret already added to SA");
      continue;
    }
    kubernetes::AppendAuthSecretReference(*sa);
    log.Debug("updating SA with auth secret", "namespace", name);
    auto updated = k8s_->UpdateServiceAccount(c, name, *sa);
    if (!updated.ok()) {
      log.Error("failed to update SA", "namespace", name, updated.error());
      return errors::Wrap("failed to update SA", updated.error());
    }
    if (auto err = watcher_->SetResourceVersionToSkip(updated->metadata.uid, updated->metadata.resourceVersion)) {
      log.Error("failed to set SA resource version to skip", err);
      return errors::Wrap("failed to set SA resource version to skip", err);
    }
  }

  if (auto err = watcher_->Enable()) {
    log.Error("failed to enable secret watcher", err);
    return errors::Wrap("failed to enable secret watcher", err);
  }
  return {};
}

errors::Error RegistryAdm::UpdateRegistriesIntegration(const ctx::Context& c, const log::Logger& log,
                                                       const qvclusteradm::UpdateRegistriesIntegrationTask& task) {
  log.Debug("updating registries integration");
  auto locked = watcher::MutexScope::Wait(*watcher_);

  auto namespaces = listNamespaces(*k8s_, c, log);
  if (!namespaces.ok()) return namespaces.error();
  const std::vector<std::string> registryIDs = RegistryIDs(task.registry_ids());
  for (const k8s::Namespace& ns : *namespaces) {
    const std::string& name = ns.metadata.name;
    auto secret = k8s_->GetSecret(c, name, kubernetes::kAuthSecretName);
    if (!secret.ok()) {
      log.Error("failed to get secret", "namespace", name, secret.error());
      return errors::Wrap("failed to get secret", secret.error());
    }
    log.Debug("updating auth secret", "namespace", name, "uid", secret->metadata.uid);

    auto& data = secret->data;
    auto stored = data.find(kubernetes::kTokenIDKey);
    const std::string storedTokenID = stored == data.end() ? "" : stored->second;
    const bool tokenChanged = !task.token_id().empty() && task.token_id() != storedTokenID;
    if (tokenChanged) {
      if (task.token_value().empty()) return errNoTokenValue();
      data[kubernetes::kTokenIDKey] = task.token_id();
    }
    data[kubernetes::kRegistryIDsKey] = kubernetes::JoinRegistryIDs(registryIDs);
    if (!task.token_id().empty() && !task.token_value().empty()) {
      data = kubernetes::prepareAuthSecret(opts_.RegistryHost, task.token_value(), task.token_id(), registryIDs).data;
    }

    auto updated = k8s_->UpdateSecret(c, name, *secret);
    if (!updated.ok()) {
      log.Error("failed to update secret", "namespace", name, updated.error());
      return errors::Wrap("failed to update secret", updated.error());
    }
    log_.Debug("set resource version to skip", "namespace", name, "uid", updated->metadata.uid);
    if (auto err = watcher_->SetResourceVersionToSkip(updated->metadata.uid, updated->metadata.resourceVersion)) {
      log.Error("failed to set secret resource version to skip", err);
      return errors::Wrap("failed to set secret resource version to skip", err);
    }
  }
  return {};
}

errors::Error RegistryAdm::DeleteRegistriesIntegration(const ctx::Context& c, const log::Logger& log) {
  log.Debug("deleting registries integration");
  auto locked = watcher::MutexScope::Wait(*watcher_);

  auto namespaces = listNamespaces(*k8s_, c, log);
  if (!namespaces.ok()) return namespaces.error();
  for (const k8s::Namespace& ns : *namespaces) {
    const std::string& name = ns.metadata.name;
    log.Debug("deleting auth secret", "namespace", name);
    auto secret = k8s_->GetSecret(c, name, kubernetes::kAuthSecretName);
    if (!secret.ok() && k8s::IsNotFound(secret.error())) {
      log.Info("auth secret not found");
    } else if (!secret.ok()) {
      // Without the secret as read it can be neither marked nor deleted. Stop here rather than
      // strip the reference and switch the watcher off over a copy that stays behind.
      log.Error("failed to delete secret", secret.error());
      return errors::Wrap("failed to delete secret", secret.error());
    } else {
      secret->metadata.annotations[kubernetes::DeleteMarkAnnotation] = kubernetes::kDeleteMarkValue;
      auto marked = k8s_->UpdateSecret(c, name, *secret);
      if (!marked.ok()) {
        log.Error("failed to mark secret as to delete", marked.error());
        return errors::Wrap("failed to mark secret as to delete", marked.error());
      }
      if (auto err = watcher_->SetResourceVersionToSkip(marked->metadata.uid, marked->metadata.resourceVersion)) {
        log.Error("failed to set secret resource version to skip", err);
      }
      if (auto err = k8s_->DeleteSecret(c, name, kubernetes::kAuthSecretName)) {
        log.Error("failed to delete secret", err);
      }
    }

    auto sa = k8s_->GetServiceAccount(c, name, kubernetes::kDefaultServiceAccount);
    if (!sa.ok()) {
      log.Error("failed to get SA", "namespace", name, sa.error());
      return errors::Wrap("failed to get SA", sa.error());
    }
    if (!kubernetes::RemoveAuthSecretReference(*sa)) continue;
    log.Debug("updating SA without auth secret", "namespace", name);
    auto updated = k8s_->UpdateServiceAccount(c, name, *sa);
    if (!updated.ok()) {
      log.Error("failed to update SA", "namespace", name, updated.error());
      return errors::Wrap("failed to update SA", updated.error());
    }
    if (auto err = watcher_->SetResourceVersionToSkip(updated->metadata.uid, updated->metadata.resourceVersion)) {
      log.Error("failed to set SA resource version to skip", err);
    }
  }

  if (auto err = watcher_->Disable()) {
    log.Error("failed to disable secret watcher", err);
    return errors::Wrap("failed to disable secret watcher", err);
  }
  return {};
}

}  // namespace qv::registryadm
