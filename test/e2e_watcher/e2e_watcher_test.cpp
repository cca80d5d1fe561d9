// The watcher end to end: two replicas of the built daemon (own host names, own /etc/kubernetes)
// against the shared test control plane and a throwaway TLS etcd. The Lease decides which replica
// repairs; killing or stopping the leader hands the work to the other. The integration spans every
// namespace of the cluster, so these tests run alone and leave no integration behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <sstream>
#include <set>
#include <thread>

#include "test/cluster/mount_point.h"
#include "test/e2e/metrics_scrape.h"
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
    (void)etcd_->Etcdctl({"del", "secrets-watcher-enabled"});  // absent already is fine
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

  // `r` created the namespace's copy.
  static bool Provisioned(const Replica& r, const std::string& ns) {
    for (const auto& rec : r.Find("create secret")) {
      if (rec.value("namespace", "") == ns) return true;
    }
    return false;
  }
  // `r` holds no distributed mutex and waits for none: every lock it asked for was released or
  // failed. A repair is written under the mutex, so none of `r`'s is on its way.
  static bool HoldsNoMutex(const Replica& r) {
    return r.Count("lock distributed mutex") ==
           r.Count("unlock distributed mutex") + r.Count("failed to lock distributed mutex");
  }
  // `c` with a metrics endpoint on a free loopback port.
  static ReplicaConfig WithMetrics(ReplicaConfig c) {
    auto port = testinfra::FreeLoopbackPort();
    EXPECT_TRUE(port.ok());
    c.metricsAddress = "127.0.0.1:" + std::to_string(port.ok() ? *port : 0);
    return c;
  }
  // The resync passes the informers of the replica serving metrics at `addr` have started: the
  // fewest of any kind.
  static double Resyncs(const std::string& addr) {
    const testinfra::PromText t = testinfra::ScrapeMetrics(addr);
    EXPECT_TRUE(t.error.empty()) << t.error;
    return testinfra::InformerResyncs(t);
  }

  // The repairs `r` made (each logged at Info).
  static size_t Repairs(const Replica& r) {
    size_t n = 0;
    for (const char* msg : {"create secret", "update secret with values from default namespace",
                            "restore default service account", "update default service account",
                            "updating SA with auth secret", "default SA has been restored"}) {
      n += r.Count(msg);
    }
    return n;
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
  const ReplicaConfig ca = WithMetrics(Config("replica-a"));
  Replica& a = Start(ca);
  ASSERT_TRUE(a.WaitFor("start leading...", 30s)) << a.Output();
  Replica& b = Start("replica-b");
  ASSERT_TRUE(b.WaitFor("elected leader", 30s)) << b.Output();
  EXPECT_EQ(b.Find("elected leader")[0]["identity"], "replica-a");
  EXPECT_EQ(a.Find("got the leader lock")[0]["identity"], "replica-a");
  EXPECT_EQ(a.Find("start leading...")[0]["identity"], "replica-a");

  Create(b.target());  // any replica serves; only the leader watches
  ASSERT_TRUE(a.WaitFor("start watching for new namespaces", 30s)) << a.Output();
  EXPECT_EQ(b.Count("start watching for new namespaces"), 0u);

  // The daemon's own writes are what the watcher wants: neither its start nor the resyncs after
  // it write anything. Two passes of every informer: the first was delivered, and what it queued
  // handled, a resync period before the second starts.
  const double resyncs = Resyncs(ca.metricsAddress);
  EXPECT_TRUE(Eventually([&] { return Resyncs(ca.metricsAddress) >= resyncs + 2; }, 30s, 100ms)) << a.Output();
  EXPECT_TRUE(HoldsNoMutex(a)) << a.Output();
  EXPECT_EQ(Repairs(a), 0u) << a.Output();

  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  EXPECT_TRUE(Restored(ns[0])) << a.Output();
  EXPECT_TRUE(Provisioned(a, ns[0]));

  // Killed while it holds no distributed mutex: the repair is logged under the lock, and a key
  // that outlives its holder blocks every repair until the holder's session lease runs out
  // (that case is FaultsE2ETest.ConvergesAfterRoutineFaults').
  bool killedFree = false;
  for (int i = 0; i < 400 && !killedFree; ++i) {
    a.Signal(SIGSTOP);
    auto keys = etcd_->Etcdctl({"get", "--prefix", "--keys-only", "vantoric/dorvo/"});
    if (keys.ok() && keys->out.find("vantoric/dorvo/") == std::string::npos) {
      a.Signal(SIGKILL);
      killedFree = true;
    } else {
      a.Signal(SIGCONT);
      std::this_thread::sleep_for(30ms);
    }
  }
  ASSERT_TRUE(killedFree);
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
  EXPECT_TRUE(b.WaitFor("update secret with values from default namespace", 10s));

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
  EXPECT_TRUE(Eventually([&] { return cluster_->HasReference(ns[1]); }, 60s, 200ms)) << a.Output();
  EXPECT_TRUE(a.WaitFor("default SA has been restored", 10s)) << a.Output();

  // Switched off: the deletions and reference removals of the delete are the daemon's own and
  // stay; then the informers stop, and a new namespace is left as it is.
  const size_t repairsBefore = Repairs(a);
  ASSERT_EQ(DeleteIntegration(a.target()).code, 0u);
  ASSERT_TRUE(a.WaitFor("stop watching for new namespaces", 30s)) << a.Output();
  EXPECT_TRUE(Eventually([&] { return HoldsNoMutex(a); }, 30s)) << a.Output();
  EXPECT_EQ(Repairs(a), repairsBefore) << a.Output();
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

// ---- routine faults ----------------------------------------------------------------------------
//
// Three replicas, users changing copies and service accounts all the while, and the faults an
// operator meets: a leader killed while it holds the distributed mutex, a leader stopped, the
// daemons' etcd restarted and compacted, a leader frozen past its renew deadline, the API server
// frozen. Afterwards every namespace converges and exactly one replica leads and watches.

class FaultsE2ETest : public WatcherE2ETest {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      // What each replica did, without the Debug records, and who holds the mutex.
      for (const auto& r : replicas_) {
        std::printf("---- %s\n", r->name().c_str());
        for (const auto& rec : r->Records()) {
          if (rec.value("level", "") != "debug") std::printf("%s\n", rec.dump().c_str());
        }
      }
      auto keys = etcd_->Etcdctl({"get", "--prefix", "--keys-only", "vantoric/dorvo/"});
      if (keys.ok()) std::printf("mutex keys: %s\n", keys->out.c_str());
    }
    WatcherE2ETest::TearDown();
  }
  Replica* ByName(const std::string& name) {
    for (auto it = replicas_.rbegin(); it != replicas_.rend(); ++it) {
      if ((*it)->name() == name) return it->get();
    }
    return nullptr;
  }
  // The replica that holds the Lease and watches, once there is one.
  Replica* WaitLeaderWatching(std::chrono::seconds limit) {
    Replica* leader = nullptr;
    Eventually(
        [&] {
          auto holder = cluster_->LeaseHolder("default", lease_);
          leader = holder && !holder->empty() ? ByName(*holder) : nullptr;
          return leader && leader->Running() && Watching(*leader);
        },
        limit, 100ms);
    return leader && Watching(*leader) ? leader : nullptr;
  }
  static bool Watching(const Replica& r) {
    return r.Count("start watching for new namespaces") > r.Count("stop watching for new namespaces");
  }
  Replica& Restart(const std::string& name) {
    ReplicaConfig c = Config(name);
    return Start(c);
  }

  // The API server of the shared control plane, frozen and resumed.
  void FreezeApiServer(std::chrono::seconds d) {
    std::ifstream f(cluster_->env().state_dir + "/pids/kube-apiserver.pid");
    pid_t pid = 0;
    f >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(d);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  }

  // Every namespace of the test holds a copy with the reference data and type, and its `default`
  // service account lists the reference exactly once.
  bool Converged(const std::vector<std::string>& namespaces, std::string* why) {
    for (const auto& ns : namespaces) {
      json secret = cluster_->Secret(ns);
      if (DataOf(secret) != reference_ || secret.value("type", "") != "kubernetes.io/dockerconfigjson") {
        *why = ns + ": copy " + secret.dump();
        return false;
      }
      auto names = cluster_->PullSecrets(ns);
      if (std::count(names.begin(), names.end(), std::string(kSecret)) != 1) {
        *why = ns + ": service account " + cluster_->ServiceAccount(ns).dump();
        return false;
      }
    }
    return true;
  }

  // Users at work: copies deleted and edited, references stripped, service accounts deleted,
  // namespaces added; until Stop().
  class Users {
   public:
    Users(Cluster& c, std::vector<std::string> namespaces) : c_(c), ns_(std::move(namespaces)) {
      std::tie(stopCtx_, stop_) = ctx::Context::WithCancel(ctx::Context::Background());
      thread_ = std::jthread([this, stop = stopCtx_] { run(stop); });
    }
    std::vector<std::string> Stop() {
      stop_();
      thread_.join();
      return added_;
    }

   private:
    void run(const ctx::Context& stop) {
      for (unsigned i = 0; !stop.Done(); ++i) {
        const std::string& ns = ns_[i % ns_.size()];
        switch (i % 5) {
          case 0: c_.DeleteSecret(ns); break;
          case 1: c_.EditSecret(ns, "token_id", "stolen"); break;
          case 2: c_.SetPullSecrets(ns, {"mine"}); break;
          case 3: c_.DeleteServiceAccount(ns); break;
          case 4:
            if (added_.size() < 4) {
              const std::string fresh = testinfra::UniqueName("qvw-new");
              if (c_.CreateNamespace(fresh)) added_.push_back(fresh);
            }
            break;
        }
        if (stop.WaitFor(400ms)) return;  // the users' pace
      }
    }
    Cluster& c_;
    std::vector<std::string> ns_;
    std::vector<std::string> added_;  // read after Stop() only
    ctx::Context stopCtx_;
    ctx::CancelFunc stop_;
    std::jthread thread_;
  };
};

