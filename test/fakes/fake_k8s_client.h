// An in-memory k8s::Client for unit tests of logic: namespaces, secrets and service accounts with
// UIDs and increasing resource versions, optimistic concurrency, and injectable failures.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/k8s/client.h"

namespace qv::testing {

class FakeK8sClient : public k8s::Client {
 public:
  // Injected failure for an operation ("ListNamespaces", "CreateSecret", ...) in a namespace
  // (empty: any); return a non-ok error to fail the call.
  std::function<errors::Error(const std::string& op, const std::string& ns)> fail;

  void AddNamespace(const std::string& name, std::string phase = "Active") {
    std::lock_guard<std::mutex> l(mu_);
    k8s::Namespace n;
    n.metadata.name = name;
    n.metadata.uid = NextUID();
    n.metadata.resourceVersion = NextRV();
    n.metadata.creationTimestamp = std::chrono::system_clock::now();
    n.phase = std::move(phase);
    namespaces_.push_back(n);
  }
  void PutSecret(const std::string& ns, k8s::Secret s) {
    std::lock_guard<std::mutex> l(mu_);
    s.metadata.namespace_ = ns;
    if (s.metadata.uid.empty()) s.metadata.uid = NextUID();
    s.metadata.resourceVersion = NextRV();
    secrets_[ns + "/" + s.metadata.name] = s;
  }
  void PutServiceAccount(const std::string& ns, k8s::ServiceAccount sa) {
    std::lock_guard<std::mutex> l(mu_);
    sa.metadata.namespace_ = ns;
    if (sa.metadata.uid.empty()) sa.metadata.uid = NextUID();
    sa.metadata.resourceVersion = NextRV();
    sas_[ns + "/" + sa.metadata.name] = sa;
  }
  std::optional<k8s::Secret> Secret(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = secrets_.find(ns + "/" + name);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<k8s::ServiceAccount> ServiceAccount(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sas_.find(ns + "/" + name);
    if (it == sas_.end()) return std::nullopt;
    return it->second;
  }
  // Every call made, as "Op ns/name".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  size_t WriteCount() {
    size_t n = 0;
    for (const auto& c : Calls()) {
      if (c.rfind("Create", 0) == 0 || c.rfind("Update", 0) == 0 || c.rfind("Delete", 0) == 0) n++;
    }
    return n;
  }

