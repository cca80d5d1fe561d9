// End to end: the built daemon (one or two replicas, each in a private mount namespace with its own
// /etc/kubernetes and port) against the shared test control plane and a throwaway TLS etcd, driven
// through gRPC. The integration spans every namespace of the cluster, so these tests run alone
// (SERIAL), look closely at the namespaces they make, and leave no integration behind.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "test/cluster/cluster_env.h"
#include "test/cluster/mount_point.h"
#include "test/e2e/daemon.h"
#include "test/e2e/metrics_scrape.h"
#include "test/e2e/rpc_client.h"
#include "test/etcd/etcd_fixture.h"
#include "test/faultproxy/fault_proxy.h"

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kSecret[] = "dorvo-auth";
constexpr char kHost[] = "registry.e2e.test";
constexpr char kFlagKey[] = "secrets-watcher-enabled";
constexpr char kMark[] = "qv-registry-adm.vantoric.io/delete";

::testing::Environment* const mountPoint =
    ::testing::AddGlobalTestEnvironment(new EtcKubernetesEnvironment);

std::string unbase64(const std::string& s) {
  if (s.empty()) return "";
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The data of a secret built for this token, as the API shows it (values base64).
json freshData(const std::string& token, const std::string& tokenID, const std::string& ids) {
  const std::string docker =
      std::string("{\"auths\":{\"") + kHost + "\":{\"auth\":\"" + Base64("token:" + token) + "\"}}}";
  return {{".dockerconfigjson", Base64(docker)}, {"token_id", Base64(tokenID)}, {"registry_ids", Base64(ids)}};
}

// ---- the cluster, seen through the admin identity (independently of the daemon's client)

class Cluster {
 public:
  explicit Cluster(ClusterEnv env) : env_(std::move(env)) {}
  const ClusterEnv& env() const { return env_; }

  json Send(const std::string& method, const std::string& path, const json& body = nullptr, long* status = nullptr) {
    auto r = env_.Api(method, path, body.is_null() ? "" : body.dump());
    if (!r.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().message();
      return nullptr;
    }
    if (status) *status = r->status;
    else if (r->status >= 300) ADD_FAILURE() << method << " " << path << ": HTTP " << r->status << " " << r->body;
    return r->json;
  }
  // The secret "dorvo-auth" of `ns`, or null when there is none.
  json Secret(const std::string& ns) {
    long st = 0;
    json s = Send("GET", "/api/v1/namespaces/" + ns + "/secrets/" + kSecret, nullptr, &st);
    if (st == 404) return nullptr;
    EXPECT_EQ(st, 200) << s.dump();
    return s;
  }
  json ServiceAccount(const std::string& ns) { return Send("GET", "/api/v1/namespaces/" + ns + "/serviceaccounts/default"); }
  std::vector<std::string> PullSecrets(const std::string& ns) { return pullSecretsOf(ServiceAccount(ns)); }
  static std::vector<std::string> pullSecretsOf(const json& sa) {
    std::vector<std::string> out;
    if (sa.contains("imagePullSecrets") && sa["imagePullSecrets"].is_array()) {
      for (const auto& e : sa["imagePullSecrets"]) out.push_back(e.value("name", ""));
    }
    return out;
  }
  void SetPullSecrets(const std::string& ns, const std::vector<std::string>& names) {
    json sa = ServiceAccount(ns);
    json list = json::array();
    for (const auto& n : names) list.push_back({{"name", n}});
    sa["imagePullSecrets"] = list;
    Send("PUT", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", sa);
  }
  std::vector<std::string> Namespaces() {
    std::vector<std::string> out;
    json l = Send("GET", "/api/v1/namespaces");
    if (l.is_object() && l.contains("items")) {
      for (const auto& i : l["items"]) out.push_back(i["metadata"]["name"]);
    }
    return out;
  }
  void CreateNamespace(const std::string& ns) { Send("POST", "/api/v1/namespaces", {{"metadata", {{"name", ns}}}}); }
  void DeleteNamespace(const std::string& ns) {
    long st = 0;
    Send("DELETE", "/api/v1/namespaces/" + ns, nullptr, &st);
  }

  // Every namespace active and with its `default` service account in its final state (the token
  // controller has written its reference), so that a create meets no namespace it must refuse.
  bool WaitSettled(std::chrono::seconds limit) {
    return Eventually(
        [&] {
          json l = Send("GET", "/api/v1/namespaces");
          if (!l.is_object() || !l.contains("items")) return false;
          for (const auto& i : l["items"]) {
            if (i.contains("status") && i["status"].value("phase", "") == "Terminating") return false;
            long st = 0;
            json sa = Send("GET", "/api/v1/namespaces/" + i["metadata"]["name"].get<std::string>() +
                                      "/serviceaccounts/default",
                           nullptr, &st);
            if (st != 200 || !sa.contains("secrets") || sa["secrets"].empty()) return false;
          }
          return true;
        },
        limit, 200ms);
  }

  // Takes the integration out of every namespace, without the daemon: secret and references.
  void RemoveIntegrationEverywhere() {
    for (const auto& ns : Namespaces()) {
      long st = 0;
      Send("DELETE", "/api/v1/namespaces/" + ns + "/secrets/" + kSecret, nullptr, &st);
      json sa = Send("GET", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", nullptr, &st);
      if (st != 200) continue;
      auto names = pullSecretsOf(sa);
      if (std::find(names.begin(), names.end(), kSecret) == names.end()) continue;
      json list = json::array();
      for (const auto& n : names) {
        if (n != kSecret) list.push_back({{"name", n}});
      }
      sa["imagePullSecrets"] = list;
      Send("PUT", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", sa, &st);
    }
  }

 private:
  ClusterEnv env_;
};

std::string uidOf(const json& o) { return o["metadata"]["uid"]; }
std::string rvOf(const json& o) { return o["metadata"]["resourceVersion"]; }
std::vector<std::string> V(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// ---- the fixture: its own etcd, its own namespaces, the integration gone at the end

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    cluster_ = std::make_unique<Cluster>(*env);
    // Leftovers of earlier runs would change what "every namespace" holds.
    cluster_->RemoveIntegrationEverywhere();
    etcd_ = std::make_unique<EtcdServer>();
    ASSERT_FALSE(etcd_->Start()) << "etcd did not start";
    leaseName_ = "qv-registry-adm-e2e-" + std::to_string(getpid());
    HoldLease();
  }
  void TearDown() override {
    daemons_.clear();
    if (cluster_) {
      ReleaseLease();
      cluster_->RemoveIntegrationEverywhere();
      for (const auto& ns : made_) cluster_->DeleteNamespace(ns);
    }
    etcd_.reset();
  }

  // The daemons' Lease, held by someone else for longer than any test: the daemons serve the
  // integration calls but none of them leads, so their watcher stays idle and the cluster changes
  // only through the calls under test. (The watcher has tests of its own.)
  void HoldLease() {
    ReleaseLease();
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    cluster_->Send("POST", "/apis/coordination.k8s.io/v1/namespaces/default/leases",
                   {{"metadata", {{"name", leaseName_}}},
                    {"spec",
                     {{"holderIdentity", "qv-e2e-foreign-holder"},
                      {"leaseDurationSeconds", 3600},
                      {"acquireTime", buf},
                      {"renewTime", buf}}}});
    holdingLease_ = true;
  }
  void ReleaseLease() {
    long st = 0;
    cluster_->Send("DELETE", "/apis/coordination.k8s.io/v1/namespaces/default/leases/" + leaseName_, nullptr, &st);
    holdingLease_ = false;
  }

  // `n` new namespaces, in the order the cluster lists them, each with its service account ready.
  std::vector<std::string> MakeNamespaces(int n) {
    static int batch = 0;
    const std::string base = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(++batch) + "-";
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(base + static_cast<char>('a' + i));
      cluster_->CreateNamespace(out.back());
      made_.push_back(out.back());
    }
    return out;
  }
  void Settle() { ASSERT_TRUE(cluster_->WaitSettled(180s)) << "namespaces did not settle"; }

  DaemonConfig Config(const std::string& kubeconfig) {
    DaemonConfig c;
    c.kubeconfig = kubeconfig;
    c.etcd = {etcd_->ca_file(), etcd_->cert_file(), etcd_->key_file()};
    c.etcdEndpoints = {"127.0.0.1:" + std::to_string(etcd_->client_port())};
    c.leaseName = leaseName_;
    // The daemons judge a foreign Lease by their own lease duration from the moment they saw it
    // change: long enough that the held Lease never looks expired.
    if (holdingLease_) c.leaseDurationSec = 3600;
    return c;
  }
  Daemon& StartDaemon(const DaemonConfig& c) {
    daemons_.push_back(std::make_unique<Daemon>(c));
    Daemon& d = *daemons_.back();
    EXPECT_FALSE(d.Start());
    EXPECT_TRUE(d.WaitFor("wait for signal", 60s)) << d.Output();
    EXPECT_TRUE(d.WaitFor("starting GRPC-server at " + d.target(), 30s)) << d.Output();
    return d;
  }

  // The value of an etcd key, or nullopt when it does not exist.
  std::optional<std::string> EtcdValue(const std::string& key) {
    auto r = etcd_->Etcdctl({"get", key, "-w", "json"});
    if (!r.ok() || !r->ok()) {
      ADD_FAILURE() << "etcdctl get " << key << ": " << (r.ok() ? r->Describe() : r.error().message());
      return std::nullopt;
    }
    json j = json::parse(r->out, nullptr, false);
    if (j.is_discarded() || !j.contains("kvs") || j["kvs"].empty()) return std::nullopt;
    return unbase64(j["kvs"][0].value("value", ""));
  }
  std::vector<std::string> EtcdKeys(const std::string& prefix) {
    auto r = etcd_->Etcdctl({"get", prefix, "--prefix", "--keys-only"});
    std::vector<std::string> out;
    if (!r.ok() || !r->ok()) return out;
    std::istringstream in(r->out);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // The daemon recorded the object's current resource version under its UID.
  void ExpectRecorded(const json& obj, const std::string& what) {
    EXPECT_EQ(EtcdValue(uidOf(obj)), std::optional<std::string>(rvOf(obj))) << what;
  }

  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<EtcdServer> etcd_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::vector<std::string> made_;
  std::string leaseName_;
  bool holdingLease_ = false;
};

// ---------------------------------------------------------------------------------------------

TEST_F(E2ETest, CreateReachesEveryNamespaceAndASecondCreateWritesNothing) {
  auto ns = MakeNamespaces(3);
  // b: pull secrets of its own before the integration; a: a "dorvo-auth" with other data already.
  Settle();
  cluster_->SetPullSecrets(ns[1], {"other-a", "other-b"});
  const json own = {{".dockerconfigjson", Base64("{\"auths\":{}}")}, {"token_id", Base64("old-id")},
                    {"extra", Base64("keep")}};
  cluster_->Send("POST", "/api/v1/namespaces/" + ns[0] + "/secrets",
                 {{"metadata", {{"name", kSecret}}}, {"type", "kubernetes.io/dockerconfigjson"}, {"data", own}});
  const json ownBefore = cluster_->Secret(ns[0]);
  Daemon& d = StartDaemon(Config(cluster_->env().kubeconfig));
  Rpc rpc(d.target());

  Outcome r = rpc.Create("t-create", "tid-1", "s3cr3t", {"r1", "r2", "r3"});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.taskID, "t-create");
  EXPECT_EQ(r.code, 0u) << r.message << "\n" << d.Output();
  EXPECT_EQ(r.message, "registries integration created");
  EXPECT_FALSE(d.Find("got create registries integration request", "t-create").empty());

  for (const auto& n : {ns[1], ns[2]}) {
    SCOPED_TRACE(n);
    json s = cluster_->Secret(n);
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(s["type"], "kubernetes.io/dockerconfigjson");
    EXPECT_EQ(s["data"], freshData("s3cr3t", "tid-1", "r1,r2,r3"));
    EXPECT_FALSE(s["metadata"].contains("labels"));
    EXPECT_FALSE(s["metadata"].contains("annotations"));
    ExpectRecorded(s, "created secret");
  }
  // An existing secret keeps its data, and nothing is recorded for it.
  json a = cluster_->Secret(ns[0]);
  EXPECT_EQ(rvOf(a), rvOf(ownBefore));
  EXPECT_EQ(a["data"], own);
  EXPECT_EQ(EtcdValue(uidOf(a)), std::nullopt);

  EXPECT_EQ(cluster_->PullSecrets(ns[0]), V({kSecret}));
  EXPECT_EQ(cluster_->PullSecrets(ns[1]), V({"other-a", "other-b", kSecret}));
  EXPECT_EQ(cluster_->PullSecrets(ns[2]), V({kSecret}));
  for (const auto& n : ns) ExpectRecorded(cluster_->ServiceAccount(n), "service account of " + n);
  EXPECT_EQ(EtcdValue(kFlagKey), std::optional<std::string>(""));
  // Every namespace of the cluster, system namespaces included.
  const auto all = cluster_->Namespaces();
  for (const char* sys : {"default", "kube-system", "kube-public"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), sys), all.end()) << sys;
  }
  for (const auto& n : all) {
    EXPECT_FALSE(cluster_->Secret(n).is_null()) << n;
    auto ps = cluster_->PullSecrets(n);
    EXPECT_NE(std::find(ps.begin(), ps.end(), kSecret), ps.end()) << n;
  }

  // Everything in place: a second create, even with another token, writes nothing.
  std::map<std::string, std::string> before;
  for (const auto& n : ns) {
    before["secret " + n] = rvOf(cluster_->Secret(n));
    before["sa " + n] = rvOf(cluster_->ServiceAccount(n));
  }
  r = rpc.Create("t-again", "tid-9", "other", {"x"});
  EXPECT_EQ(r.code, 0u) << r.message;
  for (const auto& n : ns) {
    EXPECT_EQ(rvOf(cluster_->Secret(n)), before["secret " + n]) << n;
    EXPECT_EQ(rvOf(cluster_->ServiceAccount(n)), before["sa " + n]) << n;
  }
  EXPECT_EQ(cluster_->Secret(ns[1])["data"], freshData("s3cr3t", "tid-1", "r1,r2,r3"));
  std::set<std::string> exists;
  for (const auto& rec : d.Find("auth secret already exists", "t-again")) exists.insert(rec.value("namespace", ""));
  for (const auto& n : ns) EXPECT_TRUE(exists.count(n)) << n;
  EXPECT_GE(d.Find("auth secret already added to SA", "t-again").size(), ns.size());
  EXPECT_TRUE(d.Find("auth secret created", "t-again").empty());
  EXPECT_TRUE(d.Find("updating SA with auth secret", "t-again").empty());
  EXPECT_EQ(EtcdValue(kFlagKey), std::optional<std::string>(""));
}

