// RegistryAdm: create, update and delete the registries integration across every namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/config/config.h"
#include "internal/pkg/coordination/mutex_scope.h"
#include "internal/pkg/coordination/resource_locker.h"
#include "internal/pkg/rpc/registry_adm_interface.h"
#include "internal/pkg/scope/scope.h"
#include "pkg/k8s/client.h"
#include "pkg/log/log.h"

namespace qv::registryadm {

// "token ID is changed, but token value is empty"
const errors::Error& errNoTokenValue();

// The auth secret for a token and a list of registries on `registryHost`.
k8s::Secret prepareAuthSecret(const std::string& registryHost, const std::string& tokenValue,
                              const std::string& tokenID, const std::vector<std::string>& registryIDs);

struct RegistryAdmOptions {
  // Written into the auth secret (configuration: dorvo_integration.host).
  std::string RegistryHost = config::kDefaultRegistryHost;
  // etcd.lock_timeout: how long a call without a deadline waits for the distributed mutex.
  std::chrono::seconds LockTimeout{config::kDefaultEtcdLockTimeoutSec};
  // kubernetes.write_timeout and kubernetes.write_settle_time.
  coordination::WriteLimits Writes;
  // The namespaces Create and Update write, and the accounts that get (and, on Delete, lose) the
  // reference (dorvo_integration.namespaces, .service_accounts).
  scope::Scope Scope;
};

class RegistryAdm : public rpc::RegistryAdmInterface {
 public:
  RegistryAdm(log::Logger log, std::shared_ptr<k8s::Client> k8s, std::shared_ptr<coordination::ResourceLocker> resourceLocker,
              RegistryAdmOptions opts = {});

  errors::Error CreateRegistriesIntegration(const ctx::Context& c, const log::Logger& log,
                                            const qvclusteradm::CreateRegistriesIntegrationTask& task) override;
  errors::Error UpdateRegistriesIntegration(const ctx::Context& c, const log::Logger& log,
                                            const qvclusteradm::UpdateRegistriesIntegrationTask& task) override;
  errors::Error DeleteRegistriesIntegration(const ctx::Context& c, const log::Logger& log) override;

 private:
  // The distributed mutex for one call, within the call's deadline or LockTimeout.
  coordination::MutexScope lock(const ctx::Context& c, const log::Logger& log);
  // An account's write under the hold: its Debug record, the hold check, the PUT; an error logged.
  errors::Result<k8s::ServiceAccount> writeAccount(const ctx::Context& c, const log::Logger& log,
                                                   coordination::MutexScope& locked, const std::string& ns,
                                                   const k8s::ServiceAccount& sa, const char* debugMsg);
  // Brings an existing "default" copy to the data of `built`, conditional on the version read.
  errors::Error alignDefaultCopy(coordination::MutexScope& locked, const ctx::Context& c, const log::Logger& log,
                                 const k8s::Secret& built);

  bool inScope(const k8s::Namespace& ns) const;
  // The accounts in scope of `ns`, as read, `default` first. A named `default` that cannot be read
  // ends the call ("failed to get SA"); another named account that does not exist is not there.
  errors::Result<std::vector<k8s::ServiceAccount>> accountsInScope(const ctx::Context& c, const log::Logger& log,
                                                                   const std::string& ns);

  log::Logger log_;
  std::shared_ptr<k8s::Client> k8s_;
  // The ResourceLocker it shares with the secrets watcher: the mutex, the flag, the records.
  std::shared_ptr<coordination::ResourceLocker> resourceLocker_;
  const RegistryAdmOptions opts_;
};

std::shared_ptr<RegistryAdm> NewRegistryAdm(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                            std::shared_ptr<coordination::ResourceLocker> resourceLocker,
                                            RegistryAdmOptions opts = {});

}  // namespace qv::registryadm