  errors::Result<std::vector<k8s::Namespace>> ListNamespaces(const ctx::Context& c) override {
    if (auto e = Enter(c, "ListNamespaces", "", "")) return e;
    std::lock_guard<std::mutex> l(mu_);
    return namespaces_;
  }
  errors::Result<k8s::Namespace> GetNamespace(const ctx::Context& c, std::string_view name) override {
    if (auto e = Enter(c, "GetNamespace", "", name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& n : namespaces_) {
      if (n.metadata.name == name) return n;
    }
    return NotFound("namespaces", name);
  }
  errors::Result<k8s::Secret> GetSecret(const ctx::Context& c, std::string_view ns, std::string_view name) override {
    if (auto e = Enter(c, "GetSecret", ns, name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = secrets_.find(Key(ns, name));
    if (it == secrets_.end()) return NotFound("secrets", name);
    return it->second;
  }
  errors::Result<k8s::Secret> CreateSecret(const ctx::Context& c, std::string_view ns, const k8s::Secret& s) override {
    if (auto e = Enter(c, "CreateSecret", ns, s.metadata.name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    if (secrets_.count(Key(ns, s.metadata.name))) {
      return errors::Error::WithText("secrets \"" + s.metadata.name + "\" already exists", k8s::ErrAlreadyExists());
    }
    k8s::Secret stored = s;
    stored.metadata.namespace_ = std::string(ns);
    stored.metadata.uid = NextUID();
    stored.metadata.resourceVersion = NextRV();
    stored.metadata.creationTimestamp = std::chrono::system_clock::now();
    secrets_[Key(ns, s.metadata.name)] = stored;
    return stored;
  }
  errors::Result<k8s::Secret> UpdateSecret(const ctx::Context& c, std::string_view ns, const k8s::Secret& s) override {
    if (auto e = Enter(c, "UpdateSecret", ns, s.metadata.name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = secrets_.find(Key(ns, s.metadata.name));
    if (it == secrets_.end()) return NotFound("secrets", s.metadata.name);
    if (!s.metadata.resourceVersion.empty() && s.metadata.resourceVersion != it->second.metadata.resourceVersion) {
      return errors::Error::WithText("the object has been modified", k8s::ErrConflict());
    }
    k8s::Secret stored = s;
    stored.metadata.namespace_ = std::string(ns);
    stored.metadata.uid = it->second.metadata.uid;
    stored.metadata.resourceVersion = NextRV();
    it->second = stored;
    return stored;
  }
  errors::Error DeleteSecret(const ctx::Context& c, std::string_view ns, std::string_view name) override {
    if (auto e = Enter(c, "DeleteSecret", ns, name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    if (!secrets_.erase(Key(ns, name))) return NotFound("secrets", name);
    return {};
  }
  errors::Result<k8s::ServiceAccount> GetServiceAccount(const ctx::Context& c, std::string_view ns,
                                                        std::string_view name) override {
    if (auto e = Enter(c, "GetServiceAccount", ns, name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = sas_.find(Key(ns, name));
    if (it == sas_.end()) return NotFound("serviceaccounts", name);
    return it->second;
  }
  errors::Result<k8s::ServiceAccount> UpdateServiceAccount(const ctx::Context& c, std::string_view ns,
                                                           const k8s::ServiceAccount& sa) override {
    if (auto e = Enter(c, "UpdateServiceAccount", ns, sa.metadata.name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = sas_.find(Key(ns, sa.metadata.name));
    if (it == sas_.end()) return NotFound("serviceaccounts", sa.metadata.name);
    if (!sa.metadata.resourceVersion.empty() && sa.metadata.resourceVersion != it->second.metadata.resourceVersion) {
      return errors::Error::WithText("the object has been modified", k8s::ErrConflict());
    }
    k8s::ServiceAccount stored = sa;
    stored.metadata.namespace_ = std::string(ns);
    stored.metadata.uid = it->second.metadata.uid;
    stored.metadata.resourceVersion = NextRV();
    it->second = stored;
    return stored;
  }
  errors::Result<k8s::Lease> GetLease(const ctx::Context&, std::string_view, std::string_view) override {
    return errors::New("leases are not faked");
  }
  errors::Result<k8s::Lease> CreateLease(const ctx::Context&, std::string_view, const k8s::Lease&) override {
    return errors::New("leases are not faked");
  }
  errors::Result<k8s::Lease> UpdateLease(const ctx::Context&, std::string_view, const k8s::Lease&) override {
    return errors::New("leases are not faked");
  }
  std::unique_ptr<k8s::InformerFactory> NewInformerFactory(std::chrono::seconds) override { return nullptr; }

 private:
  static std::string Key(std::string_view ns, std::string_view name) {
    return std::string(ns) + "/" + std::string(name);
  }
  static errors::Error NotFound(const std::string& kind, std::string_view name) {
    return errors::Error::WithText(kind + " \"" + std::string(name) + "\" not found", k8s::ErrNotFound());
  }
  errors::Error Enter(const ctx::Context& c, const std::string& op, std::string_view ns, std::string_view name) {
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(op + " " + std::string(ns) + "/" + std::string(name));
    }
    if (auto e = c.Err()) return e;
    if (fail) {
      if (auto e = fail(op, std::string(ns))) return e;
    }
    return {};
  }
  std::string NextUID() { return "uid-" + std::to_string(++uid_); }
  std::string NextRV() { return std::to_string(++rv_); }

  std::mutex mu_;
  std::vector<k8s::Namespace> namespaces_;
  std::map<std::string, k8s::Secret> secrets_;
  std::map<std::string, k8s::ServiceAccount> sas_;
  std::vector<std::string> calls_;
  int uid_ = 0;
  int rv_ = 100;
};

}  // namespace qv::testing