TEST_F(E2ETest, UpdateFollowsTheTokenRules) {
  auto ns = MakeNamespaces(3);
  Settle();
  // a holds a secret of its own from before: same token id, an extra entry, other credentials.
  const json own = {{".dockerconfigjson", Base64("{\"auths\":{}}")}, {"token_id", Base64("tid-1")},
                    {"registry_ids", Base64("old")}, {"extra", Base64("keep")}};
  cluster_->Send("POST", "/api/v1/namespaces/" + ns[0] + "/secrets",
                 {{"metadata", {{"name", kSecret}}}, {"type", "kubernetes.io/dockerconfigjson"}, {"data", own}});
  Daemon& d = StartDaemon(Config(cluster_->env().kubeconfig));
  Rpc rpc(d.target());
  ASSERT_EQ(rpc.Create("t-create", "tid-1", "s3cr3t", {"r1"}).code, 0u) << d.Output();

  auto ownWith = [&](const std::string& ids) {
    json j = own;
    j["registry_ids"] = Base64(ids);
    return j;
  };
  struct Row {
    const char* name;
    std::string tokenID, token;
    std::vector<std::string> ids;
    uint32_t code;
    std::string message;
    json wantA, wantOthers;  // data of a, and of b and c
  } rows[] = {
      {"empty token id: only the registry ids", "", "ignored", {"x"}, 0, "registries integration updated",
       ownWith("x"), freshData("s3cr3t", "tid-1", "x")},
      {"same token id without a value: only the registry ids", "tid-1", "", {"y", "z"}, 0,
       "registries integration updated", ownWith("y,z"), freshData("s3cr3t", "tid-1", "y,z")},
      {"same token id with a value: credentials rebuilt, extras dropped", "tid-1", "fresh", {}, 0,
       "registries integration updated", freshData("fresh", "tid-1", ""), freshData("fresh", "tid-1", "")},
      {"new token id without a value: nothing written", "tid-2", "", {"w"}, 13,
       "failed to update registries integration: token ID is changed, but token value is empty",
       freshData("fresh", "tid-1", ""), freshData("fresh", "tid-1", "")},
      {"new token id with a value", "tid-2", "v2", {"w", "v"}, 0, "registries integration updated",
       freshData("v2", "tid-2", "w,v"), freshData("v2", "tid-2", "w,v")},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> rvBefore;
    for (const auto& n : ns) rvBefore[n] = rvOf(cluster_->Secret(n));
    const std::string task = "t-update-" + std::to_string(++i);
    Outcome r = rpc.Update(task, row.tokenID, row.token, row.ids);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.taskID, task);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.message, row.message);
    for (const auto& n : ns) {
      json s = cluster_->Secret(n);
      EXPECT_EQ(s["data"], n == ns[0] ? row.wantA : row.wantOthers) << n;
      EXPECT_EQ(s["type"], "kubernetes.io/dockerconfigjson");
      if (row.code == 0) {
        EXPECT_NE(rvOf(s), rvBefore[n]) << n;
        ExpectRecorded(s, "updated secret in " + n);
      } else {
        EXPECT_EQ(rvOf(s), rvBefore[n]) << n;
      }
    }
  }
  EXPECT_TRUE(d.Find("failed to update secret", "t-update-4").empty());
  // The last row reached every namespace of the cluster.
  for (const auto& n : cluster_->Namespaces()) EXPECT_EQ(cluster_->Secret(n)["data"], freshData("v2", "tid-2", "w,v")) << n;
}

