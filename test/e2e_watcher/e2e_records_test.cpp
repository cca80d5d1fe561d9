// The watcher's records and its damping of fights, end to end: one replica of the built daemon
// against the shared test control plane and a throwaway TLS etcd. The records are what operators'
// alerts match on; each kind of repair, and each kind's failure (a write failed once by the fault
// proxy), writes its own. A client that keeps undoing one repair slows that namespace's repairs
// only.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "test/cluster/mount_point.h"
#include "test/e2e_watcher/replica.h"
#include "test/etcd/etcd_fixture.h"
#include "test/faultproxy/fault_proxy.h"
#include "test/promtext.h"

namespace qv::e2ewatcher {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testinfra::Eventually;

::testing::Environment* const mountPoint =
    ::testing::AddGlobalTestEnvironment(new testinfra::EtcKubernetesEnvironment);

class RecordsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(etcd_.Start());
    auto env = testinfra::ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    cluster_ = std::make_unique<Cluster>(*env);
    lease_ = testinfra::UniqueName("qvw-lease");
    cluster_->RemoveIntegrationEverywhere();  // leftovers of an aborted run
    proxy_ = std::make_unique<testinfra::FaultProxy>(testinfra::FaultProxy::ForCluster(*env));
    ASSERT_FALSE(proxy_->Start());
    ASSERT_FALSE(proxy_->WriteKubeconfig(dir_.File("proxied.kubeconfig")));
  }

  void TearDown() override {
    if (!cluster_) return;
    if (proxy_) proxy_->Reset();
    if (replica_ && replica_->Running()) {
      if (HasFailure()) std::printf("%s\n", replica_->Output().c_str());
      DeleteIntegration(replica_->target());
      replica_->Signal(SIGTERM);
      replica_->WaitExit(30s);
    }
    replica_.reset();
    proxy_.reset();
    cluster_->RemoveIntegrationEverywhere();
    for (const auto& ns : made_) cluster_->DeleteNamespace(ns);
    EXPECT_TRUE(cluster_->WaitNamespacesGone(made_, 90s));
    cluster_->DeleteLease("default", lease_);
  }

  ReplicaConfig Config() {
    ReplicaConfig c;
    c.name = "replica-rec";
    c.kubeconfig = cluster_->env().kubeconfig;
    c.etcdCA = etcd_.ca_file();
    c.etcdCert = etcd_.cert_file();
    c.etcdKey = etcd_.key_file();
    c.etcdEndpoint = "127.0.0.1:" + std::to_string(etcd_.client_port());
    c.leaseName = lease_;
    return c;
  }
  // Starts the replica, lets it lead and creates the integration through it.
  Replica& StartWatching(const ReplicaConfig& c) {
    replica_ = std::make_unique<Replica>(c);
    Replica& r = *replica_;
    EXPECT_FALSE(r.Start());
    EXPECT_TRUE(r.WaitFor("start leading...", 60s)) << r.Output();
    EXPECT_TRUE(cluster_->WaitSettled(180s)) << "namespaces did not settle";
    Outcome o;
    EXPECT_TRUE(Eventually(
        [&] {
          o = CreateIntegration(r.target(), "tid-1", "s3cr3t", {"r1"});
          return o.code == 0;
        },
        60s, 1s))
        << o.grpcCode << " " << o.code << " " << o.message;
    reference_ = DataOf(cluster_->Secret("default"));
    EXPECT_TRUE(r.WaitFor("start watching for new namespaces", 30s)) << r.Output();
    return r;
  }
  std::string MakeNamespace(const std::string& ns = testinfra::UniqueName("qvw")) {
    EXPECT_TRUE(cluster_->CreateNamespace(ns)) << ns;
    made_.push_back(ns);
    return ns;
  }
  bool Provisioned(const std::string& ns, std::chrono::seconds limit = 30s) {
    return Eventually([&] { return DataOf(cluster_->Secret(ns)) == reference_ && cluster_->HasReference(ns); }, limit,
                      100ms);
  }
  // The records written from `from` on about `ns`: those with its "namespace" field, and those
  // the repair writes without one.
  std::vector<json> RecordsAbout(const std::string& ns, size_t from) {
    std::vector<json> out;
    auto all = replica_->Records();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].value("namespace", "") == ns || all[i].value("msg", "") == "restore registry auth secret") {
        out.push_back(all[i]);
      }
    }
    return out;
  }

  testinfra::EtcdServer etcd_;
  testinfra::TempDir dir_{"qvw-records"};
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<testinfra::FaultProxy> proxy_;
  std::unique_ptr<Replica> replica_;
  std::string lease_;
  std::vector<std::string> made_;
  json reference_;
};

