// The daemon with two etcd endpoints, the first of which turns into a black hole after start
// (bytes taken, never answered, never reset: a dead peer behind a firewall). Both endpoints lead
// to one TLS etcd through TCP proxies, so only the link fails. Operations answer, and the leader's
// watcher keeps repairing, over the second endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "pkg/etcd/client.h"
#include "test/cluster/cluster_env.h"
#include "test/cluster/mount_point.h"
#include "test/e2e/daemon.h"
#include "test/e2e_watcher/replica.h"
#include "test/etcd/etcd_fixture.h"
#include "test/faultproxy/tcp_proxy.h"

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

::testing::Environment* const mountPoint =
    ::testing::AddGlobalTestEnvironment(new EtcKubernetesEnvironment);

// Runs the daemon over two proxies in front of one etcd, silences the first proxy once the daemon
// leads, and then checks a create and two watcher repairs. SetUp clears the cluster and starts
// etcd; the test adds the proxies, a namespace and the daemon. TearDown begins with the daemon,
// because it depends on everything else. Repairs are judged by comparing the namespace's secret
// with the copy in the default namespace.
class FailoverE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    cluster_ = std::make_unique<e2ewatcher::Cluster>(*env);
    cluster_->RemoveIntegrationEverywhere();  // leftovers of an aborted run
    etcd_ = std::make_unique<EtcdServer>();
    ASSERT_FALSE(etcd_->Start()) << "etcd did not start";
    lease_ = UniqueName("qv-failover");
  }
  void TearDown() override {
    // The daemon gets to remove its integration while etcd and the proxies still run. The result
    // is ignored because the direct clean-up below covers whatever is left.
    if (daemon_ && daemon_->Running()) {
      (void)e2ewatcher::DeleteIntegration(daemon_->target(), 30s);
      daemon_->Stop();
    }
    daemon_.reset();
    proxies_.clear();
    // Null when the environment did not load: TearDown runs even after a fatal failure in SetUp.
    if (!cluster_) return;
    cluster_->RemoveIntegrationEverywhere();
    for (const auto& ns : made_) cluster_->DeleteNamespace(ns);
    EXPECT_TRUE(cluster_->WaitNamespacesGone(made_, 90s));
    cluster_->DeleteLease("default", lease_);
    etcd_.reset();
  }

  std::unique_ptr<e2ewatcher::Cluster> cluster_;
  std::unique_ptr<EtcdServer> etcd_;
  std::vector<std::unique_ptr<TcpProxy>> proxies_;
  std::unique_ptr<Daemon> daemon_;
  std::string lease_;
  std::vector<std::string> made_;
};

TEST_F(FailoverE2ETest, FirstEtcdEndpointBlackHoledAfterStart) {
  constexpr int kRequestTimeoutSec = 3;
  for (int i = 0; i < 2; ++i) {
    proxies_.push_back(std::make_unique<TcpProxy>("127.0.0.1", etcd_->client_port()));
    ASSERT_FALSE(proxies_.back()->Start());
  }
  TcpProxy& first = *proxies_[0];
  const TcpProxy& second = *proxies_[1];
  const std::string ns = UniqueName("qvf");
  ASSERT_TRUE(cluster_->CreateNamespace(ns));
  made_.push_back(ns);
  ASSERT_TRUE(cluster_->WaitSettled(180s)) << "namespaces did not settle";

  DaemonConfig cfg;
  cfg.kubeconfig = cluster_->env().kubeconfig;
  cfg.etcd = {etcd_->ca_file(), etcd_->cert_file(), etcd_->key_file()};
  cfg.etcdEndpoints = {first.address(), second.address()};
  cfg.etcdRequestTimeoutSec = kRequestTimeoutSec;
  cfg.leaseName = lease_;
  daemon_ = std::make_unique<Daemon>(cfg);
  ASSERT_FALSE(daemon_->Start());
  ASSERT_TRUE(daemon_->WaitFor("wait for signal", 60s)) << daemon_->Output();
  // Leadership comes before the cut, so the link fails under a working leader and not during
  // start-up.
  ASSERT_TRUE(daemon_->WaitFor("start leading...", 60s)) << daemon_->Output();

  first.BlackHole(true);
  // Two requests of 3 s make 6 s, and the keepalive timeout is added on top. The create receives
  // this as its limit; the measured time is just printed.
  const auto budget = std::chrono::duration_cast<std::chrono::seconds>(
      2 * std::chrono::seconds(kRequestTimeoutSec) + etcd::kKeepaliveTimeout);
  const auto t0 = Clock::now();
  auto created = e2ewatcher::CreateIntegration(daemon_->target(), "tid-1", "s3cr3t", {"r1"}, budget);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_EQ(created.code, 0u) << created.grpcCode << " " << created.message << "\n" << daemon_->Output();
  std::cout << "create answered in " << took.count() << " ms (budget " << budget.count() << " s)\n";
  const auto reference = e2ewatcher::DataOf(cluster_->Secret("default"));
  // Without this check, an empty reference would equal the data of an absent copy and the
  // comparisons below would prove nothing.
  ASSERT_FALSE(reference.empty());
  ASSERT_TRUE(Eventually([&] { return e2ewatcher::DataOf(cluster_->Secret(ns)) == reference; }, 30s, 100ms));

  // The leader's watcher goes on repairing: its etcd watch and session renewals moved on too.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(cluster_->DeleteSecret(ns));
    EXPECT_TRUE(Eventually([&] { return e2ewatcher::DataOf(cluster_->Secret(ns)) == reference; }, 30s, 100ms))
        << "round " << round << "\n" << daemon_->Output();
    // The first round repairs soon after the cut. The pause puts the second round after the point
    // where keepalive gives up a dead connection, so both phases are covered.
    if (round == 0) std::this_thread::sleep_for(etcd::kKeepaliveTime + etcd::kKeepaliveTimeout);  // past detection
  }
  EXPECT_TRUE(daemon_->Find("etcd session lost, making a new one").empty()) << "renewals moved on within the TTL";
}

}  // namespace
}  // namespace qv::testinfra
