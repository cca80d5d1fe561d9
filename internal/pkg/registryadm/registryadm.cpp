/*
 * Creates, updates and removes the registry auth secret across the cluster's namespaces, along
 * with the references to it on their service accounts. Each operation takes the distributed mutex,
 * lists the namespaces and walks them one by one. Before a cluster write it checks that the mutex
 * is still held, and after writing an object it records the version the server returned. Create
 * enables the secrets watcher as its last step, and Delete disables it once its walk is done. Most
 * failures end the walk at once, and what was written before them stays.
 */
#include "internal/pkg/registryadm/registryadm.h"

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/coordination/mutex_scope.h"
#include "internal/pkg/coordination/record.h"
#include "pkg/k8s/encoding.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"

namespace qv::registryadm {

namespace {

std::vector<std::string> RegistryIDs(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// Joins with commas and no trailing one: {"a", "b"} gives "a,b", and an empty list gives an empty
// string.
std::string joinRegistryIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); i++) {
    if (i) out += ',';
    out += ids[i];
  }
  return out;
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

// Whether the call got the distributed mutex (logged when not); without it nothing may be written.
errors::Error lockOrFail(coordination::MutexScope& locked, const log::Logger& log) {
  // A MutexScope can exist without holding the mutex, so each operation calls this right after
  // lock(). An empty Error means success, which is why callers can write `if (auto err = ...)
  // return err;`.
  if (locked.held()) return {};
  log.Error("failed to lock distributed mutex", locked.err());
  return errors::Wrap("failed to lock distributed mutex", locked.err());
}

// Before each write: a hold that may have been lost (the session expired while this replica was
// frozen) must not write over what the next holder wrote.
errors::Error stillHeld(coordination::ReplicaLock& resourceLocker, const log::Logger& log) {
  // Asks the locker itself and not the MutexScope, whose held() was tested once at the start of
  // the operation.
  auto err = resourceLocker.CheckHold();
  if (!err) return {};
  log.Error("failed to keep distributed mutex", err);
  return errors::Wrap("failed to keep distributed mutex", err);
}

// Records the version of an object this call wrote; a failure is logged here and returned.
errors::Error recordWrite(coordination::KeyRecords& resourceLocker, const ctx::Context& c, const log::Logger& log,
                          const k8s::ObjectMeta& m, const char* kind) {
  // Whether a failure matters is left to the caller: Create and Update stop on it, Delete goes on.
  auto err = coordination::RecordWrite(resourceLocker, c, log, m, kind);
  if (err) log.Error(coordination::RecordWriteFailure(kind), err.cause());
  return err;
}

// A write that failed: logged with its namespace, and returned.
errors::Error writeFailed(const log::Logger& log, const std::string& what, const std::string& ns, const errors::Error& err) {
  // One text serves both the log line and the returned error. The namespace goes only into the
  // log.
  log.Error(what, "namespace", ns, err);
  return errors::Wrap(what, err);
}

}  // namespace

const errors::Error& errNoTokenValue() {
  // Built on first use and shared from then on; the language runs this initialisation once even
  // when several threads arrive together.
  static const errors::Error e = errors::New("token ID is changed, but token value is empty");
  return e;
}

// Fills in no namespace, UID or resource version, so one result can be created in any number of
// namespaces. Update and alignDefaultCopy take only its data. With host `h` and token value `abc`
// the config reads {"auths":{"h":{"auth":"dG9rZW46YWJj"}}}, the auth part being the Base64 form of
// `token:abc`.
k8s::Secret prepareAuthSecret(const std::string& registryHost, const std::string& tokenValue,
                              const std::string& tokenID, const std::vector<std::string>& registryIDs) {
  k8s::Secret s;
  s.metadata.name = kubernetes::kAuthSecretName;
  s.type = kubernetes::kAuthSecretType;
  // The host goes in verbatim: it is the operator's own configuration value.
  s.data[kubernetes::kDockerConfigJSONKey] = "{\"auths\":{\"" + registryHost + "\":{\"auth\":\"" +
                                             k8s::Base64Encode("token:" + tokenValue) + "\"}}}";
  // Kept next to the credentials so that Update can tell a new token from the stored one by
  // comparing IDs.
  s.data[kubernetes::kTokenIDKey] = tokenID;
  s.data[kubernetes::kRegistryIDsKey] = joinRegistryIDs(registryIDs);
  return s;
}