TEST_F(E2ETest, DeleteMarksDeletesAndRemovesOnlyTheFirstReference) {
  auto ns = MakeNamespaces(4);
  Settle();
  cluster_->SetPullSecrets(ns[1], {"other-a", "other-b"});
  Daemon& d = StartDaemon(Config(cluster_->env().kubeconfig));
  Rpc rpc(d.target());
  ASSERT_EQ(rpc.Create("t-create", "tid-1", "s3cr3t", {"r1"}).code, 0u) << d.Output();
  std::map<std::string, json> created;
  for (const auto& n : ns) created[n] = cluster_->Secret(n);
  // c: the reference twice around another; d: the secret already gone, the reference still there.
  cluster_->SetPullSecrets(ns[2], {kSecret, "x", kSecret});
  cluster_->Send("DELETE", "/api/v1/namespaces/" + ns[3] + "/secrets/" + kSecret);

  Outcome r = rpc.Delete("t-delete");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.taskID, "t-delete");
  EXPECT_EQ(r.code, 0u) << r.message << "\n" << d.Output();
  EXPECT_EQ(r.message, "registries integration deleted");

  EXPECT_EQ(cluster_->PullSecrets(ns[0]), V({}));
  EXPECT_EQ(cluster_->PullSecrets(ns[1]), V({"other-a", "other-b"}));
  EXPECT_EQ(cluster_->PullSecrets(ns[2]), V({"x", kSecret}));
  EXPECT_EQ(cluster_->PullSecrets(ns[3]), V({}));
  for (const auto& n : ns) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    ExpectRecorded(cluster_->ServiceAccount(n), "service account of " + n);
  }
  // The copies are gone, and their records with them.
  for (const auto& n : {ns[0], ns[1], ns[2]}) EXPECT_FALSE(EtcdValue(uidOf(created[n])).has_value()) << n;
  for (const auto& n : cluster_->Namespaces()) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    if (n == ns[2]) continue;
    auto ps = cluster_->PullSecrets(n);
    EXPECT_EQ(std::find(ps.begin(), ps.end(), kSecret), ps.end()) << n;
  }
  EXPECT_EQ(EtcdValue(kFlagKey), std::nullopt);
  EXPECT_FALSE(d.Find("auth secret not found", "t-delete").empty());
  EXPECT_TRUE(EtcdKeys("vantoric/dorvo/").empty());
}

