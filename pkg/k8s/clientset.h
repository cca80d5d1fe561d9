// The REST implementation of Client, and the list/watch primitives of its informers.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/k8s/client.h"
#include "pkg/k8s/kubeconfig.h"
#include "pkg/k8s/listwatch.h"
#include "pkg/k8s/rest.h"
#include "pkg/sync/mutex.h"

namespace qv::k8s {

class RestClientset : public Client, public std::enable_shared_from_this<RestClientset> {
 public:
  static errors::Result<std::shared_ptr<RestClientset>> New(const RestConfig& cfg);

  errors::Result<std::vector<Namespace>> ListNamespaces(const ctx::Context& c) override;
  errors::Result<Namespace> GetNamespace(const ctx::Context& c, std::string_view name) override;
  errors::Result<Secret> GetSecret(const ctx::Context& c, std::string_view ns, std::string_view name) override;
  errors::Result<Secret> CreateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) override;
  errors::Result<Secret> UpdateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) override;
  errors::Error DeleteSecret(const ctx::Context& c, std::string_view ns, std::string_view name,
                             const DeletePreconditions& pre = {}) override;
  errors::Result<ServiceAccount> GetServiceAccount(const ctx::Context& c, std::string_view ns,
                                                   std::string_view name) override;
  errors::Result<ServiceAccount> UpdateServiceAccount(const ctx::Context& c, std::string_view ns,
                                                      const ServiceAccount& sa) override;
  errors::Result<Lease> GetLease(const ctx::Context& c, std::string_view ns, std::string_view name) override;
  errors::Result<Lease> CreateLease(const ctx::Context& c, std::string_view ns, const Lease& l) override;
  errors::Result<Lease> UpdateLease(const ctx::Context& c, std::string_view ns, const Lease& l) override;
  std::unique_ptr<InformerFactory> NewInformerFactory(std::chrono::seconds resync,
                                                      const InformerScope& scope = {}) override;

  // Observers handed to every informer factory made afterwards (the daemon's metrics).
  void SetInformerHooks(InformerHooks hooks);

  // With every informer setting (tests and benchmarks shorten the timings).
  std::unique_ptr<InformerFactory> NewInformerFactory(const InformerOptions& opts, const InformerScope& scope = {});
  ListerWatchers NewListerWatchers(int pageSize = 500, const InformerScope& scope = {});
  RestClient& rest() { return *rest_; }

 private:
  explicit RestClientset(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}
  std::shared_ptr<RestClient> rest_;
  sync::Mutex hooksMu_;
  InformerHooks hooks_ QV_GUARDED_BY(hooksMu_);
};

// The typed client for a configuration ("failed to create cs from config" is the caller's text).
errors::Result<std::shared_ptr<Client>> NewForConfig(const RestConfig& cfg);

// A path segment with everything but unreserved characters percent-encoded.
std::string PathEscape(std::string_view s);

}  // namespace qv::k8s