TEST_F(FaultsE2ETest, ConvergesAfterRoutineFaults) {
  auto ns = MakeNamespaces(5);
  for (const char* name : {"replica-a", "replica-b", "replica-c"}) Start(name);
  Create(replicas_[0]->target());
  Replica* leader = WaitLeaderWatching(60s);
  ASSERT_NE(leader, nullptr);
  Users users(*cluster_, ns);

  // 1. SIGKILL of the leader while it holds the distributed mutex: its key outlives it until its
  // session lease runs out, and the next leader must not go on unlocked meanwhile.
  bool killedHolding = false;
  for (int i = 0; i < 400 && !killedHolding; ++i) {
    leader->Signal(SIGSTOP);
    auto keys = etcd_->Etcdctl({"get", "--prefix", "--keys-only", "vantoric/dorvo/"});
    if (keys.ok() && keys->out.find("vantoric/dorvo/") != std::string::npos) {
      leader->Signal(SIGKILL);
      killedHolding = true;
    } else {
      leader->Signal(SIGCONT);
      std::this_thread::sleep_for(30ms);
    }
  }
  EXPECT_TRUE(killedHolding);
  if (!killedHolding) leader->Signal(SIGKILL);
  leader->WaitExit(10s);
  const std::string killed = leader->name();
  leader = WaitLeaderWatching(60s);
  ASSERT_NE(leader, nullptr);
  Restart(killed);

  // 2. SIGTERM of the leader, and its restart.
  const std::string stopped = leader->name();
  leader->Signal(SIGTERM);
  EXPECT_EQ(leader->WaitExit(40s), 0) << leader->Output();
  Restart(stopped);
  leader = WaitLeaderWatching(60s);
  ASSERT_NE(leader, nullptr);

  // 3. The daemons' etcd restarts.
  etcd_->Stop();
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(etcd_->Start());

  // 4. The leader frozen past its renew deadline, then resumed.
  leader = WaitLeaderWatching(60s);
  ASSERT_NE(leader, nullptr);
  leader->Signal(SIGSTOP);
  std::this_thread::sleep_for(6s);
  leader->Signal(SIGCONT);

  // 5. The API server frozen past the renew deadline (as a restart of a single API server is).
  FreezeApiServer(5s);

  // 6. etcd restarted and compacted past every watched revision before the clients come back.
  etcd_->Stop();
  ASSERT_FALSE(etcd_->Start());
  auto put = etcd_->Etcdctl({"put", "qvw-compact", "x", "-w", "json"});
  ASSERT_TRUE(put.ok());
  const int64_t rev = json::parse(put->out)["header"]["revision"].get<int64_t>();
  auto compacted = etcd_->Etcdctl({"compact", std::to_string(rev)});
  ASSERT_TRUE(compacted.ok() && compacted->exit_code == 0) << (compacted.ok() ? compacted->err : "");

  auto added = users.Stop();
  const auto lastFault = std::chrono::steady_clock::now();
  made_.insert(made_.end(), added.begin(), added.end());
  ns.insert(ns.end(), added.begin(), added.end());

  // Within the session TTL (a killed holder's key; an etcd restart gives every lease its full TTL
  // again) plus two resync periods, and a few seconds for etcd to notice the expiry.
  std::string why;
  const bool converged = Eventually([&] { return Converged(ns, &why); }, 70s, 500ms);
  std::printf("converged %lld ms after the last fault\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - lastFault)
                                         .count()));
  EXPECT_TRUE(converged) << why;

  leader = WaitLeaderWatching(30s);
  ASSERT_NE(leader, nullptr);
  size_t running = 0, watching = 0;
  for (const char* name : {"replica-a", "replica-b", "replica-c"}) {
    Replica* r = ByName(name);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->Running()) << name << r->Output();
    running += r->Running();
    watching += Watching(*r);
  }
  EXPECT_EQ(running, 3u);
  EXPECT_EQ(watching, 1u);
  // The new leader after the kill waited for the dead holder's key rather than going on unlocked,
  // and nothing ended the flag watch for good.
  size_t lockFailures = 0, flagRetries = 0;
  for (const auto& r : replicas_) {
    lockFailures += r->Count("failed to lock distributed mutex");
    flagRetries += r->Count("flag key watch interrupted, reading the key again");
  }
  std::printf("lock failures %zu, flag watch retries %zu\n", lockFailures, flagRetries);
  EXPECT_GE(flagRetries, 1u);

  // And it still repairs.
  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  EXPECT_TRUE(Restored(ns[0], 30s)) << leader->Output();
}

