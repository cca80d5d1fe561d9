// Test-only helpers for tests against the shared test control plane (fixture `kube`).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/k8s/clientset.h"
#include "pkg/k8s/kubeconfig.h"
#include "test/cluster/cluster_env.h"
#include "test/wait/eventually.h"

namespace qv::k8s::testing {

using Json = nlohmann::json;

// The raw REST client made beside each typed client of ClientFor, from the same configuration.
struct RawClient {
  std::weak_ptr<RestClientset> typed;
  std::shared_ptr<RestClient> rest;
};
inline std::vector<RawClient>& RawClients() {
  static std::vector<RawClient> clients;
  return clients;
}
inline std::mutex& RawClientsMu() {
  static std::mutex mu;
  return mu;
}

inline std::shared_ptr<RestClientset> ClientFor(const std::string& kubeconfig) {
  auto cfg = LoadKubeconfig(kubeconfig);
  if (!cfg.ok()) {
    ADD_FAILURE() << cfg.error().message();
    return nullptr;
  }
  auto c = RestClientset::New(*cfg);
  auto rest = RestClient::New(*cfg);
  if (!c.ok() || !rest.ok()) {
    ADD_FAILURE() << (c.ok() ? rest.error() : c.error()).message();
    return nullptr;
  }
  std::lock_guard<std::mutex> l(RawClientsMu());
  std::erase_if(RawClients(), [](const RawClient& r) { return r.typed.expired(); });
  RawClients().push_back({*c, *rest});
  return *c;
}

// Raw JSON requests for arranging the cluster independently of the typed client.
inline Json Raw(RestClientset& c, const std::string& method, const std::string& path, const Json& body = nullptr,
                long* status = nullptr) {
  std::shared_ptr<RestClient> rest;
  {
    std::lock_guard<std::mutex> l(RawClientsMu());
    for (const auto& r : RawClients()) {
      if (r.typed.lock().get() == &c) rest = r.rest;
    }
  }
  if (!rest) {
    ADD_FAILURE() << "Raw needs a client made by ClientFor";
    return nullptr;
  }
  HttpRequest req;
  req.method = method;
  req.path = path;
  if (!body.is_null()) req.body = body.dump();
  auto resp = rest->Do(ctx::Context::Background(), req);
  if (!resp.ok()) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
    return nullptr;
  }
  if (status) *status = resp->status;
  else if (resp->status >= 300) ADD_FAILURE() << method << " " << path << ": " << resp->status << " " << resp->body;
  return Json::parse(resp->body, nullptr, false);
}

// Namespaces made by one test, deleted at its end.
class Namespaces {
 public:
  explicit Namespaces(std::shared_ptr<RestClientset> c) : c_(std::move(c)) {}
  ~Namespaces() {
    for (auto& n : made_) {
      long st = 0;
      Raw(*c_, "DELETE", "/api/v1/namespaces/" + n, nullptr, &st);
    }
  }
  // A new namespace; with `waitForSA`, once its `default` service account exists.
  std::string Make(bool waitForSA = false) {
    std::string name = testinfra::UniqueName("k8s");
    Raw(*c_, "POST", "/api/v1/namespaces", Json{{"metadata", {{"name", name}}}});
    made_.push_back(name);
    if (waitForSA) {
      // ready once the token controller has written its token reference (its one update)
      qv::testwait::Eventually(
          [&] {
            long st = 0;
            Json sa = Raw(*c_, "GET", "/api/v1/namespaces/" + name + "/serviceaccounts/default", nullptr, &st);
            return st == 200 && sa.contains("secrets") && !sa["secrets"].empty();
          },
          std::chrono::seconds(10), std::chrono::milliseconds(50));
    }
    return name;
  }

 private:
  std::shared_ptr<RestClientset> c_;
  std::vector<std::string> made_;
};

inline Secret OpaqueSecret(const std::string& name, std::map<std::string, std::string> data) {
  Secret s;
  s.metadata.name = name;
  s.type = "Opaque";
  s.data = std::move(data);
  return s;
}

}  // namespace qv::k8s::testing