// Both shared pointers are dereferenced without a test throughout the operations, so neither may
// be null.
RegistryAdm::RegistryAdm(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                         std::shared_ptr<coordination::ResourceLocker> resourceLocker, RegistryAdmOptions opts)
    : log_(std::move(log)), k8s_(std::move(k8s)), resourceLocker_(std::move(resourceLocker)), opts_(std::move(opts)) {}

std::shared_ptr<RegistryAdm> NewRegistryAdm(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                            std::shared_ptr<coordination::ResourceLocker> resourceLocker,
                                            RegistryAdmOptions opts) {
  return std::make_shared<RegistryAdm>(std::move(log), std::move(k8s), std::move(resourceLocker), std::move(opts));
}

// Create and Update skip a namespace that fails this test. Delete does not ask, so it also reaches
// copies in namespaces that have since left the scope.
bool RegistryAdm::inScope(const k8s::Namespace& ns) const {
  return opts_.Scope.NamespaceInScope(ns.metadata.name, ns.metadata.labels, ns.metadata.annotations);
}

// Collects the accounts in up to two steps: `default` by a direct read when the scope names it,
// then either a filtered listing of the namespace or one read for each configured name. The
// objects come back whole, ready to be changed and written again.
errors::Result<std::vector<k8s::ServiceAccount>> RegistryAdm::accountsInScope(const ctx::Context& c,
                                                                              const log::Logger& log,
                                                                              const std::string& ns) {
  const scope::Scope& s = opts_.Scope;
  auto getFailed = [&](const errors::Error& err) {
    log.Error("failed to get SA", "namespace", ns, err);
    return errors::Wrap("failed to get SA", err);
  };
  std::vector<k8s::ServiceAccount> out;
  if (s.DefaultAccountByName()) {
    auto sa = k8s_->GetServiceAccount(c, ns, kubernetes::kDefaultServiceAccount);
    // A missing `default` account is an error here, unlike a missing named account further down.
    if (!sa.ok()) return getFailed(sa.error());
    out.push_back(std::move(*sa));
  }
  if (s.ListsAccounts()) {
    auto all = k8s_->ListServiceAccounts(c, ns);
    if (!all.ok()) {
      log.Error("failed to list SAs", "namespace", ns, all.error());
      return errors::Wrap("failed to list SAs", all.error());
    }
    for (auto& sa : *all) {
      // Already fetched above, and a second entry would have the caller handle the same account
      // twice. When the scope does not take `default` by name, it goes through the same filter as
      // the others.
      if (sa.metadata.name == kubernetes::kDefaultServiceAccount && s.DefaultAccountByName()) continue;
      if (s.AccountInScope(sa.metadata.name, sa.metadata.annotations)) out.push_back(std::move(sa));
    }
    return out;
  }
  for (const auto& name : s.AccountNames()) {
    // In this branch `default` enters only through the read by name above, even if it is also
    // among the configured names.
    if (name == kubernetes::kDefaultServiceAccount) continue;
    auto sa = k8s_->GetServiceAccount(c, ns, name);
    // A configured name need not exist in every namespace, so a missing account is passed over;
    // any other error ends the call.
    if (!sa.ok() && k8s::IsNotFound(sa.error())) continue;
    if (!sa.ok()) return getFailed(sa.error());
    out.push_back(std::move(*sa));
  }
  return out;
}

// Writes the account as the caller has already changed it and returns the server's version of it,
// whose metadata the caller then records. `debugMsg` tells in the log whether the reference was
// added or removed.
errors::Result<k8s::ServiceAccount> RegistryAdm::writeAccount(const ctx::Context& c, const log::Logger& log,
                                                              coordination::MutexScope& locked, const std::string& ns,
                                                              const k8s::ServiceAccount& sa, const char* debugMsg) {
  const std::string& account = sa.metadata.name;
  // The `default` account's records stay as they were; another account's name its account.
  if (account == kubernetes::kDefaultServiceAccount) {
    log.Debug(debugMsg, "namespace", ns);
  } else {
    log.Debug(debugMsg, "namespace", ns, "name", account);
  }
  if (auto err = stillHeld(*resourceLocker_, log)) return err;
  // The request runs under the context that Write hands in, not under `c`, here and at the other
  // writes.
  auto updated = locked.Write(c, "PUT", kubernetes::ServiceAccountPath(ns, account),
                              [&](const ctx::Context& w) { return k8s_->UpdateServiceAccount(w, ns, sa); });
  if (!updated.ok()) return writeFailed(log, "failed to update SA", ns, updated.error());
  return updated;
}