TEST_F(FaultsE2ETest, TwoLeadersFrozenInTurnThenTheThirdKilled) {
  auto ns = MakeNamespaces(1);
  for (const char* name : {"replica-a", "replica-b", "replica-c"}) Start(name);
  Create(replicas_[0]->target());
  std::set<std::string> frozen;
  for (int i = 0; i < 2; ++i) {
    Replica* leader = WaitLeaderWatching(60s);
    ASSERT_NE(leader, nullptr);
    leader->Signal(SIGSTOP);
    std::this_thread::sleep_for(6s);  // renew deadline 3 s, lease 4 s
    leader->Signal(SIGCONT);
    frozen.insert(leader->name());
  }
  Replica* third = WaitLeaderWatching(60s);
  ASSERT_NE(third, nullptr);
  third->Signal(SIGKILL);
  third->WaitExit(10s);
  const auto killedAt = std::chrono::steady_clock::now();

  Replica* leader = WaitLeaderWatching(30s);
  ASSERT_NE(leader, nullptr);
  const auto took = std::chrono::steady_clock::now() - killedAt;
  std::printf("led again %lld ms after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Lease duration 4 s plus a retry period with its jitter, and the start of watching.
  EXPECT_LT(took, 10s);
  EXPECT_NE(leader->name(), third->name());
  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  EXPECT_TRUE(Restored(ns[0], 30s)) << leader->Output();
}

TEST_F(FaultsE2ETest, ApiServerUnavailablePastTheRenewDeadlineThreeTimes) {
#ifdef __SANITIZE_ADDRESS__
  // Under the sanitizers the shared API server has been seen to stay unanswering for a minute after
  // it was resumed (every replica waited, none could reach it); the scenario is timing, not memory.
  GTEST_SKIP() << "timing scenario: run in the normal build";
#endif
  auto ns = MakeNamespaces(1);
  for (const char* name : {"replica-a", "replica-b", "replica-c"}) Start(name);
  Create(replicas_[0]->target());
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(WaitLeaderWatching(60s), nullptr) << i;
    FreezeApiServer(5s);
  }
  const auto resumed = std::chrono::steady_clock::now();
  // A leader that could not renew steps down (it may notice only as its last attempt times out).
  auto losses = [&] {
    size_t n = 0;
    for (const auto& r : replicas_) n += r->Count("leader lost");
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return losses() >= 1; }, 15s));
  Replica* leader = WaitLeaderWatching(30s);
  ASSERT_NE(leader, nullptr);
  std::printf("%zu leadership losses; leading and watching %lld ms after the last outage\n", losses(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - resumed)
                                         .count()));
  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  EXPECT_TRUE(Restored(ns[0], 30s)) << leader->Output();
}

