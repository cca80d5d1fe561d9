// The watcher end to end: two replicas of the built daemon (own host names, own /etc/kubernetes)
// against the shared test control plane and a throwaway TLS etcd. The Lease decides which replica
// repairs; killing or stopping the leader hands the work to the other. The integration spans every
// namespace of the cluster, so these tests run alone and leave no integration behind.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "test/e2e_watcher/replica.h"
#include "test/etcd/etcd_fixture.h"

namespace qv::e2ewatcher {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testinfra::Eventually;

::testing::Environment* const mountPoint = ::testing::AddGlobalTestEnvironment([] {
  struct Env : ::testing::Environment {
    std::unique_ptr<MountPoint> mp;
    void SetUp() override { mp = std::make_unique<MountPoint>(); }
    void TearDown() override { mp.reset(); }
  };
  return new Env;
}());

class WatcherE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new testinfra::EtcdServer();
    if (auto err = etcd_->Start()) {
      delete etcd_;
      etcd_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(etcd_, nullptr) << "etcd did not start";
    auto env = testinfra::ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    cluster_ = std::make_unique<Cluster>(*env);
    lease_ = testinfra::UniqueName("qvw-lease");
    cluster_->RemoveIntegrationEverywhere();  // leftovers of an aborted run
  }

  void TearDown() override {
    if (!cluster_) return;
    for (auto& r : replicas_) {
      if (r->Running()) {
        DeleteIntegration(r->target());
        break;
      }
    }
    for (auto& r : replicas_) {
      if (!r->Running()) continue;
      r->Signal(SIGTERM);
      r->WaitExit(30s);
    }
    replicas_.clear();
    etcd_->Etcdctl({"del", "secrets-watcher-enabled"});
    cluster_->RemoveIntegrationEverywhere();
    for (const auto& ns : made_) cluster_->DeleteNamespace(ns);
    EXPECT_TRUE(cluster_->WaitNamespacesGone(made_, 90s));
    cluster_->DeleteLease("default", lease_);
  }

  ReplicaConfig Config(const std::string& name) {
    ReplicaConfig c;
    c.name = name;
    c.kubeconfig = cluster_->env().kubeconfig;
    c.etcdCA = etcd_->ca_file();
    c.etcdCert = etcd_->cert_file();
    c.etcdKey = etcd_->key_file();
    c.etcdEndpoint = "127.0.0.1:" + std::to_string(etcd_->client_port());
    c.leaseName = lease_;
    return c;
  }
  Replica& Start(const ReplicaConfig& c) {
    replicas_.push_back(std::make_unique<Replica>(c));
    Replica& r = *replicas_.back();
    EXPECT_FALSE(r.Start());
    EXPECT_TRUE(r.WaitFor("wait for signal", 60s)) << r.Output();
    return r;
  }
  Replica& Start(const std::string& name) { return Start(Config(name)); }

  std::vector<std::string> MakeNamespaces(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(MakeNamespace());
    return out;
  }
  std::string MakeNamespace() {
    const std::string ns = testinfra::UniqueName("qvw");
    EXPECT_TRUE(cluster_->CreateNamespace(ns)) << ns;
    made_.push_back(ns);
    return ns;
  }
  // Namespaces of earlier tests may still be terminating: a create meeting one fails, and the
  // next one completes the integration.
  void Create(const std::string& target) {
    ASSERT_TRUE(cluster_->WaitSettled(180s)) << "namespaces did not settle";
    Outcome o;
    ASSERT_TRUE(Eventually(
        [&] {
          o = CreateIntegration(target, "tid-1", "s3cr3t", {"r1", "r2"});
          return o.code == 0;
        },
        60s, 1s))
        << o.grpcCode << " " << o.code << " " << o.message;
    reference_ = DataOf(cluster_->Secret("default"));
    ASSERT_FALSE(reference_.empty());
  }
  bool Restored(const std::string& ns, std::chrono::seconds limit = 30s) {
    return Eventually([&] { return DataOf(cluster_->Secret(ns)) == reference_; }, limit, 100ms);
  }