// Waits at most LockTimeout. The scope may come back without the mutex, so the caller has to pass
// it to lockOrFail before doing anything else, and keeps it in a local for the whole operation.
coordination::MutexScope RegistryAdm::lock(const ctx::Context& c, const log::Logger& log) {
  return coordination::MutexScope::Wait(*resourceLocker_, c, opts_.LockTimeout, log, opts_.Writes);
}

// Can be repeated after a partial failure: a secret that exists is accepted and an account that
// has the reference is skipped, so a second call passes over finished work. Outside the default
// namespace, an existing secret is left with the data it has.
errors::Error RegistryAdm::CreateRegistriesIntegration(const ctx::Context& c, const log::Logger& log,
                                                       const qvclusteradm::CreateRegistriesIntegrationTask& task) {
  log.Debug("creating registries integration");
  auto locked = lock(c, log);
  if (auto err = lockOrFail(locked, log)) return err;

  // Built once: every namespace gets the same object, never one carrying a previous create's metadata.
  const k8s::Secret secret = prepareAuthSecret(opts_.RegistryHost, task.token_value(), task.token_id(),
                                              RegistryIDs(task.registry_ids()));

  auto namespaces = listNamespaces(*k8s_, c, log);
  if (!namespaces.ok()) return namespaces.error();
  for (const k8s::Namespace& ns : *namespaces) {
    const std::string& name = ns.metadata.name;
    if (!inScope(ns)) {
      log.Debug("namespace out of scope, left alone", "namespace", name);
      continue;
    }
    log.Debug("creating auth secret", "namespace", name);
    if (auto err = stillHeld(*resourceLocker_, log)) return err;
    auto created = locked.Write(c, "POST", kubernetes::SecretsPath(name),
                                [&](const ctx::Context& w) { return k8s_->CreateSecret(w, name, secret); });
    if (created.ok()) {
      log.Debug("auth secret created", "namespace", name);
      // The metadata comes from the server's answer; the `secret` built above has neither a UID
      // nor a version to record.
      if (auto err = recordWrite(*resourceLocker_, c, log, created->metadata, "secret")) return err;
    } else if (k8s::IsAlreadyExists(created.error())) {
      log.Info("auth secret already exists", "namespace", name);
      if (name == kubernetes::kDefaultNamespace) {
        // Every repair copies the "default" copy: it must carry this call's token, or the watcher
        // would spread an earlier integration's credentials.
        if (auto err = alignDefaultCopy(locked, c, log, secret)) return err;
      }
    } else {
      log.Error("failed to create secret", created.error());
      return errors::Wrap("failed to create secret", created.error());
    }

    // Reached for an existing secret too: an earlier call may have stopped after writing the
    // secret and before its accounts were done.
    auto accounts = accountsInScope(c, log, name);
    if (!accounts.ok()) return accounts.error();
    for (k8s::ServiceAccount& sa : *accounts) {
      const std::string& account = sa.metadata.name;
      // The `default` account's records stay as they were; another account's name its account.
      const bool isDefault = account == kubernetes::kDefaultServiceAccount;
      // Without this test a repeated Create would append the same reference again and write the
      // account for nothing.
      if (kubernetes::HasAuthSecretReference(sa)) {
        if (isDefault) {
          log.Info("auth secret already added to SA");
        } else {
          log.Info("auth secret already added to SA", "namespace", name, "name", account);
        }
        continue;
      }
      kubernetes::AppendAuthSecretReference(sa);
      auto updated = writeAccount(c, log, locked, name, sa, "updating SA with auth secret");
      if (!updated.ok()) return updated.error();
      if (auto err = recordWrite(*resourceLocker_, c, log, updated->metadata, "SA")) return err;
    }
  }

  // The watcher is enabled only after every namespace in scope has been handled. Any earlier
  // return leaves its key as it was.
  if (auto err = stillHeld(*resourceLocker_, log)) return err;
  log.Debug("enable secrets watcher");
  if (auto err = resourceLocker_->CreateKey(c, coordination::SecretsWatcherEnabledKey)) {
    log.Error("failed to enable secret watcher", err);
    return errors::Wrap("failed to enable secret watcher", err);
  }
  return {};
}