// The watcher's metrics on a real leader: a repair, a lost lock and a change of leader move them.
TEST_F(FaultsE2ETest, MetricsMoveWithRepairsLostLocksAndLeadership) {
  auto ns = MakeNamespaces(1);
  auto scrape = [](const std::string& addr) {
    auto r = testinfra::RunCommand({"curl", "-sf", "http://" + addr + "/metrics"}, {.timeout = 10s});
    return testinfra::ParsePromText(r.ok() ? r->out : "");
  };
  std::map<std::string, std::string> addr;
  for (const char* name : {"replica-a", "replica-b"}) {
    ReplicaConfig c = Config(name);
    auto port = testinfra::FreeLoopbackPort();
    ASSERT_TRUE(port.ok());
    c.metricsAddress = "127.0.0.1:" + std::to_string(*port);
    addr[name] = c.metricsAddress;
    Start(c);
  }
  Create(replicas_[0]->target());
  Replica* leader = WaitLeaderWatching(60s);
  ASSERT_NE(leader, nullptr);
  const std::string other = leader->name() == "replica-a" ? "replica-b" : "replica-a";
  EXPECT_EQ(scrape(addr[leader->name()]).valueOr0("qv_registry_adm_leader"), 1);
  EXPECT_EQ(scrape(addr[leader->name()]).valueOr0("qv_registry_adm_watching"), 1);
  EXPECT_EQ(scrape(addr[other]).valueOr0("qv_registry_adm_leader"), 0);

  // A repair.
  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  EXPECT_TRUE(Restored(ns[0]));
  const std::map<std::string, std::string> repaired = {{"handler", "namespace"}, {"outcome", "repaired"}};
  EXPECT_TRUE(Eventually([&] { return scrape(addr[leader->name()]).valueOr0("qv_registry_adm_notifications_total",
                                                                            repaired) >= 1; },
                         10s));
  EXPECT_GE(scrape(addr[leader->name()]).valueOr0("qv_registry_adm_repair_latency_seconds_count"), 1);

  // A lost lock: etcdctl holds the mutex longer than the request timeout (10 s) while a copy changes.
  const double failuresBefore = scrape(addr[leader->name()]).valueOr0("qv_registry_adm_mutex_lock_failures_total");
  std::thread holder([&] { (void)etcd_->Etcdctl({"lock", "vantoric/dorvo", "sleep", "14"}); });
  // A key under the mutex while the leader holds and waits for none is etcdctl's.
  EXPECT_TRUE(Eventually(
      [&] {
        auto keys = etcd_->Etcdctl({"get", "--prefix", "--keys-only", "vantoric/dorvo/"});
        return HoldsNoMutex(*leader) && keys.ok() && keys->out.find("vantoric/dorvo/") != std::string::npos;
      },
      10s, 50ms));
  ASSERT_TRUE(cluster_->EditSecret(ns[0], "token_id", "stolen"));
  EXPECT_TRUE(Eventually(
      [&] {
        return scrape(addr[leader->name()]).valueOr0("qv_registry_adm_mutex_lock_failures_total") > failuresBefore;
      },
      20s, 500ms));
  holder.join();
  EXPECT_TRUE(Restored(ns[0], 30s));

  // A change of leader.
  leader->Signal(SIGTERM);
  EXPECT_EQ(leader->WaitExit(40s), 0);
  EXPECT_TRUE(Eventually([&] { return scrape(addr[other]).valueOr0("qv_registry_adm_leader") == 1; }, 30s));
  EXPECT_TRUE(Eventually([&] { return scrape(addr[other]).valueOr0("qv_registry_adm_watching") == 1; }, 30s));
}

// ---- one writer at a time ----------------------------------------------------------------------
//
// Replica "slow" reaches the API server through the fault proxy, which holds back each of its
// secret writes; "fast" goes direct. A second operation is sent to "fast" once the first one's
// first write shows in the cluster; whatever the order, the cluster ends with the later call's
// outcome, never a mix.

class OneWriterE2ETest : public WatcherE2ETest {
 protected:
  void SetUp() override {
    WatcherE2ETest::SetUp();
    if (HasFatalFailure()) return;
    proxy_ = std::make_unique<testinfra::FaultProxy>(testinfra::FaultProxy::ForCluster(cluster_->env()));
    ASSERT_FALSE(proxy_->Start());
    ASSERT_FALSE(proxy_->WriteKubeconfig(dir_.File("slow.kubeconfig")));
  }
  void TearDown() override {
    if (proxy_) proxy_->Reset();
    WatcherE2ETest::TearDown();
    proxy_.reset();
  }
  ReplicaConfig SlowConfig(const std::string& name) {
    ReplicaConfig c = Config(name);
    c.kubeconfig = dir_.File("slow.kubeconfig");
    return c;
  }
  void SlowSecretWrites(std::chrono::milliseconds d) {
    for (const char* method : {"POST", "PUT", "DELETE"}) ASSERT_FALSE(proxy_->Delay(method, "/secrets", d));
  }
  // The copy's token id, as the API shows it (base64); compare with Id().
  std::string TokenID(const std::string& ns) {
    json data = DataOf(cluster_->Secret(ns));
    return data.is_object() && data.contains("token_id") ? data["token_id"].get<std::string>() : "";
  }
  static std::string Id(const std::string& tokenID) { return testinfra::Base64(tokenID); }
  // Waits up to `limit` for every namespace's copy to carry `tokenID`, then checks each.
  void ExpectEveryCopyCarries(const std::string& tokenID, std::chrono::seconds limit) {
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& n : cluster_->Namespaces()) {
            if (TokenID(n) != Id(tokenID)) return false;
          }
          return true;
        },
        limit, 200ms));
    for (const auto& n : cluster_->Namespaces()) EXPECT_EQ(TokenID(n), Id(tokenID)) << n;
  }
  // Root keys of the coordination store: the flag and the records (the mutex keys aside).
  std::set<std::string> RecordKeys() {
    std::set<std::string> keys;
    auto r = etcd_->Etcdctl({"get", "", "--from-key", "--keys-only"});
    if (!r.ok()) return keys;
    std::istringstream in(r->out);
    for (std::string k; std::getline(in, k);) {
      if (!k.empty() && k.rfind("vantoric/dorvo/", 0) != 0) keys.insert(k);
    }
    return keys;
  }

  testinfra::TempDir dir_{"qvw-one-writer"};
  std::unique_ptr<testinfra::FaultProxy> proxy_;
};

