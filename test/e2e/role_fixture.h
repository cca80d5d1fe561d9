// The fixture of the tests that run the built daemon under its own role: the daemon's user with a
// kubeconfig of its own, the shipped Lease kube-system/qv-registry-adm, a throwaway etcd, and no
// integration, Lease, namespace or applied RBAC object of the test left behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"
#include "test/e2e/daemon.h"
#include "test/etcd/etcd_fixture.h"

namespace qv::testinfra {

class RoleE2ETest : public ::testing::Test {
 public:
  static constexpr char kUser[] = "qv-registry-adm";
  static constexpr char kSecret[] = "dorvo-auth";
  static constexpr char kLeaseNamespace[] = "kube-system";
  static constexpr char kLeaseName[] = "qv-registry-adm";

 protected:
  void SetUp() override;
  void TearDown() override;

  // kubectl apply of an RBAC file, deleted again at the end of the test.
  void ApplyRole(const std::string& file);
  // The API server's answer to `kubectl auth can-i <q>` for the daemon's user (through
  // impersonation by the admin), e.g. {"get", "secrets/dorvo-auth", "-n", "default"}.
  bool Can(const std::vector<std::string>& q);
  // RBAC follows a changed role within moments: wait for the answer rather than for a fixed time.
  void WaitCan(const std::vector<std::string>& q, bool want = true);

  // The daemon's user, etcd and the shipped Lease; the rest as the test wants it.
  DaemonConfig BaseConfig() const;
  // Stops the daemon running, if any, and starts one with `c`.
  Daemon& Launch(const DaemonConfig& c);

  // A new namespace named after `prefix`, deleted at the end of the test.
  std::string MakeNamespace(const std::string& prefix, const nlohmann::json& labels = nlohmann::json::object(),
                            const nlohmann::json& annotations = nlohmann::json::object());
  void Settle();
  nlohmann::json Secret(const std::string& ns);
  std::vector<std::string> PullSecrets(const std::string& ns);
  void SetPullSecrets(const std::string& ns, const std::string& account, const std::vector<std::string>& names);
  // The integration out of every namespace and account, with the admin's rights, and the flag gone.
  void RemoveIntegration();
  void DeleteLease();
  // Nothing the daemon asked for was refused.
  void NoneForbidden();

  std::unique_ptr<ClusterEnv> env_;
  std::string kubeconfig_;
  std::vector<std::string> applied_;  // RBAC files to delete at the end
  std::unique_ptr<EtcdServer> etcd_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> made_;
};

}  // namespace qv::testinfra
