// Lease election against the test control plane: one leader among candidates, failover when the
// leader cannot renew, immediate takeover after a release on cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "test/cluster/cluster_test_util.h"
#include "pkg/k8s/leaderelection.h"
#include "test/faultproxy/fault_proxy.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;

// Counts the candidates currently inside OnStartedLeading, across all electors of the process;
// g_maxLeaders keeps the highest count seen, so even a brief overlap of two leaders stays visible
// afterwards.
std::atomic<int> g_leaders{0};
std::atomic<int> g_maxLeaders{0};

// One contender: it runs its elector on its own thread and logs callbacks as strings that tests
// wait for. The callbacks capture `this`, so the object must stay in place until the thread is
// joined.
struct Candidate {
  std::string id;
  std::unique_ptr<LeaderElector> elector;
  ctx::Context c;
  ctx::CancelFunc cancel;
  std::jthread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  Candidate(std::string ident, std::shared_ptr<Client> client, const std::string& ns, std::chrono::milliseconds lease)
      : id(std::move(ident)) {
    LeaderElectionConfig cfg;
    cfg.LockName = "qv-lock";
    cfg.LockNamespace = ns;
    cfg.Identity = id;
    cfg.LeaseDuration = lease;
    // New requires the lease to be longer than this, and this to exceed 1.2 x 200 ms = 240 ms.
    cfg.RenewDeadline = 1s;
    cfg.RetryPeriod = 200ms;
    cfg.ReleaseOnCancel = true;
    cfg.Callbacks.OnStartedLeading = [this](const ctx::Context& lc) {
      int now = ++g_leaders;
      int prev = g_maxLeaders.load();
      // A failed exchange reloads `prev`, so the loop ends once this count is stored or another
      // thread has stored one at least as high.
      while (now > prev && !g_maxLeaders.compare_exchange_weak(prev, now)) {
      }
      Record("started");
      // Stays in the callback while leading. Run joins this thread before it releases the Lease,
      // so the count drops before a release lets a successor in.
      lc.Wait();
      --g_leaders;
    };
    cfg.Callbacks.OnStoppedLeading = [this] { Record("stopped"); };
    cfg.Callbacks.OnNewLeader = [this](const std::string& who) { Record("new leader " + who); };
    auto le = LeaderElector::New(std::move(client), cfg);
    EXPECT_TRUE(le.ok()) << le.error().message();
    elector = std::move(*le);
    std::tie(c, cancel) = ctx::Context::WithCancel(ctx::Context::Background());
    // Started last, because the thread reads `elector` and `c` at once.
    thread = std::jthread([this] { elector->Run(c); });
  }
  ~Candidate() {
    cancel();
    // Joined here rather than by the member's destructor: mu, cv and events are declared after
    // `thread` and would be destroyed first, while callbacks could still use them.
    thread.join();
  }
  void Record(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Searches the whole history, so an event recorded before the call counts too.
  bool WaitEvent(const std::string& e, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

class ElectionCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testinfra::ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    env_ = *env;
    admin_ = testing::ClientFor(env_.kubeconfig);
    ASSERT_NE(admin_, nullptr);
    ns_ = std::make_unique<testing::Namespaces>(admin_);
    // The counters are globals and outlive the fixture, so each test resets them.
    g_leaders = 0;
    g_maxLeaders = 0;
  }
  testinfra::ClusterEnv env_;
  std::shared_ptr<RestClientset> admin_;
  std::unique_ptr<testing::Namespaces> ns_;
};

TEST_F(ElectionCluster, OneLeaderThenFailoverWhenRenewalStops) {
  const std::string ns = ns_->Make();
  testinfra::FaultProxy proxy(testinfra::FaultProxy::ForCluster(env_));
  ASSERT_FALSE(proxy.Start());
  std::string kc = "/tmp/qv-k8s-le-" + testinfra::UniqueName("kc");
  ASSERT_FALSE(proxy.WriteKubeconfig(kc));
  // Only host-a goes through the proxy; the others connect directly, so the injected failure hits
  // the leader alone.
  auto viaProxy = testing::ClientFor(kc);
  std::remove(kc.c_str());

  auto a = std::make_unique<Candidate>("host-a", viaProxy, ns, 3s);
  // Waiting here makes host-a the holder before any rival exists.
  ASSERT_TRUE(a->WaitEvent("started", 10s));
  Candidate b("host-b", testing::ClientFor(env_.kubeconfig), ns, 3s);
  Candidate c("host-c", testing::ClientFor(env_.kubeconfig), ns, 3s);
  ASSERT_TRUE(b.WaitEvent("new leader host-a", 10s));
  ASSERT_TRUE(c.WaitEvent("new leader host-a", 10s));
  std::this_thread::sleep_for(1500ms);  // several renewals and attempts
  EXPECT_EQ(g_maxLeaders.load(), 1);
  auto lease = admin_->GetLease(ctx::Context::Background(), ns, "qv-lock");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->holderIdentity, "host-a");
  EXPECT_EQ(lease->leaseDurationSeconds, 3);

  // the leader's API access fails: it stops leading after the renew deadline, and another
  // candidate takes over once the lease has run out
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(proxy.FailNext("*", "leases", -1, 503));
  ASSERT_TRUE(a->WaitEvent("stopped", 5s));
  // Either candidate may win. If b has not started within 10 s, c would have long since done so,
  // hence its short wait.
  bool bLeads = b.WaitEvent("started", 10s) || c.WaitEvent("started", 1s);
  ASSERT_TRUE(bLeads);
  // host-a's release fails through the proxy as well, so rivals must wait for expiry. The last
  // renewal is roughly 200 ms old at most, which puts takeover near 2.8 s; 2 s leaves slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);  // not before the lease duration
  EXPECT_EQ(g_maxLeaders.load(), 1);
  a.reset();
  // Reliable after "started", since the elector sets its leading flag before it launches that
  // callback.
  std::string winner = b.elector->IsLeader() ? "host-b" : "host-c";
  EXPECT_TRUE(b.WaitEvent("new leader " + winner, 5s));
  EXPECT_TRUE(c.WaitEvent("new leader " + winner, 5s));
}

TEST_F(ElectionCluster, ReleaseOnCancelHandsOverAtOnce) {
  const std::string ns = ns_->Make();
  auto client = testing::ClientFor(env_.kubeconfig);
  auto a = std::make_unique<Candidate>("host-a", client, ns, 30s);
  ASSERT_TRUE(a->WaitEvent("started", 10s));
  Candidate b("host-b", client, ns, 30s);
  ASSERT_TRUE(b.WaitEvent("new leader host-a", 10s));
  auto t0 = std::chrono::steady_clock::now();
  a->cancel();
  // Run releases the Lease before it calls OnStoppedLeading, so b can now win on its next attempt,
  // at most about 440 ms away (200 ms plus up to 240 ms of jitter).
  ASSERT_TRUE(a->WaitEvent("stopped", 5s));
  ASSERT_TRUE(b.WaitEvent("started", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // far less than the 30 s lease
  EXPECT_EQ(g_maxLeaders.load(), 1);
  auto lease = admin_->GetLease(ctx::Context::Background(), ns, "qv-lock");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->holderIdentity, "host-b");
  // host-a created the Lease with 0, renewals and the release keep the number, and b's takeover
  // adds one.
  EXPECT_EQ(lease->leaseTransitions, 1);
}

}  // namespace
}  // namespace qv::k8s