TEST_F(OneWriterE2ETest, OverlappingOperationsEndWithTheLaterCallsOutcome) {
  const auto ns = MakeNamespaces(8);
  Replica& slow = Start(SlowConfig("replica-slow"));
  Replica& fast = Start("replica-fast");
  ASSERT_TRUE(cluster_->WaitSettled(180s));
  // Long enough that the first operation outlasts the etcd request timeout (10 s), the longest a
  // waiter used to wait before going on unlocked.
  SlowSecretWrites(900ms);

  struct Step {
    std::string name;
    std::function<void()> before;     // brings the cluster to the step's start
    std::function<Outcome()> first;   // on the slow replica
    std::function<bool()> firstWriteSeen;
    std::function<Outcome()> second;  // on the fast one
    std::function<void()> check;
  };
  const auto allCopies = [&](const std::string& tokenID) {
    for (const auto& n : cluster_->Namespaces()) EXPECT_EQ(TokenID(n), tokenID) << n;
  };
  std::set<std::string> keysBefore;
  const std::vector<Step> steps = {
      {"update then update", [] {}, [&] { return UpdateIntegration(slow.target(), "tid-T1", "t1", {"r1"}); },
       [&] { return TokenID("default") == Id("tid-T1"); },
       [&] { return UpdateIntegration(fast.target(), "tid-T2", "t2", {"r2"}); },
       [&] { allCopies(Id("tid-T2")); }},
      {"delete then create", [] {},
       [&] { return DeleteIntegration(slow.target()); },
       [&] {
         json d = cluster_->Secret("default");
         return d.is_null() || d["metadata"].value("annotations", json::object()).contains(
                                   "qv-registry-adm.vantoric.io/delete");
       },
       [&] { return CreateIntegration(fast.target(), "tid-T4", "t4", {"r4"}); },
       [&] {
         for (const auto& n : cluster_->Namespaces()) {
           EXPECT_EQ(TokenID(n), Id("tid-T4")) << n;
           EXPECT_TRUE(cluster_->HasReference(n)) << n;
         }
         EXPECT_EQ(RecordKeys().count("secrets-watcher-enabled"), 1u);
       }},
      {"create then delete",
       [&] {
         // From a cluster without the integration, so that the create writes in every namespace.
         proxy_->Reset();
         ASSERT_EQ(DeleteIntegration(fast.target()).code, 0u);
         keysBefore = RecordKeys();
         SlowSecretWrites(900ms);
       },
       [&] {
         return CreateIntegration(slow.target(), "tid-T3", "t3", {"r3"});
       },
       [&] { return !cluster_->Secret("default").is_null(); },
       [&] { return DeleteIntegration(fast.target()); },
       [&] {
         for (const auto& n : cluster_->Namespaces()) {
           EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
           EXPECT_FALSE(cluster_->HasReference(n)) << n;
         }
         auto after = RecordKeys();
         EXPECT_EQ(after.count("secrets-watcher-enabled"), 0u);
         // What is new is the records of the service accounts the delete wrote, none of a copy.
         std::set<std::string> accounts;
         for (const auto& n : cluster_->Namespaces()) {
           json sa = cluster_->ServiceAccount(n);
           if (!sa.is_null()) accounts.insert(sa["metadata"]["uid"].get<std::string>());
         }
         for (const auto& k : after) {
           if (!keysBefore.count(k)) {
             EXPECT_TRUE(accounts.count(k)) << "record of a copy left: " << k;
           }
         }
       }},
  };

  // The integration exists before the first step.
  proxy_->Reset();
  ASSERT_EQ(CreateIntegration(fast.target(), "tid-T0", "t0", {"r0"}).code, 0u);
  SlowSecretWrites(900ms);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    auto first = std::async(std::launch::async, step.first);
    ASSERT_TRUE(Eventually(step.firstWriteSeen, 60s, 20ms));
    ASSERT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first call ended before the second began";
    Outcome second = step.second();
    Outcome firstOutcome = first.get();
    EXPECT_EQ(firstOutcome.code, 0u) << firstOutcome.message;
    EXPECT_EQ(second.code, 0u) << second.message;
    step.check();
  }
  (void)slow;
}

TEST_F(OneWriterE2ETest, ACallWithoutDeadlineFailsAfterTheLockTimeoutAndWritesNothing) {
  MakeNamespaces(2);
  ReplicaConfig c = Config("replica-a");
  c.lockTimeout = 2;
  Replica& a = Start(c);
  Create(a.target());
  const std::string before = TokenID("default");

  std::thread holder([&] { (void)etcd_->Etcdctl({"lock", "vantoric/dorvo", "sleep", "8"}); });
  ASSERT_TRUE(Eventually(
      [&] {
        auto keys = etcd_->Etcdctl({"get", "--prefix", "--keys-only", "vantoric/dorvo/"});
        return keys.ok() && !keys->out.empty();
      },
      10s, 50ms));
  Outcome o = UpdateIntegration(a.target(), "tid-X", "x", {"rx"}, 0s);
  holder.join();
  EXPECT_EQ(o.code, 13u);
  const std::string suffix = "failed to lock distributed mutex: context deadline exceeded";
  EXPECT_TRUE(o.message.size() >= suffix.size() && o.message.compare(o.message.size() - suffix.size(), suffix.size(), suffix) == 0)
      << o.message;
  for (const auto& n : cluster_->Namespaces()) {
    if (!cluster_->Secret(n).is_null()) {
      EXPECT_EQ(TokenID(n), before) << n;
    }
  }
}