  // `r` handled the namespace's add notification.
  static bool Provisioned(const Replica& r, const std::string& ns) {
    for (const auto& rec : r.Find("get new namespace event")) {
      if (rec.value("namespace", "") == ns) return true;
    }
    return false;
  }

  static testinfra::EtcdServer* etcd_;
  std::unique_ptr<Cluster> cluster_;
  std::string lease_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::vector<std::string> made_;
  json reference_;
};

testinfra::EtcdServer* WatcherE2ETest::etcd_ = nullptr;

TEST_F(WatcherE2ETest, KilledLeaderIsReplacedAndRepairsGoOn) {
  auto ns = MakeNamespaces(2);
  Replica& a = Start("replica-a");
  ASSERT_TRUE(a.WaitFor("start leading...", 30s)) << a.Output();
  Replica& b = Start("replica-b");
  ASSERT_TRUE(b.WaitFor("elected leader", 30s)) << b.Output();
  EXPECT_EQ(b.Find("elected leader")[0]["identity"], "replica-a");
  EXPECT_EQ(a.Find("got the leader lock")[0]["identity"], "replica-a");
  EXPECT_EQ(a.Find("start leading...")[0]["identity"], "replica-a");

  Create(b.target());  // any replica serves; only the leader watches
  ASSERT_TRUE(a.WaitFor("start watching for new namespaces", 30s)) << a.Output();
  EXPECT_EQ(b.Count("start watching for new namespaces"), 0u);

  // The daemon's own writes come back as notifications carrying recorded versions: skipped.
  ASSERT_TRUE(a.WaitFor("skip secret update", 30s)) << a.Output();
  EXPECT_EQ(a.Count("restore registry auth secret"), 0u);
  EXPECT_EQ(a.Count("handle registry auth secret delete"), 0u);

  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  EXPECT_TRUE(Restored(ns[0])) << a.Output();
  EXPECT_TRUE(a.WaitFor("registry auth secret has been restored", 10s));

  a.Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.WaitFor("start leading...", 30s)) << b.Output();
  const auto takeover = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(b.Find("got the leader lock")[0]["identity"], "replica-b");
  ASSERT_TRUE(b.WaitFor("start watching for new namespaces", 30s)) << b.Output();
  // The Lease ran out: nobody gave it up.
  EXPECT_GT(takeover, 2s);
  std::printf("takeover after SIGKILL: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(takeover).count()));

  ASSERT_TRUE(cluster_->DeleteSecret(ns[1]));
  EXPECT_TRUE(Restored(ns[1])) << b.Output();
  ASSERT_TRUE(cluster_->EditSecret(ns[0], "token_id", "stolen"));
  EXPECT_TRUE(Restored(ns[0])) << b.Output();
  EXPECT_TRUE(b.WaitFor("restore registry auth secret", 10s));

  const std::string fresh = MakeNamespace();
  EXPECT_TRUE(Eventually([&] { return DataOf(cluster_->Secret(fresh)) == reference_ && cluster_->HasReference(fresh); },
                         60s, 200ms))
      << b.Output();
  EXPECT_TRUE(Provisioned(b, fresh));
}