// Changes existing copies only. The token is optional: without one the stored credentials stay and
// just the registry IDs are replaced. The watcher's key is not touched.
errors::Error RegistryAdm::UpdateRegistriesIntegration(const ctx::Context& c, const log::Logger& log,
                                                       const qvclusteradm::UpdateRegistriesIntegrationTask& task) {
  log.Debug("updating registries integration");
  auto locked = lock(c, log);
  if (auto err = lockOrFail(locked, log)) return err;

  auto namespaces = listNamespaces(*k8s_, c, log);
  if (!namespaces.ok()) return namespaces.error();
  const std::vector<std::string> registryIDs = RegistryIDs(task.registry_ids());
  for (const k8s::Namespace& ns : *namespaces) {
    const std::string& name = ns.metadata.name;
    if (!inScope(ns)) {
      log.Debug("namespace out of scope, left alone", "namespace", name);
      continue;
    }
    auto secret = k8s_->GetSecret(c, name, kubernetes::kAuthSecretName);
    // Not found counts as a failure too: a namespace in scope without a copy stops the update,
    // while the namespaces before it keep their new data.
    if (!secret.ok()) {
      log.Error("failed to get secret", "namespace", name, secret.error());
      return errors::Wrap("failed to get secret", secret.error());
    }
    log.Debug("updating auth secret", "namespace", name, "uid", secret->metadata.uid);

    // A reference into the secret just read, so the edits below land in the object that is written
    // back, and its metadata stays as read.
    auto& data = secret->data;
    auto stored = data.find(kubernetes::kTokenIDKey);
    const std::string storedTokenID = stored == data.end() ? "" : stored->second;
    // An empty ID in the task means no change. With "7" stored, a task with "" or "7" gives false
    // and one with "8" gives true; a copy that has no stored ID counts as changed for any ID
    // given.
    const bool tokenChanged = !task.token_id().empty() && task.token_id() != storedTokenID;
    if (tokenChanged) {
      // A new ID without its value would label the old credentials with the wrong token, so the
      // call stops before this copy is written.
      if (task.token_value().empty()) return errNoTokenValue();
      data[kubernetes::kTokenIDKey] = task.token_id();
    }
    data[kubernetes::kRegistryIDsKey] = joinRegistryIDs(registryIDs);
    // With both ID and value given, the whole map is rebuilt, even when the ID is the stored one:
    // a new value under the same ID is written too. This replaces the two single edits above and
    // drops any other key the copy had.
    if (!task.token_id().empty() && !task.token_value().empty()) {
      data = prepareAuthSecret(opts_.RegistryHost, task.token_value(), task.token_id(), registryIDs).data;
    }

    if (auto err = stillHeld(*resourceLocker_, log)) return err;
    auto updated = locked.Write(c, "PUT", kubernetes::AuthSecretPath(name),
                                [&](const ctx::Context& w) { return k8s_->UpdateSecret(w, name, *secret); });
    if (!updated.ok()) return writeFailed(log, "failed to update secret", name, updated.error());
    if (auto err = recordWrite(*resourceLocker_, c, log, updated->metadata, "secret")) return err;
  }
  return {};
}