// A holder frozen past its session's lease loses the mutex to another replica; resumed, it writes
// nothing more and fails its call.
TEST_F(OneWriterE2ETest, HolderFrozenPastItsSessionWritesNothingOnceResumed) {
  MakeNamespaces(6);
  ReplicaConfig sc = SlowConfig("replica-frozen");
  // A short lease that still leaves room for one write and one etcd request.
  sc.sessionTTL = 6;
  sc.requestTimeout = 1;
  sc.writeTimeout = 2;
  Replica& frozen = Start(sc);
  Replica& other = Start("replica-other");
  ASSERT_TRUE(cluster_->WaitSettled(180s));
  ASSERT_EQ(CreateIntegration(other.target(), "tid-T0", "t0", {"r0"}).code, 0u);
  SlowSecretWrites(1500ms);

  auto first = std::async(std::launch::async, [&] { return UpdateIntegration(frozen.target(), "tid-T1", "t1", {"r1"}); });
  ASSERT_TRUE(Eventually([&] { return TokenID("default") == Id("tid-T1"); }, 60s, 20ms));
  frozen.Signal(SIGSTOP);
  // The other replica gets the mutex once the frozen one's lease ran out, and finishes.
  Outcome second = UpdateIntegration(other.target(), "tid-T2", "t2", {"r2"});
  EXPECT_EQ(second.code, 0u) << second.message;
  std::map<std::string, std::string> versions;
  for (const auto& n : cluster_->Namespaces()) {
    json s = cluster_->Secret(n);
    EXPECT_EQ(TokenID(n), Id("tid-T2")) << n;
    if (!s.is_null()) versions[n] = s["metadata"]["resourceVersion"].get<std::string>();
  }
  frozen.Signal(SIGCONT);
  Outcome late = first.get();
  EXPECT_EQ(late.code, 13u) << late.message;
  // It stopped on its own account of the hold (its session, or its fenced record), not on a
  // conflict with the other's writes.
  EXPECT_NE(late.message.find("distributed mutex may have been lost"), std::string::npos) << late.message;
  for (const auto& [n, v] : versions) {
    json s = cluster_->Secret(n);
    ASSERT_FALSE(s.is_null()) << n;
    EXPECT_EQ(s["metadata"]["resourceVersion"].get<std::string>(), v) << n << " written after the resume";
  }
  proxy_->Reset();
}