TEST_F(WatcherE2ETest, StoppedLeaderGivesTheLeaseUpAtOnce) {
  auto ns = MakeNamespaces(1);
  Replica& a = Start("replica-a");
  ASSERT_TRUE(a.WaitFor("start leading...", 30s)) << a.Output();
  Replica& b = Start("replica-b");
  ASSERT_TRUE(b.WaitFor("elected leader", 30s)) << b.Output();
  Create(a.target());
  ASSERT_TRUE(a.WaitFor("start watching for new namespaces", 30s)) << a.Output();

  a.Signal(SIGTERM);
  EXPECT_EQ(a.WaitExit(40s), 0) << a.Output();
  const auto exited = std::chrono::steady_clock::now();
  EXPECT_NE(cluster_->LeaseHolder("default", lease_), std::optional<std::string>("replica-a"));
  EXPECT_EQ(a.Count("stop watching for new namespaces"), 1u);
  EXPECT_EQ(a.Count("leader lost"), 1u) << a.Output();

  ASSERT_TRUE(b.WaitFor("start leading...", 30s)) << b.Output();
  const auto takeover = std::chrono::steady_clock::now() - exited;
  std::printf("takeover after SIGTERM: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(takeover).count()));
  ASSERT_TRUE(b.WaitFor("start watching for new namespaces", 30s)) << b.Output();
  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  EXPECT_TRUE(Restored(ns[0])) << b.Output();

  // A replica that never led says so at shutdown too.
  b.Signal(SIGTERM);
  EXPECT_EQ(b.WaitExit(40s), 0) << b.Output();
  EXPECT_EQ(b.Count("leader lost"), 1u);
  EXPECT_EQ(cluster_->LeaseHolder("default", lease_), std::optional<std::string>(""));
}

TEST_F(WatcherE2ETest, ServiceAccountsAreRestoredAndDisablingStopsTheWatcher) {
  auto ns = MakeNamespaces(2);
  Replica& a = Start("replica-a");
  ASSERT_TRUE(a.WaitFor("start leading...", 30s)) << a.Output();
  Create(a.target());
  ASSERT_TRUE(a.WaitFor("start watching for new namespaces", 30s)) << a.Output();

  ASSERT_TRUE(cluster_->SetPullSecrets(ns[0], {"mine"}));
  EXPECT_TRUE(Eventually([&] { return cluster_->PullSecrets(ns[0]) == std::vector<std::string>{"mine", kSecret}; },
                         30s, 100ms))
      << a.Output();
  EXPECT_TRUE(a.WaitFor("restore default service account", 10s));

  ASSERT_TRUE(cluster_->DeleteServiceAccount(ns[1]));
  EXPECT_TRUE(a.WaitFor("handle default SA delete", 30s)) << a.Output();
  EXPECT_TRUE(Eventually([&] { return cluster_->HasReference(ns[1]); }, 60s, 200ms)) << a.Output();

  // Switched off: the deletions and reference removals of the delete are the daemon's own and
  // stay; then the informers stop, and a new namespace is left as it is.
  const size_t restoredBefore = a.Count("registry auth secret has been restored");
  ASSERT_EQ(DeleteIntegration(a.target()).code, 0u);
  ASSERT_TRUE(a.WaitFor("stop watching for new namespaces", 30s)) << a.Output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a.Count("registry auth secret has been restored"), restoredBefore) << a.Output();
  for (const auto& n : ns) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    EXPECT_FALSE(cluster_->HasReference(n)) << n << " " << cluster_->ServiceAccount(n).dump();
  }
  const std::string later = MakeNamespace();
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(cluster_->Secret(later).is_null());
  EXPECT_FALSE(Provisioned(a, later));
}

TEST_F(WatcherE2ETest, ImpossibleElectionSettingsRefuseToStart) {
  ReplicaConfig c = Config("replica-a");
  c.leaseDuration = 3;
  c.renewDeadline = 3;
  Replica& a = Start(c);
  EXPECT_EQ(a.WaitExit(30s), 1) << a.Output();
  auto fatal = a.Find("error starting qv-registry-adm app");
  ASSERT_EQ(fatal.size(), 1u) << a.Output();
  EXPECT_EQ(fatal[0]["error"],
            "error starting GRPC-server: failed to start watcher with leader election: invalid leader election "
            "configuration: \"kubernetes.leader_election.lease_duration\" (3) must be greater than "
            "\"kubernetes.leader_election.renew_deadline\" (3)");
  EXPECT_EQ(cluster_->LeaseHolder("default", lease_), std::nullopt);
}

}  // namespace
}  // namespace qv::e2ewatcher
