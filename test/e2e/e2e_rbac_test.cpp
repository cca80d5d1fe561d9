// The daemon under its own role: the built daemon with a kubeconfig of the user qv-registry-adm,
// which deploy/rbac.yaml (applied as shipped) is all that grants anything to, on the shared control
// plane with RBAC on. With the whole role every operation, the election and the watcher's repairs
// work; with any one rule taken out, the operation that needs it fails and its record names the
// API's Forbidden answer. Runs alone: the integration spans every namespace, and the Lease is the
// shipped kube-system/qv-registry-adm.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"
#include "test/cluster/mount_point.h"
#include "test/e2e/role_fixture.h"
#include "test/e2e/rpc_client.h"

#ifndef QV_RBAC_YAML
#define QV_RBAC_YAML "deploy/rbac.yaml"
#endif

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

::testing::Environment* const mountPoint =
    ::testing::AddGlobalTestEnvironment(new EtcKubernetesEnvironment);

// A `kubectl auth can-i` question for the daemon's user, e.g. {"get", "secrets/dorvo-auth", "-n", "default"}.
using CanI = std::vector<std::string>;

// What the role must grant, one question per rule (in the file's order), and what it must not.
const std::vector<CanI> kGranted = {
    {"list", "namespaces"},
    {"create", "secrets", "-n", "default"},
    {"get", "secrets/dorvo-auth", "-n", "default"},
    {"update", "serviceaccounts/default", "-n", "default"},
    {"create", "leases.coordination.k8s.io", "-n", RoleE2ETest::kLeaseNamespace},
    {"update", std::string("leases.coordination.k8s.io/") + RoleE2ETest::kLeaseName, "-n", RoleE2ETest::kLeaseNamespace},
};
const std::vector<CanI> kNotGranted = {
    {"get", "secrets/default-token-x", "-n", "default"},
    {"list", "secrets", "-n", "default"},
    {"update", "serviceaccounts/other", "-n", "default"},
    {"create", "serviceaccounts", "-n", "default"},
    {"create", "namespaces"},
    {"delete", "namespaces/default"},
    {"get", "leases.coordination.k8s.io/other", "-n", RoleE2ETest::kLeaseNamespace},
    {"create", "leases.coordination.k8s.io", "-n", "default"},
    {"get", "configmaps", "-n", "default"},
};

std::string describe(const CanI& q) {
  std::string s;
  for (const auto& a : q) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Every string in a record, for finding a cause whatever field carries it.
std::string textOf(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  std::string out;
  if (j.is_structured()) {
    for (const auto& v : j) out += textOf(v) + "\n";
  }
  return out;
}

class RbacE2ETest : public RoleE2ETest {
 protected:
  void SetUp() override {
    RoleE2ETest::SetUp();
    if (HasFatalFailure()) return;
    try {
      role_ = YAML::LoadAllFromFile(QV_RBAC_YAML);
    } catch (const YAML::Exception& e) {
      FAIL() << QV_RBAC_YAML << ": " << e.what();
    }
  }

  // `docs` as the cluster's RBAC objects (rules dropped from a document are dropped in the cluster).
  void Apply(const std::vector<YAML::Node>& docs) {
    std::string text;
    for (const auto& d : docs) text += "---\n" + YAML::Dump(d) + "\n";
    auto r = env_->Kubectl({"apply", "-f", "-"}, text);
    ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->Describe() : r.error().message()) << "\n" << text;
    // The same objects as the file's: deleting the file deletes them.
    if (applied_.empty()) applied_.push_back(QV_RBAC_YAML);
  }

  Daemon& StartDaemon(int skipOlderThanSec = 120) {
    DaemonConfig c = BaseConfig();
    c.skipOlderThanSec = skipOlderThanSec;
    Daemon& d = Launch(c);
    EXPECT_TRUE(d.WaitFor("starting GRPC-server at " + d.target(), 60s)) << d.Output();
    return d;
  }

  std::string MakeNamespace() { return RoleE2ETest::MakeNamespace("qv-rbac"); }

  std::vector<YAML::Node> role_;
};

