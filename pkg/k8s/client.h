// The Kubernetes API as the daemon uses it: the abstract client that the daemon, the watcher and
// tests code against (records in types.h, informers in informer.h).
//
// Every call takes a Context: cancellation ends a pending call promptly, a deadline bounds it.
// A Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/informer.h"
#include "pkg/k8s/types.h"

namespace qv::k8s {

class Client {
 public:
  virtual ~Client() = default;

  // Core v1. An empty namespace argument is refused; the object's own namespace is ignored.
  virtual errors::Result<std::vector<Namespace>> ListNamespaces(const ctx::Context& c) = 0;

  virtual errors::Result<Secret> GetSecret(const ctx::Context& c, std::string_view ns, std::string_view name) = 0;
  virtual errors::Result<Secret> CreateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) = 0;
  // Sends `s` as read with its modelled fields applied; carries its resourceVersion when set.
  virtual errors::Result<Secret> UpdateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) = 0;
  virtual errors::Error DeleteSecret(const ctx::Context& c, std::string_view ns, std::string_view name,
                                     const DeletePreconditions& pre = {}) = 0;

  virtual errors::Result<ServiceAccount> GetServiceAccount(const ctx::Context& c, std::string_view ns,
                                                           std::string_view name) = 0;
  // Every account of the namespace, each with its original JSON (so it can be updated as read).
  virtual errors::Result<std::vector<ServiceAccount>> ListServiceAccounts(const ctx::Context& c,
                                                                          std::string_view ns) = 0;
  // Without a resourceVersion (a fresh record) the update is unconditional.
  virtual errors::Result<ServiceAccount> UpdateServiceAccount(const ctx::Context& c, std::string_view ns,
                                                              const ServiceAccount& sa) = 0;

  // coordination.k8s.io/v1.
  virtual errors::Result<Lease> GetLease(const ctx::Context& c, std::string_view ns, std::string_view name) = 0;
  virtual errors::Result<Lease> CreateLease(const ctx::Context& c, std::string_view ns, const Lease& l) = 0;
  virtual errors::Result<Lease> UpdateLease(const ctx::Context& c, std::string_view ns, const Lease& l) = 0;

  // Shared informers over this client (see informer.h). `resync` zero: no resync.
  virtual std::unique_ptr<InformerFactory> NewInformerFactory(std::chrono::seconds resync,
                                                              const InformerScope& scope = {}) = 0;
};

}  // namespace qv::k8s