// The daemon talks to the cluster through the fault proxy; each step fails one request in b and
// checks that the operation stops (or goes on) where it should and that a rerun completes.
TEST_F(E2ETest, PartialFailuresStopWhereTheyShouldAndARerunCompletes) {
  auto ns = MakeNamespaces(3);
  Settle();
  FaultProxy proxy(FaultProxy::ForCluster(cluster_->env()));
  ASSERT_FALSE(proxy.Start());
  TempDir tmp("qv-e2e-proxy");
  ASSERT_FALSE(proxy.WriteKubeconfig(tmp.File("kubeconfig")));
  Daemon& d = StartDaemon(Config(tmp.File("kubeconfig")));
  Rpc rpc(d.target());
  const std::string b = "^/api/v1/namespaces/" + ns[1];

  // 1. The secret cannot be created in b: a keeps what it got, c is untouched, no flag.
  ASSERT_FALSE(proxy.FailNext("POST", b + "/secrets", 1, 500));
  Outcome r = rpc.Create("t-1", "tid-1", "s3cr3t", {"r1"});
  EXPECT_EQ(r.code, 13u);
  EXPECT_EQ(r.message.rfind("failed to integrate registries: failed to create secret: ", 0), 0u) << r.message;
  EXPECT_FALSE(cluster_->Secret(ns[0]).is_null());
  EXPECT_EQ(cluster_->PullSecrets(ns[0]), V({kSecret}));
  EXPECT_TRUE(cluster_->Secret(ns[1]).is_null());
  EXPECT_TRUE(cluster_->Secret(ns[2]).is_null());
  EXPECT_EQ(cluster_->PullSecrets(ns[2]), V({}));
  EXPECT_EQ(EtcdValue(kFlagKey), std::nullopt);

  // 2. b's service account cannot be read: b has the secret but no reference.
  ASSERT_FALSE(proxy.FailNext("GET", b + "/serviceaccounts/default", 1, 404));
  r = rpc.Create("t-2", "tid-1", "s3cr3t", {"r1"});
  EXPECT_EQ(r.code, 13u);
  EXPECT_EQ(r.message.rfind("failed to integrate registries: failed to get SA: ", 0), 0u) << r.message;
  EXPECT_FALSE(cluster_->Secret(ns[1]).is_null());
  EXPECT_EQ(cluster_->PullSecrets(ns[1]), V({}));
  EXPECT_TRUE(cluster_->Secret(ns[2]).is_null());
  EXPECT_EQ(EtcdValue(kFlagKey), std::nullopt);

  // 3. A rerun without faults completes the work.
  r = rpc.Create("t-3", "tid-1", "s3cr3t", {"r1"});
  EXPECT_EQ(r.code, 0u) << r.message;
  for (const auto& n : ns) {
    EXPECT_EQ(cluster_->Secret(n)["data"], freshData("s3cr3t", "tid-1", "r1")) << n;
    EXPECT_EQ(cluster_->PullSecrets(n), V({kSecret})) << n;
  }
  EXPECT_EQ(EtcdValue(kFlagKey), std::optional<std::string>(""));

  // 4. An update conflicts in b: a is rewritten, b and c keep the old data.
  ASSERT_FALSE(proxy.FailNext("PUT", b + "/secrets/" + kSecret, 1, 409));
  r = rpc.Update("t-4", "", "", {"new"});
  EXPECT_EQ(r.code, 13u);
  EXPECT_EQ(r.message.rfind("failed to update registries integration: failed to update secret: ", 0), 0u) << r.message;
  EXPECT_EQ(cluster_->Secret(ns[0])["data"], freshData("s3cr3t", "tid-1", "new"));
  EXPECT_EQ(cluster_->Secret(ns[1])["data"], freshData("s3cr3t", "tid-1", "r1"));
  EXPECT_EQ(cluster_->Secret(ns[2])["data"], freshData("s3cr3t", "tid-1", "r1"));

  // 5. b's secret cannot be read for the delete: the operation goes on past it, and answers 13
  // naming the copy left behind; a and c are cleaned, b keeps its copy but not the reference.
  ASSERT_FALSE(proxy.FailNext("GET", b + "/secrets/" + kSecret, 1, 500));
  r = rpc.Delete("t-5");
  EXPECT_EQ(r.code, 13u);
  EXPECT_EQ(r.message.rfind("failed to delete registries integration: failed to delete secret: 1 copies remain, first: ", 0),
            0u)
      << r.message;
  for (const auto& n : {ns[0], ns[2]}) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    EXPECT_EQ(cluster_->PullSecrets(n), V({})) << n;
  }
  EXPECT_FALSE(cluster_->Secret(ns[1]).is_null());
  EXPECT_EQ(cluster_->PullSecrets(ns[1]), V({}));
  EXPECT_EQ(EtcdValue(kFlagKey), std::nullopt);

  // 6. b's secret cannot be deleted: it stays, marked (other annotations kept, the mark's version
  // recorded), and the call answers 13; a second Delete finishes the work.
  json sb = cluster_->Secret(ns[1]);
  sb["metadata"]["annotations"] = {{"keep", "me"}};
  cluster_->Send("PUT", "/api/v1/namespaces/" + ns[1] + "/secrets/" + kSecret, sb);
  ASSERT_FALSE(proxy.FailNext("DELETE", b + "/secrets/" + kSecret, 1, 500));
  r = rpc.Delete("t-6");
  EXPECT_EQ(r.code, 13u);
  EXPECT_EQ(r.message.rfind("failed to delete registries integration: failed to delete secret: 1 copies remain, first: ", 0),
            0u)
      << r.message;
  sb = cluster_->Secret(ns[1]);
  ASSERT_FALSE(sb.is_null());
  EXPECT_EQ(sb["metadata"]["annotations"], json({{"keep", "me"}, {kMark, "true"}}));
  ExpectRecorded(sb, "marked secret");
  EXPECT_EQ(EtcdValue(kFlagKey), std::nullopt);
  r = rpc.Delete("t-7");
  EXPECT_EQ(r.code, 0u) << r.message;
  EXPECT_TRUE(cluster_->Secret(ns[1]).is_null());
  EXPECT_FALSE(d.Find("failed to delete secret", "t-6").empty());
}