// Goes through all namespaces and, in each, marks the secret, deletes it, and then takes the
// reference off the accounts. A copy that cannot be read or deleted is counted and the walk goes
// on; a failed mark, account read or account write ends the call.
errors::Error RegistryAdm::DeleteRegistriesIntegration(const ctx::Context& c, const log::Logger& log) {
  log.Debug("deleting registries integration");
  auto locked = lock(c, log);
  if (auto err = lockOrFail(locked, log)) return err;

  auto namespaces = listNamespaces(*k8s_, c, log);
  if (!namespaces.ok()) return namespaces.error();
  // Copies that could not be read or deleted: the call does not answer success over them.
  size_t remaining = 0;
  errors::Error firstRemaining;
  auto remains = [&](const errors::Error& err) {
    // Only the first error is kept, the later ones are just counted. Three failures end up as "3
    // copies remain, first" around the first error.
    if (remaining++ == 0) firstRemaining = err;
  };
  for (const k8s::Namespace& ns : *namespaces) {
    const std::string& name = ns.metadata.name;
    log.Debug("deleting auth secret", "namespace", name);
    auto secret = k8s_->GetSecret(c, name, kubernetes::kAuthSecretName);
    // Nothing to delete, but the accounts below are still visited: an earlier Delete may have
    // stopped between the two.
    if (!secret.ok() && k8s::IsNotFound(secret.error())) {
      log.Info("auth secret not found");
    } else if (!secret.ok()) {
      // Without the secret as read it can be neither marked nor deleted: counted, and the
      // reference still goes, so that a second Delete has only the copy left to do.
      log.Error("failed to delete secret", secret.error());
      remains(secret.error());
    } else {
      // The mark is written as an update of its own, so the object already carries it by the time
      // it is deleted.
      secret->metadata.annotations[kubernetes::DeleteMarkAnnotation] = kubernetes::kDeleteMarkValue;
      if (auto err = stillHeld(*resourceLocker_, log)) return err;
      auto marked = locked.Write(c, "PUT", kubernetes::AuthSecretPath(name),
                                 [&](const ctx::Context& w) { return k8s_->UpdateSecret(w, name, *secret); });
      // Without the mark the delete is not attempted, and the call ends here with the watcher's
      // key still in place.
      if (!marked.ok()) {
        log.Error("failed to mark secret as to delete", marked.error());
        return errors::Wrap("failed to mark secret as to delete", marked.error());
      }
      // Not fatal: the copy goes next, and with it what the record was for.
      (void)recordWrite(*resourceLocker_, c, log, marked->metadata, "secret");
      if (auto err = stillHeld(*resourceLocker_, log)) return err;
      // Only the copy just marked: one made or changed since is not this call's to delete.
      auto err = locked.Write(c, "DELETE", kubernetes::AuthSecretPath(name), [&](const ctx::Context& w) {
        // The version comes from `marked`, not from `secret`: marking the copy changed its
        // version, so the one read first would no longer match and the delete would be refused.
        return k8s_->DeleteSecret(w, name, kubernetes::kAuthSecretName,
                                  {marked->metadata.uid, marked->metadata.resourceVersion});
      });
      // Not found means that the copy went away after it was marked. That is the wanted result, so
      // it is treated as deleted and its record is dropped as well.
      if (err && !k8s::IsNotFound(err)) {
        log.Error("failed to delete secret", err);
        remains(err);
      } else if (auto dropped = resourceLocker_->DeleteKey(c, marked->metadata.uid)) {
        // A record of a dead UID matches nothing; it only takes room.
        log.Warn("failed to delete resource version to skip", "namespace", name, dropped);
      }
    }

    // Every namespace, in scope or not: no reference outlives the integration.
    auto accounts = accountsInScope(c, log, name);
    if (!accounts.ok()) return accounts.error();
    for (k8s::ServiceAccount& sa : *accounts) {
      // The return value tells whether there was a reference to remove. Accounts without one are
      // not written.
      if (!kubernetes::RemoveAuthSecretReference(sa)) continue;
      auto updated = writeAccount(c, log, locked, name, sa, "updating SA without auth secret");
      if (!updated.ok()) return updated.error();
      (void)recordWrite(*resourceLocker_, c, log, updated->metadata, "SA");  // logged; the next account goes on
    }
  }

  if (auto err = stillHeld(*resourceLocker_, log)) return err;
  log.Debug("disable secrets watcher");
  // Done even when copies remain, so the watcher is turned off before the error about them is
  // returned.
  if (auto err = resourceLocker_->DeleteKey(c, coordination::SecretsWatcherEnabledKey)) {
    log.Error("failed to disable secret watcher", err);
    return errors::Wrap("failed to disable secret watcher", err);
  }
  if (remaining > 0) {
    return errors::Wrap("failed to delete secret: " + std::to_string(remaining) + " copies remain, first",
                        firstRemaining);
  }
  return {};
}

// Called by Create when the default namespace already has a secret. Brings that copy's data in
// line with `built`; type, labels and other metadata stay as they are.
errors::Error RegistryAdm::alignDefaultCopy(coordination::MutexScope& locked, const ctx::Context& c,
                                            const log::Logger& log, const k8s::Secret& built) {
  const std::string name = kubernetes::kDefaultNamespace;
  // The refused create returned only an error, so the existing object has to be read here. If it
  // has gone in the meantime, Create fails.
  auto current = k8s_->GetSecret(c, name, kubernetes::kAuthSecretName);
  if (!current.ok()) {
    log.Error("failed to get secret", "namespace", name, current.error());
    return errors::Wrap("failed to get secret", current.error());
  }
  // Equal data needs no write, and so no new version to record: repeating a Create with the same
  // token and registry IDs ends here.
  if (current->data == built.data) return {};
  current->data = built.data;  // the version read goes with it: a concurrent change fails this write
  log.Info("update auth secret in default namespace", "namespace", name);
  if (auto err = stillHeld(*resourceLocker_, log)) return err;
  auto updated = locked.Write(c, "PUT", kubernetes::AuthSecretPath(name),
                              [&](const ctx::Context& w) { return k8s_->UpdateSecret(w, name, *current); });
  if (!updated.ok()) return writeFailed(log, "failed to update secret", name, updated.error());
  return recordWrite(*resourceLocker_, c, log, updated->metadata, "secret");
}

}  // namespace qv::registryadm