// An update that meets a copy deleted behind its back fails; the copies it already wrote and the
// ones it did not reach end alike, at the new token, through the watcher.
// A write that the link to the API server holds and delivers late, after the call that sent it
// gave up: the mutex stays with the sender until the write can no longer land, so that the other
// replica's call runs after it and ends with its own outcome.
TEST_F(OneWriterE2ETest, AWriteDeliveredLateLandsBeforeTheNextHolderWrites) {
  MakeNamespaces(3);
  ReplicaConfig sc = SlowConfig("replica-stalled");
  sc.writeTimeout = 3;
  sc.writeSettleTime = 15;
  Replica& stalled = Start(sc);
  Replica& other = Start("replica-other");
  ASSERT_TRUE(cluster_->WaitSettled(180s));
  ASSERT_EQ(DeleteIntegration(other.target()).code, 0u);

  struct Row {
    std::string name;
    std::function<void()> before;
    std::string method, target;  // the write the link holds
    std::function<Outcome()> cut;     // on the stalled replica, cut off by its deadline
    std::function<Outcome()> second;  // on the other one, once the first call ended
    std::function<void()> check;
    bool release = true;  // false: the held write never reaches the server
  };
  const std::vector<Row> rows = {
      {"create, then delete", [] {}, "POST", "^/api/v1/namespaces/[^/]+/secrets$",
       [&] { return CreateIntegration(stalled.target(), "tid-H1", "h1", {"r1"}, 4s); },
       [&] { return DeleteIntegration(other.target(), 90s); },
       [&] {
         for (const auto& n : cluster_->Namespaces()) {
           EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
           EXPECT_FALSE(cluster_->HasReference(n)) << n;
         }
         EXPECT_EQ(RecordKeys().count("secrets-watcher-enabled"), 0u);
       }},
      {"delete, then create with the same token",
       [&] { ASSERT_EQ(CreateIntegration(other.target(), "tid-H2", "h2", {"r2"}).code, 0u); }, "DELETE",
       "^/api/v1/namespaces/default/secrets/dorvo-auth", [&] { return DeleteIntegration(stalled.target(), 4s); },
       [&] { return CreateIntegration(other.target(), "tid-H2", "h2", {"r2"}, 90s); },
       [&] {
         for (const auto& n : cluster_->Namespaces()) {
           EXPECT_EQ(TokenID(n), Id("tid-H2")) << n;
           EXPECT_TRUE(cluster_->HasReference(n)) << n;
         }
         EXPECT_EQ(RecordKeys().count("secrets-watcher-enabled"), 1u);
       }},
      {"update never answered, then update", [] {}, "PUT", "^/api/v1/namespaces/default/secrets/dorvo-auth",
       [&] { return UpdateIntegration(stalled.target(), "tid-H3", "h3", {"r3"}, 4s); },
       [&] { return UpdateIntegration(other.target(), "tid-H4", "h4", {"r4"}, 90s); },
       [&] {
         for (const auto& n : cluster_->Namespaces()) EXPECT_EQ(TokenID(n), Id("tid-H4")) << n;
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    const size_t warned = stalled.Count("write outcome unknown, keeping the distributed mutex");
    ASSERT_FALSE(proxy_->Hold(row.method, row.target));
    Outcome cut = row.cut();
    EXPECT_NE(cut.grpcCode, 0) << "answered before its deadline: " << cut.message;
    ASSERT_EQ(proxy_->Held(), 1u);
    auto second = std::async(std::launch::async, row.second);
    EXPECT_EQ(second.wait_for(8s), std::future_status::timeout) << "the other call ran while a write was held";
    // The held write lands now, after its sender gave up on it; or never, and the mutex comes free
    // once the settle time has passed.
    if (row.release) proxy_->Release();
    Outcome o = second.get();
    if (!row.release) {
      proxy_->Stop();  // drops the held write unsent
      proxy_.reset();
    }
    EXPECT_EQ(o.code, 0u) << o.message;
    row.check();
    EXPECT_TRUE(stalled.WaitFor("write outcome unknown, keeping the distributed mutex", 1s, warned + 1));
    auto warn = stalled.Find("write outcome unknown, keeping the distributed mutex");
    ASSERT_FALSE(warn.empty());
    EXPECT_EQ(warn.back().value("method", ""), row.method);
    EXPECT_EQ(warn.back().value("wait", ""), "15s");
  }
}

// The leader's repair is held on its way while the leader loses its Lease: the lost leadership
// sends nothing new, but the repair already sent keeps the mutex until it can no longer land, so a
// Delete on the other replica removes what it wrote too.
TEST_F(OneWriterE2ETest, ARepairSentBeforeTheLeaseWasLostLandsBeforeADelete) {
  const auto ns = MakeNamespaces(2);
  ReplicaConfig lc = SlowConfig("replica-leader");
  lc.writeTimeout = 3;
  lc.writeSettleTime = 15;
  Replica& leader = Start(lc);
  ASSERT_TRUE(leader.WaitFor("start leading...", 30s)) << leader.Output();
  Replica& other = Start("replica-other");
  Create(other.target());
  ASSERT_TRUE(leader.WaitFor("start watching for new namespaces", 30s)) << leader.Output();

  ASSERT_FALSE(proxy_->Hold("POST", "^/api/v1/namespaces/" + ns[0] + "/secrets$"));
  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  ASSERT_TRUE(Eventually([&] { return proxy_->Held() == 1; }, 30s, 50ms)) << leader.Output();
  // Its renewals go unanswered past the renew deadline: the leadership is lost and the watcher stops
  // (the term itself ends once the repair on its way has settled).
  ASSERT_FALSE(proxy_->Hold("PUT", "/leases/"));
  ASSERT_TRUE(leader.WaitFor("stop watching for new namespaces", 30s)) << leader.Output();

  auto deleted = std::async(std::launch::async, [&] { return DeleteIntegration(other.target(), 90s); });
  EXPECT_EQ(deleted.wait_for(8s), std::future_status::timeout) << "the delete ran while a repair was held\n" << leader.Output();
  proxy_->Release();  // the repair's copy lands now
  Outcome o = deleted.get();
  EXPECT_EQ(o.code, 0u) << o.message;
  for (const auto& n : cluster_->Namespaces()) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    EXPECT_FALSE(cluster_->HasReference(n)) << n;
  }
  EXPECT_EQ(RecordKeys().count("secrets-watcher-enabled"), 0u);
  EXPECT_TRUE(leader.WaitFor("write outcome unknown, keeping the distributed mutex", 1s)) << leader.Output();
}

TEST_F(OneWriterE2ETest, UpdateFailingPartWayIsFollowedByEveryCopy) {
  const auto ns = MakeNamespaces(4);
  Replica& r = Start(SlowConfig("replica-slow"));
  Create(r.target());
  SlowSecretWrites(700ms);
  const std::string last = *std::max_element(ns.begin(), ns.end());  // listed after "default"
  auto update = std::async(std::launch::async, [&] { return UpdateIntegration(r.target(), "tid-T2", "t2", {"r2"}); });
  ASSERT_TRUE(Eventually([&] { return TokenID("default") == Id("tid-T2"); }, 60s, 20ms));
  ASSERT_TRUE(cluster_->DeleteSecret(last));
  Outcome o = update.get();
  EXPECT_EQ(o.code, 13u) << o.message;
  proxy_->Reset();
  // Two resync periods (3 s), and the lock back-off of a repair that met the update's hold.
  ExpectEveryCopyCarries("tid-T2", 15s);
}

// What changes while a delete runs is not given the integration back: neither a namespace made
// then nor a `default` service account deleted then.
TEST_F(OneWriterE2ETest, NamespacesAndAccountsChangedDuringADeleteEndWithout) {
  const auto ns = MakeNamespaces(4);
  Replica& r = Start(SlowConfig("replica-slow"));
  Create(r.target());
  ASSERT_TRUE(Eventually([&] { return r.Count("start watching for new namespaces") > 0; }, 30s));
  const size_t stopsBefore = r.Count("stop watching for new namespaces");
  SlowSecretWrites(700ms);
  auto del = std::async(std::launch::async, [&] { return DeleteIntegration(r.target()); });
  ASSERT_TRUE(Eventually(
      [&] {
        json d = cluster_->Secret("default");
        return d.is_null() || d["metadata"].value("annotations", json::object()).contains("qv-registry-adm.vantoric.io/delete");
      },
      60s, 20ms));
  ASSERT_EQ(del.wait_for(0s), std::future_status::timeout) << "the delete ended before the changes";
  const auto fresh = MakeNamespaces(2);
  ASSERT_TRUE(cluster_->DeleteServiceAccount(ns[0]));
  Outcome o = del.get();
  EXPECT_EQ(o.code, 0u) << o.message;
  proxy_->Reset();
  // The watcher has stopped with the flag, and the controllers have made the accounts.
  ASSERT_TRUE(r.WaitFor("stop watching for new namespaces", 30s, stopsBefore + 1)) << r.Output();
  ASSERT_TRUE(cluster_->WaitSettled(120s));
  ASSERT_TRUE(Eventually([&] { return !cluster_->ServiceAccount(ns[0]).is_null(); }, 60s));
  for (const auto& n : fresh) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    EXPECT_FALSE(cluster_->HasReference(n)) << n;
  }
  EXPECT_FALSE(cluster_->HasReference(ns[0]));
  EXPECT_EQ(RecordKeys().count("secrets-watcher-enabled"), 0u);
}