// A call that ends (deadline or cancellation) ends its pending cluster request at once, and the
// distributed mutex is free again for the next call.
TEST_F(E2ETest, DeadlineAndCancellationEndTheClusterCalls) {
  auto ns = MakeNamespaces(2);
  Settle();
  FaultProxy proxy(FaultProxy::ForCluster(cluster_->env()));
  ASSERT_FALSE(proxy.Start());
  TempDir tmp("qv-e2e-proxy");
  ASSERT_FALSE(proxy.WriteKubeconfig(tmp.File("kubeconfig")));
  Daemon& d = StartDaemon(Config(tmp.File("kubeconfig")));
  Rpc rpc(d.target());
  const std::string saOfB = "^/api/v1/namespaces/" + ns[1] + "/serviceaccounts/default";
  // Held far longer than the test waits: only the call's own end can finish the request.
  ASSERT_FALSE(proxy.Delay("GET", saOfB, 300s));

  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 2s);
    Outcome r = rpc.Create("t-deadline", "tid-1", "s3cr3t", {"r1"}, &c);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(d.WaitFor("failed to integrate registries", 30s, "t-deadline")) << d.Output();
    auto rec = d.Find("failed to integrate registries", "t-deadline")[0];
    EXPECT_NE(rec["error"].get<std::string>().find("failed to get SA: "), std::string::npos) << rec;
    EXPECT_NE(rec["error"].get<std::string>().find("context deadline exceeded"), std::string::npos) << rec;
  }
  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 300s);
    auto call = std::async(std::launch::async, [&] { return rpc.Create("t-cancel", "tid-1", "s3cr3t", {"r1"}, &c); });
    const size_t before = proxy.RequestLog().size();
    ASSERT_TRUE(Eventually(
        [&] {
          auto log = proxy.RequestLog();
          for (size_t i = before; i < log.size(); ++i) {
            if (log[i].find("GET /api/v1/namespaces/" + ns[1] + "/serviceaccounts/default") == 0) return true;
          }
          return false;
        },
        30s, 20ms));
    c.TryCancel();
    Outcome r = call.get();
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(d.WaitFor("failed to integrate registries", 30s, "t-cancel")) << d.Output();
    auto rec = d.Find("failed to integrate registries", "t-cancel")[0];
    EXPECT_NE(rec["error"].get<std::string>().find("failed to get SA: "), std::string::npos) << rec;
    EXPECT_NE(rec["error"].get<std::string>().find("context canceled"), std::string::npos) << rec;
  }
  // Nothing is left holding the mutex: the next call runs through.
  proxy.Reset();
  Outcome r = rpc.Create("t-after", "tid-1", "s3cr3t", {"r1"});
  EXPECT_EQ(r.code, 0u) << r.message;
  for (const auto& n : ns) EXPECT_EQ(cluster_->PullSecrets(n), V({kSecret})) << n;
}