TEST_F(RbacE2ETest, WithTheRoleAloneOperationsElectionAndRepairsWork) {
  const std::string a = MakeNamespace(), b = MakeNamespace();
  Settle();
  // As shipped, as an operator applies it.
  ApplyRole(QV_RBAC_YAML);
  for (const auto& q : kGranted) WaitCan(q, true);
  for (const auto& q : kNotGranted) EXPECT_FALSE(Can(q)) << "the role also grants: " << describe(q);

  // The namespaces made above do not count as new: only the one made later is provisioned.
  Daemon& d = StartDaemon(/*skipOlderThanSec=*/1);
  ASSERT_TRUE(d.WaitFor("start leading...", 60s)) << d.Output();
  Rpc rpc(d.target());
  Outcome r = rpc.Create("t-create", "tid-1", "s3cr3t");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.code, 0u) << r.message << "\n" << d.Output();
  for (const auto& ns : {a, b, std::string("default"), std::string("kube-system")}) {
    EXPECT_FALSE(Secret(ns).is_null()) << ns;
    EXPECT_EQ(PullSecrets(ns), std::vector<std::string>{kSecret}) << ns;
  }
  auto lease = env_->Api("GET", std::string("/apis/coordination.k8s.io/v1/namespaces/") + kLeaseNamespace +
                                    "/leases/" + kLeaseName);
  ASSERT_TRUE(lease.ok() && lease->status == 200);
  EXPECT_FALSE(lease->json["spec"].value("holderIdentity", "").empty());

  // The watcher, leading under the same role, repairs drift: a copy deleted, a reference dropped,
  // a copy changed.
  ASSERT_TRUE(d.WaitFor("start watching for new namespaces", 30s)) << d.Output();
  const json reference = Secret("default")["data"];
  ASSERT_EQ(env_->Api("DELETE", "/api/v1/namespaces/" + a + "/secrets/" + kSecret)->status, 200);
  EXPECT_TRUE(Eventually([&] { return Secret(a)["data"] == reference; }, 30s)) << d.Output();
  SetPullSecrets(b, "default", {"mine"});
  EXPECT_TRUE(Eventually([&] { return PullSecrets(b) == std::vector<std::string>{"mine", kSecret}; }, 30s))
      << d.Output();
  auto altered = Secret(a);
  altered["data"]["token_id"] = Base64("not-ours");
  ASSERT_EQ(env_->Api("PUT", "/api/v1/namespaces/" + a + "/secrets/" + kSecret, altered.dump())->status, 200);
  EXPECT_TRUE(Eventually([&] { return Secret(a)["data"] == reference; }, 30s)) << d.Output();

  r = rpc.Update("t-update", "tid-2", "fresh");
  ASSERT_EQ(r.code, 0u) << r.message << "\n" << d.Output();
  for (const auto& ns : {a, b}) EXPECT_EQ(Secret(ns)["data"].value("token_id", ""), Base64("tid-2")) << ns;

  r = rpc.Delete("t-delete");
  ASSERT_EQ(r.code, 0u) << r.message << "\n" << d.Output();
  EXPECT_TRUE(d.WaitFor("stop watching for new namespaces", 30s)) << d.Output();
  for (const auto& ns : {a, b}) {
    EXPECT_TRUE(Secret(ns).is_null()) << ns;
    EXPECT_EQ(PullSecrets(ns), b == ns ? std::vector<std::string>{"mine"} : std::vector<std::string>{}) << ns;
  }
  NoneForbidden();
}

