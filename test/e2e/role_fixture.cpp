/*
 * Prepares a cluster and a fresh etcd for each test, runs the daemon against them and undoes the
 * changes afterwards. SetUp must fill env_, kubeconfig_ and etcd_ before the other methods can be
 * used. Tests build on BaseConfig and pass the result to Launch, while ApplyRole and MakeNamespace
 * record what they create in applied_ and made_ for TearDown to delete.
 */
#include "test/e2e/role_fixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "test/e2e/cluster_objects.h"
#include "test/wait/eventually.h"

namespace qv::testinfra {

using namespace std::chrono_literals;
using nlohmann::json;

void RoleE2ETest::SetUp() {
  auto env = ClusterEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error().message();
  env_ = std::make_unique<ClusterEnv>(*env);
  auto kc = env_->UserKubeconfig(kUser);
  ASSERT_TRUE(kc.ok()) << kc.error().message();
  kubeconfig_ = *kc;
  RemoveIntegration();  // leftovers of an aborted run
  DeleteLease();
  etcd_ = std::make_unique<EtcdServer>();
  ASSERT_FALSE(etcd_->Start()) << "etcd did not start";
}

void RoleE2ETest::TearDown() {
  // The daemon goes first, so that it is not running while its Lease and secrets are removed.
  daemon_.reset();
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so env_ is null here if loading
  // the environment failed.
  if (!env_) return;
  DeleteLease();
  RemoveIntegration();
  for (const auto& ns : made_) (void)env_->Api("DELETE", "/api/v1/namespaces/" + ns);
  for (const auto& file : applied_) {
    auto r = env_->Kubectl({"delete", "--ignore-not-found", "-f", file});
    EXPECT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->Describe() : r.error().message());
  }
  etcd_.reset();
}

void RoleE2ETest::ApplyRole(const std::string& file) {
  auto r = env_->Kubectl({"apply", "-f", file});
  ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->Describe() : r.error().message());
  // Reached only after a successful apply. A file applied twice is listed once, so it is deleted
  // once.
  if (std::find(applied_.begin(), applied_.end(), file) == applied_.end()) applied_.push_back(file);
}

bool RoleE2ETest::Can(const std::vector<std::string>& q) {
  std::vector<std::string> args = {"auth", "can-i"};
  args.insert(args.end(), q.begin(), q.end());
  args.push_back(std::string("--as=") + kUser);
  auto r = env_->Kubectl(args);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return false;
  }
  // kubectl exits non-zero for a plain "no", so the printed answer decides, not the exit status.
  // Matching only the start tolerates the trailing newline.
  return r->out.rfind("yes", 0) == 0;
}

void RoleE2ETest::WaitCan(const std::vector<std::string>& q, bool want) {
  std::string asked;
  for (const auto& a : q) asked += " " + a;
  ASSERT_TRUE(Eventually([&] { return Can(q) == want; }, 30s, 200ms))
      << "can-i" << asked << " never answered " << (want ? "yes" : "no");
}

DaemonConfig RoleE2ETest::BaseConfig() const {
  DaemonConfig c;
  c.kubeconfig = kubeconfig_;
  c.etcd = {etcd_->ca_file(), etcd_->cert_file(), etcd_->key_file()};
  c.etcdEndpoints = {"127.0.0.1:" + std::to_string(etcd_->client_port())};
  c.leaseName = kLeaseName;
  c.leaseNamespace = kLeaseNamespace;
  return c;
}

Daemon& RoleE2ETest::Launch(const DaemonConfig& c) {
  // Assigning the new object alone would construct it while the old daemon still existed; the
  // reset keeps the two from overlapping.
  daemon_.reset();
  daemon_ = std::make_unique<Daemon>(c);
  EXPECT_FALSE(daemon_->Start());
  return *daemon_;
}

std::string RoleE2ETest::MakeNamespace(const std::string& prefix, const json& labels, const json& annotations) {
  const std::string ns = UniqueName(prefix);
  json meta = {{"name", ns}};
  if (!labels.empty()) meta["labels"] = labels;
  if (!annotations.empty()) meta["annotations"] = annotations;
  auto r = env_->Api("POST", "/api/v1/namespaces", json{{"metadata", meta}}.dump());
  EXPECT_TRUE(r.ok() && r->status == 201) << ns;
  // Recorded even when the check above failed; TearDown ignores the result of the delete.
  made_.push_back(ns);
  return ns;
}

void RoleE2ETest::Settle() { SettleNamespaces(*env_); }

json RoleE2ETest::Secret(const std::string& ns) { return AuthSecret(*env_, ns); }

std::vector<std::string> RoleE2ETest::PullSecrets(const std::string& ns) {
  std::vector<std::string> out;
  auto r = env_->Api("GET", "/api/v1/namespaces/" + ns + "/serviceaccounts/default");
  // A failed read and an account without the field both give an empty list.
  if (r.ok() && r->status == 200 && r->json.contains("imagePullSecrets")) {
    for (const auto& e : r->json["imagePullSecrets"]) out.push_back(e.value("name", ""));
  }
  return out;
}

void RoleE2ETest::SetPullSecrets(const std::string& ns, const std::string& account,
                                 const std::vector<std::string>& names) {
  // The qualifier is needed because the member of the same name hides the free function.
  testinfra::SetPullSecrets(*env_, ns, account, names);
}

void RoleE2ETest::RemoveIntegration() {
  auto l = env_->Api("GET", "/api/v1/serviceaccounts");
  if (l.ok() && l->status == 200) {
    for (const auto& sa : l->json["items"]) {
      if (!sa.contains("imagePullSecrets")) continue;
      std::vector<std::string> names;
      bool had = false;
      // Splits out kSecret and keeps the other names in order: {"a", kSecret, "b"} becomes {"a",
      // "b"} with had true. Accounts that never listed it are not written to.
      for (const auto& e : sa["imagePullSecrets"]) {
        const std::string n = e.value("name", "");
        had = had || n == kSecret;
        if (n != kSecret) names.push_back(n);
      }
      if (had) SetPullSecrets(sa["metadata"]["namespace"], sa["metadata"]["name"], names);
    }
  }
  auto n = env_->Api("GET", "/api/v1/namespaces");
  if (n.ok() && n->status == 200) {
    // The delete is tried in every listed namespace without checking for the secret first, so its
    // result is ignored.
    for (const auto& i : n->json["items"]) {
      (void)env_->Api("DELETE", "/api/v1/namespaces/" + i["metadata"]["name"].get<std::string>() + "/secrets/" + kSecret);
    }
  }
  // SetUp calls this before etcd_ is created, hence the null check.
  if (etcd_) (void)etcd_->Etcdctl({"del", "secrets-watcher-enabled"});
}

void RoleE2ETest::DeleteLease() { testinfra::DeleteLease(*env_, kLeaseNamespace, kLeaseName); }

void RoleE2ETest::NoneForbidden() {
  std::string out = daemon_->Output();
  // Lowercasing lets one search match "Forbidden" as well. The unsigned char parameter matters
  // because std::tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(out.find("forbidden"), std::string::npos) << daemon_->Output();
}

}  // namespace qv::testinfra