// Two replicas share the etcd: an update sent to the second while the first creates waits for the
// create to finish (it would fail on the namespaces without the secret otherwise).
TEST_F(E2ETest, TwoReplicasAreSerialisedByTheDistributedMutex) {
  auto ns = MakeNamespaces(3);
  Settle();
  FaultProxy proxy(FaultProxy::ForCluster(cluster_->env()));
  ASSERT_FALSE(proxy.Start());
  TempDir tmp("qv-e2e-proxy");
  ASSERT_FALSE(proxy.WriteKubeconfig(tmp.File("kubeconfig")));
  // The first replica is slowed down so that its create holds the mutex for a while.
  ASSERT_FALSE(proxy.Delay("GET", "/serviceaccounts/default$", 300ms));
  DaemonConfig c1 = Config(tmp.File("kubeconfig"));
  // The second replica's wait for the lock is bounded by this; with the write time limit (20 s) it
  // must stay below the session's 60 s lease.
  c1.etcdRequestTimeoutSec = 30;
  DaemonConfig c2 = Config(cluster_->env().kubeconfig);
  c2.etcdRequestTimeoutSec = 30;
  Daemon& d1 = StartDaemon(c1);
  Daemon& d2 = StartDaemon(c2);
  Rpc rpc1(d1.target()), rpc2(d2.target());

  auto create = std::async(std::launch::async, [&] { return rpc1.Create("t-create", "tid-1", "s3cr3t", {"r1"}); });
  // Past the lock: the create is working on the namespaces.
  ASSERT_TRUE(d1.WaitFor("creating auth secret", 30s)) << d1.Output();
  Outcome u = rpc2.Update("t-update", "", "", {"after"});
  Outcome cr = create.get();
  EXPECT_EQ(cr.code, 0u) << cr.message;
  EXPECT_EQ(u.code, 0u) << u.message << "\n" << d2.Output();
  for (const auto& n : ns) EXPECT_EQ(cluster_->Secret(n)["data"], freshData("s3cr3t", "tid-1", "after")) << n;

  // The second replica asked for the lock while the first held it, and started work after it.
  auto unlock1 = d1.Find("unlock distributed mutex");
  auto lock2 = d2.Find("lock distributed mutex");
  auto work2 = d2.Find("updating auth secret", "t-update");
  ASSERT_EQ(unlock1.size(), 1u) << d1.Output();
  ASSERT_EQ(lock2.size(), 1u) << d2.Output();
  ASSERT_FALSE(work2.empty());
  EXPECT_LT(lock2[0]["ts"].get<std::string>(), unlock1[0]["ts"].get<std::string>());
  EXPECT_GE(work2[0]["ts"].get<std::string>(), unlock1[0]["ts"].get<std::string>());
  EXPECT_TRUE(EtcdKeys("vantoric/dorvo/").empty());
}