TEST_F(RbacE2ETest, WithOneRuleRemovedTheOperationThatNeedsItIsForbidden) {
  enum class Op { kCreate, kUpdate, kElection };
  struct Row {
    const char* rule;    // kind/name, and the rule's resources and verbs (checked against the file)
    Op op;
    const char* record;  // the failing operation's record; empty for the election (any record)
    const char* denied;  // the API's Forbidden text, as it names the request
  } rows[] = {
      {"ClusterRole/qv-registry-adm namespaces get,list,watch", Op::kCreate, "failed to get namespaces",
       "namespaces is forbidden: User \"qv-registry-adm\" cannot list resource \"namespaces\""},
      {"ClusterRole/qv-registry-adm secrets create", Op::kCreate, "failed to create secret",
       "is forbidden: User \"qv-registry-adm\" cannot create resource \"secrets\""},
      {"ClusterRole/qv-registry-adm secrets[dorvo-auth] get,list,watch,update,delete", Op::kUpdate,
       "failed to get secret", "is forbidden: User \"qv-registry-adm\" cannot get resource \"secrets\""},
      {"ClusterRole/qv-registry-adm serviceaccounts[default] get,list,watch,update", Op::kCreate, "failed to get SA",
       "is forbidden: User \"qv-registry-adm\" cannot get resource \"serviceaccounts\""},
      {"Role/qv-registry-adm-leader-election leases create", Op::kElection, "",
       "is forbidden: User \"qv-registry-adm\" cannot create resource \"leases\" in API group \"coordination.k8s.io\""},
      {"Role/qv-registry-adm-leader-election leases[qv-registry-adm] get,update", Op::kElection, "",
       "is forbidden: User \"qv-registry-adm\" cannot get resource \"leases\" in API group \"coordination.k8s.io\""},
  };

  // One row per rule of the file, in its order: a rule added without a row fails here.
  struct Place {
    size_t doc, rule;
  };
  std::vector<Place> places;
  std::vector<std::string> names;
  for (size_t i = 0; i < role_.size(); ++i) {
    const YAML::Node& d = role_[i];
    if (!d["rules"]) continue;
    for (size_t j = 0; j < d["rules"].size(); ++j) {
      const YAML::Node& rule = d["rules"][j];
      std::string name = d["kind"].as<std::string>() + "/" + d["metadata"]["name"].as<std::string>() + " ";
      for (size_t k = 0; k < rule["resources"].size(); ++k) name += (k ? "," : "") + rule["resources"][k].as<std::string>();
      if (rule["resourceNames"]) {
        name += "[";
        for (size_t k = 0; k < rule["resourceNames"].size(); ++k)
          name += (k ? "," : "") + rule["resourceNames"][k].as<std::string>();
        name += "]";
      }
      name += " ";
      for (size_t k = 0; k < rule["verbs"].size(); ++k) name += (k ? "," : "") + rule["verbs"][k].as<std::string>();
      names.push_back(name);
      places.push_back({i, j});
    }
  }
  ASSERT_EQ(names.size(), std::size(rows));
  ASSERT_EQ(kGranted.size(), std::size(rows));
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], rows[i].rule);

  Settle();
  Apply(role_);
  for (const auto& q : kGranted) WaitCan(q, true);

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.rule);
    std::vector<YAML::Node> without;
    for (const auto& d : role_) without.push_back(YAML::Clone(d));
    YAML::Node kept(YAML::NodeType::Sequence);
    const YAML::Node rules = without[places[i].doc]["rules"];
    for (size_t j = 0; j < rules.size(); ++j) {
      if (j != places[i].rule) kept.push_back(rules[j]);
    }
    without[places[i].doc]["rules"] = kept;
    Apply(without);
    WaitCan(kGranted[i], false);
    for (size_t j = 0; j < kGranted.size(); ++j) {
      if (j != i) {
        EXPECT_TRUE(Can(kGranted[j])) << describe(kGranted[j]);
      }
    }

    DeleteLease();  // the election starts from nothing: the first request is a get, then a create
    Daemon& d = StartDaemon();
    Rpc rpc(d.target());
    const std::string task = "t-row-" + std::to_string(i);
    auto forbidden = [&](const json& rec) { return textOf(rec).find(row.denied) != std::string::npos; };
    if (row.op == Op::kElection) {
      json found;
      EXPECT_TRUE(Eventually(
          [&] {
            for (auto& rec : d.Records()) {
              if (forbidden(rec)) found = rec;
            }
            return !found.is_null();
          },
          30s))
          << d.Output();
      EXPECT_TRUE(d.Find("start leading...").empty()) << d.Output();
      std::printf("row %zu: %s -> %s\n", i, row.rule, found.is_null() ? "no record" : found.dump().c_str());
    } else {
      Outcome r = row.op == Op::kCreate ? rpc.Create(task, "tid-1", "s3cr3t") : rpc.Update(task, "tid-1", "s3cr3t");
      ASSERT_TRUE(r.status.ok()) << r.status.error_message();
      EXPECT_NE(r.code, 0u) << r.message;
      EXPECT_NE(r.message.find(row.denied), std::string::npos) << r.message;
      auto recs = d.Find(row.record, task);
      auto rec = std::find_if(recs.begin(), recs.end(), [&](const json& rec) {
        return rec.value("error", "").find(row.denied) != std::string::npos;
      });
      EXPECT_NE(rec, recs.end()) << d.Output();
      std::printf("row %zu: %s -> code %u, %s\n", i, row.rule, r.code, rec == recs.end() ? "no record" : rec->dump().c_str());
    }
    daemon_.reset();
    RemoveIntegration();

    Apply(role_);
    WaitCan(kGranted[i], true);
  }
}

}  // namespace
}  // namespace qv::testinfra