// Each kind of repair, its first write failed once by the proxy: the kind's Error (with the
// object's "name", the "namespace" and the cause), then, on the retry, the kind's Info records.
TEST_F(RecordsE2ETest, EachKindOfRepairWritesItsRecordsAndItsFailureItsError) {
  const std::string team = MakeNamespace();
  ReplicaConfig c = Config();
  c.kubeconfig = dir_.File("proxied.kubeconfig");
  Replica& r = StartWatching(c);
  ASSERT_TRUE(Provisioned(team));
  const std::string fresh = testinfra::UniqueName("qvw-new");

  struct Rec {
    std::string msg;
    std::string level = "info";
  };
  struct Row {
    const char* what;
    std::string ns;
    std::string method, target;  // the write failed once
    std::function<bool()> act;
    std::vector<Rec> want;
    std::string failed, failedName;
  };
  const std::string secrets = "^/api/v1/namespaces/" + team + "/secrets";
  const std::string account = "^/api/v1/namespaces/" + team + "/serviceaccounts/default";
  const Row rows[] = {
      {"new namespace", fresh, "POST", "^/api/v1/namespaces/" + fresh + "/secrets",
       [&] { return !MakeNamespace(fresh).empty(); },
       {{"get new namespace event"}, {"create secret"}, {"update default service account"}},
       "failed to process new namespace", fresh},
      {"deleted copy", team, "POST", secrets, [&] { return cluster_->DeleteSecret(team); },
       {{"handle registry auth secret delete"}, {"create secret"}, {"registry auth secret has been restored"}},
       "failed to process secret delete", kSecret},
      {"edited copy", team, "PUT", secrets + "/" + kSecret, [&] { return cluster_->EditSecret(team, "token_id", "x"); },
       {{"handle registry auth secret update"},
        {"update secret with values from default namespace"},
        {"restore registry auth secret"}},
       "failed to process secret update", kSecret},
      {"removed reference", team, "PUT", account, [&] { return cluster_->SetPullSecrets(team, {"mine"}); },
       {{"handle default service account update"}, {"restore default service account"}},
       "failed to process service account update", "default"},
      {"deleted account", team, "PUT", account, [&] { return cluster_->DeleteServiceAccount(team); },
       {{"handle default SA delete"}, {"default SA has been restored"}}, "failed to process SA delete", "default"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t from = r.Records().size();
    ASSERT_FALSE(proxy_->FailNext(row.method, row.target, 1, 500));
    ASSERT_TRUE(row.act());
    EXPECT_TRUE(Provisioned(row.ns));
    EXPECT_TRUE(Eventually([&] { return proxy_->faults_injected() >= 1; }, 10s));
    proxy_->Reset();

    auto recs = RecordsAbout(row.ns, from);
    std::vector<json> failed;
    for (const auto& rec : recs) {
      if (rec["msg"] == row.failed) failed.push_back(rec);
    }
    ASSERT_EQ(failed.size(), 1u) << r.Output();
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(failed[0]["name"], row.failedName);
    EXPECT_FALSE(failed[0].value("error", "").empty());
    // The retry's records, in order, after the failure.
    size_t at = 0;
    for (const auto& rec : recs) {
      if (at < row.want.size() && rec["msg"] == row.want[at].msg && rec["level"] == row.want[at].level) ++at;
    }
    EXPECT_EQ(at, row.want.size()) << "missing " << (at < row.want.size() ? row.want[at].msg : "") << "\n"
                                   << r.Output();
  }
  // The removed reference of the deleted account's successor went back too.
  EXPECT_TRUE(cluster_->HasReference(team));
}

// A client that removes the reference from one `default` account as soon as it appears, for
// 30 s: the namespace's repairs slow down (and say so), while a copy deleted elsewhere is back at
// once; after the fight the reference is back within a resync period and the slowing is forgotten.
TEST_F(RecordsE2ETest, AFightIsDampedAndOtherNamespacesAreRepairedMeanwhile) {
  const std::string fought = MakeNamespace();
  const std::string elsewhere = MakeNamespace();
  ReplicaConfig c = Config();
  c.resyncPeriod = 10;  // the cap of a slowed namespace's wait
  auto port = testinfra::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  c.metricsAddress = "127.0.0.1:" + std::to_string(*port);
  auto slowed = [&] {
    auto out = testinfra::RunCommand({"curl", "-sf", "http://" + c.metricsAddress + "/metrics"}, {.timeout = 10s});
    return testinfra::ParsePromText(out.ok() ? out->out : "").valueOr0("qv_registry_adm_namespaces_slowed");
  };
  Replica& r = StartWatching(c);
  ASSERT_TRUE(Provisioned(fought));
  ASSERT_TRUE(Provisioned(elsewhere));
  auto repairs = [&] {
    size_t n = 0;
    for (const auto& rec : r.Find("restore default service account")) n += rec.value("namespace", "") == fought;
    return n;
  };

  auto [stopCtx, stop] = ctx::Context::WithCancel(ctx::Context::Background());
  std::jthread fighter([&, stopCtx = stopCtx] {
    while (!stopCtx.Done()) {
      if (cluster_->HasReference(fought)) (void)cluster_->SetPullSecrets(fought, {"mine"});
    }
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.WaitFor("namespace keeps being changed back, repairs slowed", 10s)) << r.Output();
  EXPECT_TRUE(Eventually([&] { return slowed() == 1; }, 5s));

  // Another namespace meanwhile: repaired at once.
  std::this_thread::sleep_until(began + 15s);
  ASSERT_TRUE(cluster_->DeleteSecret(elsewhere));
  const auto deleted = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return DataOf(cluster_->Secret(elsewhere)) == reference_; }, 5s, 50ms));
  const auto restoredIn = std::chrono::steady_clock::now() - deleted;
  EXPECT_LE(restoredIn, 2s);

  std::this_thread::sleep_until(began + 30s);
  stop();
  fighter.join();
  const auto ended = std::chrono::steady_clock::now();
  const size_t fightRepairs = repairs();
  std::printf("repairs of the fought namespace in 30 s: %zu; a copy elsewhere back after %lld ms\n", fightRepairs,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(restoredIn).count()));
  EXPECT_LE(fightRepairs, 12u);
  EXPECT_GE(fightRepairs, 4u);  // it was a fight: slowed only after some repairs
  auto warned = r.Find("namespace keeps being changed back, repairs slowed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["namespace"], fought);
  EXPECT_EQ(warned[0]["repair"], "append reference");

  // After the fight: back within a resync period, and forgotten a resync period later.
  EXPECT_TRUE(Eventually([&] { return cluster_->HasReference(fought); }, 11s, 100ms));
  EXPECT_LE(std::chrono::steady_clock::now() - ended, 11s);
  EXPECT_TRUE(Eventually([&] { return slowed() == 0; }, 15s, 500ms));
}

}  // namespace
}  // namespace qv::e2ewatcher