// The whole daemon, its watcher leading: the watcher is notified of the writes of the update and
// the delete, finds every namespace as wanted once the operation has released the mutex, and
// undoes none of them.
TEST_F(E2ETest, WithTheWatcherLeadingTheDaemonsOwnWritesAreNotUndone) {
  auto ns = MakeNamespaces(2);
  Settle();
  ReleaseLease();
  DaemonConfig c = Config(cluster_->env().kubeconfig);
  c.resyncPeriodSec = 2;
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  c.metricsAddress = "127.0.0.1:" + std::to_string(*port);
  Daemon& d = StartDaemon(c);
  ASSERT_TRUE(d.WaitFor("start leading...", 60s)) << d.Output();
  Rpc rpc(d.target());
  ASSERT_EQ(rpc.Create("t-create", "tid-1", "s3cr3t", {"r1"}).code, 0u) << d.Output();
  ASSERT_TRUE(d.WaitFor("start watching for new namespaces", 30s)) << d.Output();
  const char* repairs[] = {"create secret", "update secret with values from default namespace",
                           "restore default service account", "default SA has been restored"};
  auto repaired = [&] {
    size_t n = 0;
    for (const char* msg : repairs) n += d.Find(msg).size();
    return n;
  };
  // Every lock taken (the operations' and the watcher's handlers') was released or failed: a
  // repair is written under the mutex, so none is on its way.
  auto holdsNoMutex = [&] {
    return d.Find("lock distributed mutex").size() ==
           d.Find("unlock distributed mutex").size() + d.Find("failed to lock distributed mutex").size();
  };
  auto resyncs = [&] {
    PromText t = ScrapeMetrics(c.metricsAddress);
    EXPECT_TRUE(t.error.empty()) << t.error;
    return InformerResyncs(t);
  };
  Outcome r = rpc.Update("t-update", "", "", {"u1"});
  ASSERT_EQ(r.code, 0u) << r.message;
  for (const auto& n : ns) {
    EXPECT_TRUE(Eventually([&] { return cluster_->Secret(n)["data"] == freshData("s3cr3t", "tid-1", "u1"); }, 30s)) << n;
  }
  // The notifications of the update's writes are handled: a resync pass starts once those queued
  // before it are delivered, and re-judges every namespace; the second one is a period later.
  const double resyncsBefore = resyncs();
  EXPECT_TRUE(Eventually([&] { return resyncs() >= resyncsBefore + 2; }, 30s, 100ms)) << d.Output();
  EXPECT_TRUE(Eventually(holdsNoMutex, 30s)) << d.Output();
  for (const auto& n : ns) {
    json s = cluster_->Secret(n);
    EXPECT_EQ(s["data"], freshData("s3cr3t", "tid-1", "u1")) << n;
    ExpectRecorded(s, "secret of " + n);
    EXPECT_EQ(cluster_->PullSecrets(n), V({kSecret})) << n;
  }
  EXPECT_EQ(repaired(), 0u) << d.Output();

  r = rpc.Delete("t-delete");
  ASSERT_EQ(r.code, 0u) << r.message;
  ASSERT_TRUE(d.WaitFor("stop watching for new namespaces", 30s)) << d.Output();
  // The handlers that waited for the mutex while the delete held it have had their turn, or gave
  // up their wait when the informers stopped.
  EXPECT_TRUE(Eventually(holdsNoMutex, 30s)) << d.Output();
  for (const auto& n : ns) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    EXPECT_EQ(cluster_->PullSecrets(n), V({})) << n;
  }
  EXPECT_EQ(repaired(), 0u) << d.Output();
  EXPECT_EQ(EtcdValue(kFlagKey), std::nullopt);
}

}  // namespace
}  // namespace qv::testinfra
