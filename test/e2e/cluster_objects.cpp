/*
 * Reads and changes Kubernetes objects through ClusterEnv::Api and plain REST paths.
 * SettleNamespaces and SetPullSecrets report trouble as fatal gtest assertions, which end the
 * helper but not its caller. AuthSecret returns null instead, and DeleteLease ignores the outcome.
 */
#include "test/e2e/cluster_objects.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test/wait/eventually.h"

namespace qv::testinfra {

using namespace std::chrono_literals;
using nlohmann::json;

void SettleNamespaces(ClusterEnv& env) {
  // Each attempt lists the namespaces afresh, and a failed call counts as not settled yet, so
  // brief API errors are retried.
  ASSERT_TRUE(Eventually(
      [&] {
        auto l = env.Api("GET", "/api/v1/namespaces");
        if (!l.ok() || l->status != 200) return false;
        for (const auto& i : l->json["items"]) {
          if (i["status"].value("phase", "") == "Terminating") return false;
          auto sa = env.Api("GET", "/api/v1/namespaces/" + i["metadata"]["name"].get<std::string>() +
                                       "/serviceaccounts/default");
          if (!sa.ok() || sa->status != 200) return false;
        }
        return true;
      },
      180s, 200ms))
      << "namespaces did not settle";
}

json AuthSecret(ClusterEnv& env, const std::string& ns) {
  auto r = env.Api("GET", "/api/v1/namespaces/" + ns + "/secrets/dorvo-auth");
  if (!r.ok() || r->status != 200) return nullptr;
  return r->json;
}

void SetPullSecrets(ClusterEnv& env, const std::string& ns, const std::string& account,
                    const std::vector<std::string>& names) {
  const std::string path = "/api/v1/namespaces/" + ns + "/serviceaccounts/" + account;
  auto r = env.Api("GET", path);
  ASSERT_TRUE(r.ok() && r->status == 200);
  // PUT replaces the whole object, so the one just read is sent back with a single field changed.
  // Its resourceVersion makes the server refuse the update if the account changed in between.
  json sa = r->json;
  sa["imagePullSecrets"] = json::array();
  for (const auto& n : names) sa["imagePullSecrets"].push_back({{"name", n}});
  auto u = env.Api("PUT", path, sa.dump());
  ASSERT_TRUE(u.ok() && u->status == 200) << (u.ok() ? u->body : u.error().message());
}

void DeleteLease(ClusterEnv& env, const std::string& ns, const std::string& name) {
  (void)env.Api("DELETE", "/apis/coordination.k8s.io/v1/namespaces/" + ns + "/leases/" + name);
}

}  // namespace qv::testinfra