// The "default" copy deleted and made again with other data while the secrets' watch is cut (the
// informer never sees the deletion): every copy follows its new data.
TEST_F(OneWriterE2ETest, DefaultCopyRemadeDuringAWatchGapIsFollowed) {
  MakeNamespaces(3);
  Replica& r = Start(SlowConfig("replica-slow"));
  Create(r.target());
  ASSERT_TRUE(Eventually([&] { return r.Count("start watching for new namespaces") > 0; }, 30s));
  ASSERT_TRUE(proxy_->WaitForWatches(1, "secrets", 30s));

  json remade = cluster_->Secret("default");
  ASSERT_FALSE(remade.is_null());
  ASSERT_FALSE(proxy_->FailNext("GET", "/secrets", 100000, 503));
  EXPECT_GE(proxy_->CutWatches("secrets"), 1);
  ASSERT_TRUE(cluster_->DeleteSecret("default"));
  json meta = {{"name", remade["metadata"]["name"]}, {"namespace", "default"}};
  remade["metadata"] = meta;
  remade["data"]["token_id"] = Id("tid-T9");
  long status = 0;
  cluster_->Send("POST", "/api/v1/namespaces/default/secrets", remade, &status);
  ASSERT_EQ(status, 201);
  proxy_->Reset();

  // Two resync periods (3 s), after the informer's relist back-off.
  ExpectEveryCopyCarries("tid-T9", 20s);
}

// A copy whose deletion fails: the delete says so, and a second delete finishes the work.
TEST_F(OneWriterE2ETest, DeleteThatCouldNotDeleteACopyFailsAndASecondCompletes) {
  const auto ns = MakeNamespaces(3);
  Replica& r = Start(SlowConfig("replica-slow"));
  Create(r.target());
  ASSERT_FALSE(proxy_->FailNext("DELETE", "^/api/v1/namespaces/" + ns[1] + "/secrets/", 1, 500));
  Outcome o = DeleteIntegration(r.target());
  EXPECT_EQ(o.code, 13u) << o.message;
  EXPECT_NE(o.message.find("failed to delete secret: 1 copies remain, first: "), std::string::npos) << o.message;
  EXPECT_FALSE(cluster_->Secret(ns[1]).is_null());
  EXPECT_EQ(proxy_->faults_injected(), 1u);

  Outcome again = DeleteIntegration(r.target());
  EXPECT_EQ(again.code, 0u) << again.message;
  for (const auto& n : cluster_->Namespaces()) {
    EXPECT_TRUE(cluster_->Secret(n).is_null()) << n;
    EXPECT_FALSE(cluster_->HasReference(n)) << n;
  }
  EXPECT_EQ(RecordKeys().count("secrets-watcher-enabled"), 0u);
}

TEST_F(OneWriterE2ETest, StopInsideASlowRepairLeavesNoKeyAndReleasesTheLease) {
  const auto ns = MakeNamespaces(1);
  Replica& r = Start(SlowConfig("replica-slow"));
  Create(r.target());
  ASSERT_TRUE(Eventually([&] { return r.Count("start watching for new namespaces") > 0; }, 30s));
  SlowSecretWrites(8s);
  const size_t locksBefore = r.Count("lock distributed mutex");
  ASSERT_TRUE(cluster_->DeleteSecret(ns[0]));
  // The repair holds the lock while its write of the copy is held back.
  ASSERT_TRUE(Eventually([&] { return r.Count("create secret") > 0 && r.Count("lock distributed mutex") > locksBefore; },
                         30s, 20ms));
  const auto began = std::chrono::steady_clock::now();
  r.Signal(SIGTERM);
  EXPECT_EQ(r.WaitExit(35s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  auto keys = etcd_->Etcdctl({"get", "--prefix", "--keys-only", "vantoric/dorvo/"});
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->out, "");
  auto holder = cluster_->LeaseHolder("default", lease_);
  EXPECT_TRUE(!holder || holder->empty()) << *holder;
  proxy_->Reset();
}

TEST_F(OneWriterE2ETest, RecordsOfDeletedNamespacesGo) {
  const auto ns = MakeNamespaces(100);
  Replica& r = Start("replica-a");
  Create(r.target());
  ASSERT_TRUE(Eventually([&] { return r.Count("start watching for new namespaces") > 0; }, 30s));
  std::vector<std::string> uids;
  for (const auto& n : ns) {
    uids.push_back(cluster_->Secret(n)["metadata"]["uid"].get<std::string>());
    uids.push_back(cluster_->ServiceAccount(n)["metadata"]["uid"].get<std::string>());
  }
  auto recorded = RecordKeys();
  for (const auto& u : uids) ASSERT_EQ(recorded.count(u), 1u) << u;  // the create recorded both
  for (const auto& n : ns) cluster_->DeleteNamespace(n);
  ASSERT_TRUE(cluster_->WaitNamespacesGone(ns, 300s));
  EXPECT_TRUE(Eventually(
      [&] {
        auto keys = RecordKeys();
        return std::none_of(uids.begin(), uids.end(), [&](const std::string& u) { return keys.count(u) > 0; });
      },
      30s, 200ms));
}

}  // namespace
}  // namespace qv::e2ewatcher
