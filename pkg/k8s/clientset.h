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

// Items one list may hold over all its pages (ListNamespaces and the informers' lists): far more
// namespaces, or secrets and service accounts of one name, than a real cluster has.
inline constexpr size_t kMaxListItems = 100000;
// Bytes of the answers of one list over all its pages: items are kept with their labels and
// annotations, so a bound by count alone lets a list of fat items grow to gigabytes. Far beyond
// a real cluster's namespaces (a few KiB each).
inline constexpr size_t kMaxListBytes = size_t(256) << 20;

// How collections are read: page by page (`limit` and continue tokens), bounded in total.
struct ListOptions {
  int pageSize = 500;               // `limit`; a page of more than twice this is refused
  size_t maxItems = kMaxListItems;  // more items over all pages is refused
  size_t maxBytes = kMaxListBytes;  // more bytes of answers over all pages is refused
};

class RestClientset : public Client, public std::enable_shared_from_this<RestClientset> {
 public:
  static errors::Result<std::shared_ptr<RestClientset>> New(const RestConfig& cfg, const ListOptions& list = {});

  errors::Result<std::vector<Namespace>> ListNamespaces(const ctx::Context& c) override;
  errors::Result<Secret> GetSecret(const ctx::Context& c, std::string_view ns, std::string_view name) override;
  errors::Result<Secret> CreateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) override;
  errors::Result<Secret> UpdateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) override;
  errors::Error DeleteSecret(const ctx::Context& c, std::string_view ns, std::string_view name,
                             const DeletePreconditions& pre = {}) override;
  errors::Result<ServiceAccount> GetServiceAccount(const ctx::Context& c, std::string_view ns,
                                                   std::string_view name) override;
  errors::Result<std::vector<ServiceAccount>> ListServiceAccounts(const ctx::Context& c, std::string_view ns) override;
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
  ListerWatchers NewListerWatchers(const InformerScope& scope = {});

 private:
  RestClientset(std::shared_ptr<RestClient> rest, const ListOptions& list) : rest_(std::move(rest)), list_(list) {}
  std::shared_ptr<RestClient> rest_;
  const ListOptions list_;
  sync::Mutex hooksMu_;
  InformerHooks hooks_ QV_GUARDED_BY(hooksMu_);
};

// The typed client for a configuration ("failed to create cs from config" is the caller's text).
// `hooks` observe every informer factory made from the client.
errors::Result<std::shared_ptr<Client>> NewForConfig(const RestConfig& cfg, InformerHooks hooks = {});

// A path segment with everything but unreserved characters percent-encoded.
std::string PathEscape(std::string_view s);

}  // namespace qv::k8s
