// Election logic against an in-memory Lease store with optimistic concurrency: one leader at a
// time, failover, release on cancel, callbacks and validation.
#include "pkg/k8s/leaderelection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "test/log/test_logger.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;

struct LeaseStore {
  std::mutex mu;
  std::optional<Lease> lease;
  uint64_t rv = 0;
};

// A client over the shared store; `partitioned` makes every call fail (a replica cut off).
class LeaseClient : public Client {
 public:
  explicit LeaseClient(std::shared_ptr<LeaseStore> s) : store_(std::move(s)) {}
  std::atomic<bool> partitioned{false};

  errors::Result<Lease> GetLease(const ctx::Context&, std::string_view, std::string_view) override {
    if (partitioned) return errors::New("connection refused");
    std::lock_guard<std::mutex> l(store_->mu);
    if (!store_->lease) return errors::Error::WithText("leases \"lock\" not found", ErrNotFound());
    return *store_->lease;
  }
  errors::Result<Lease> CreateLease(const ctx::Context&, std::string_view, const Lease& in) override {
    if (partitioned) return errors::New("connection refused");
    std::lock_guard<std::mutex> l(store_->mu);
    if (store_->lease) return errors::Error::WithText("already exists", ErrAlreadyExists());
    Lease out = in;
    out.metadata.resourceVersion = std::to_string(++store_->rv);
    store_->lease = out;
    return out;
  }
  errors::Result<Lease> UpdateLease(const ctx::Context&, std::string_view, const Lease& in) override {
    if (partitioned) return errors::New("connection refused");
    std::lock_guard<std::mutex> l(store_->mu);
    if (!store_->lease) return errors::Error::WithText("not found", ErrNotFound());
    if (in.metadata.resourceVersion != store_->lease->metadata.resourceVersion) {
      return errors::Error::WithText("the object has been modified", ErrConflict());
    }
    Lease out = in;
    out.metadata.resourceVersion = std::to_string(++store_->rv);
    store_->lease = out;
    return out;
  }

  errors::Result<std::vector<Namespace>> ListNamespaces(const ctx::Context&) override { return Unused(); }
  errors::Result<Secret> GetSecret(const ctx::Context&, std::string_view, std::string_view) override { return Unused(); }
  errors::Result<Secret> CreateSecret(const ctx::Context&, std::string_view, const Secret&) override { return Unused(); }
  errors::Result<Secret> UpdateSecret(const ctx::Context&, std::string_view, const Secret&) override { return Unused(); }
  errors::Error DeleteSecret(const ctx::Context&, std::string_view, std::string_view,
                             const DeletePreconditions&) override {
    return Unused();
  }
  errors::Result<ServiceAccount> GetServiceAccount(const ctx::Context&, std::string_view, std::string_view) override {
    return Unused();
  }
  errors::Result<ServiceAccount> UpdateServiceAccount(const ctx::Context&, std::string_view,
                                                      const ServiceAccount&) override {
    return Unused();
  }
  errors::Result<std::vector<ServiceAccount>> ListServiceAccounts(const ctx::Context&, std::string_view) override {
    return Unused();
  }
  std::unique_ptr<InformerFactory> NewInformerFactory(std::chrono::seconds, const InformerScope&) override { return nullptr; }

 private:
  static errors::Error Unused() { return errors::New("not used by the election"); }
  std::shared_ptr<LeaseStore> store_;
};

// The started-leading and new-leader callbacks run in threads of their own: only their set is
// fixed, the rest is ordered.
void ExpectLeaderSequence(std::vector<std::string> ev, const std::string& id) {
  ASSERT_EQ(ev.size(), 4u);
  std::sort(ev.begin(), ev.begin() + 2);
  EXPECT_EQ(ev, (std::vector<std::string>{"new leader " + id, "started", "leader context ended", "stopped"}));
}

// One candidate with its own thread, recording its callbacks.
struct Candidate {
  std::string id;
  std::shared_ptr<LeaseClient> client;
  std::unique_ptr<LeaderElector> elector;
  ctx::Context c;
  ctx::CancelFunc cancel;
  std::jthread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // guarded by mu
  std::atomic<bool> leading{false};

  Candidate(std::string ident, std::shared_ptr<LeaseStore> store, bool releaseOnCancel,
            std::chrono::milliseconds lease = 600ms, std::chrono::milliseconds renew = 400ms,
            std::chrono::milliseconds retry = 50ms)
      : id(std::move(ident)), client(std::make_shared<LeaseClient>(std::move(store))) {
    LeaderElectionConfig cfg;
    cfg.LockName = "lock";
    cfg.LockNamespace = "kube-system";
    cfg.Identity = id;
    cfg.LeaseDuration = lease;
    cfg.RenewDeadline = renew;
    cfg.RetryPeriod = retry;
    cfg.ReleaseOnCancel = releaseOnCancel;
    cfg.Callbacks.OnStartedLeading = [this](const ctx::Context& lc) {
      leading = true;
      Record("started");
      lc.Wait();
      leading = false;
      Record("leader context ended");
    };
    cfg.Callbacks.OnStoppedLeading = [this] { Record("stopped"); };
    cfg.Callbacks.OnNewLeader = [this](const std::string& who) { Record("new leader " + who); };
    elector = LeaderElector::New(client, cfg).value();
    std::tie(c, cancel) = ctx::Context::WithCancel(ctx::Context::Background());
  }
  void Start() {
    thread = std::jthread([this] { elector->Run(c); });
  }
  void Record(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitEvent(const std::string& e, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  ~Candidate() {
    cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(LeaderElection, InvalidSettingsAreRefused) {
  auto client = std::make_shared<LeaseClient>(std::make_shared<LeaseStore>());
  auto valid = [] {
    LeaderElectionConfig c;
    c.LockName = "lock";
    c.LockNamespace = "ns";
    c.Identity = "me";
    c.LeaseDuration = 15s;
    c.RenewDeadline = 10s;
    c.RetryPeriod = 2s;
    c.Callbacks.OnStartedLeading = [](const ctx::Context&) {};
    c.Callbacks.OnStoppedLeading = [] {};
    return c;
  };
  ASSERT_TRUE(LeaderElector::New(client, valid()).ok());
  struct Case {
    const char* name;
    std::function<void(LeaderElectionConfig&)> change;
  } cases[] = {
      {"lease equal to renew", [](auto& c) { c.LeaseDuration = 10s; }},
      {"renew equal to 1.2 x retry", [](auto& c) { c.RetryPeriod = 5s; c.RenewDeadline = 6s; }},
      {"renew below 1.2 x retry", [](auto& c) { c.RetryPeriod = 9s; }},
      {"zero retry", [](auto& c) { c.RetryPeriod = 0s; }},
      {"negative retry", [](auto& c) { c.RetryPeriod = -1s; }},
      {"all zero", [](auto& c) { c.LeaseDuration = c.RenewDeadline = c.RetryPeriod = 0s; }},
      {"empty identity", [](auto& c) { c.Identity.clear(); }},
      {"no lock name", [](auto& c) { c.LockName.clear(); }},
      {"no started callback", [](auto& c) { c.Callbacks.OnStartedLeading = nullptr; }},
  };
  for (auto& cs : cases) {
    auto cfg = valid();
    cs.change(cfg);
    EXPECT_FALSE(LeaderElector::New(client, cfg).ok()) << cs.name;
  }
  auto edge = valid();  // 10 s > 1.2 x 8 s = 9.6 s
  edge.RetryPeriod = 8s;
  EXPECT_TRUE(LeaderElector::New(client, edge).ok());
}

TEST(LeaderElection, OneLeaderAndCallbacksInOrder) {
  auto store = std::make_shared<LeaseStore>();
  Candidate a("a", store, true), b("b", store, true);
  a.Start();
  ASSERT_TRUE(a.WaitEvent("started"));
  b.Start();
  ASSERT_TRUE(b.WaitEvent("new leader a"));
  // b keeps trying while a renews: never both
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(a.leading && b.leading);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(a.elector->IsLeader());
  EXPECT_FALSE(b.elector->IsLeader());
  EXPECT_EQ(b.elector->GetLeader(), "a");
  a.cancel();
  a.thread.join();
  ExpectLeaderSequence(a.Events(), "a");
  b.cancel();
  b.thread.join();
  EXPECT_EQ(b.Events().back(), "stopped");  // also when it never led
}

TEST(LeaderElection, ReleaseOnCancelLetsTheOtherTakeOverAtOnce) {
  auto store = std::make_shared<LeaseStore>();
  // a lease far longer than the test waits: only a release explains a takeover
  Candidate a("a", store, true, 30s, 400ms, 50ms), b("b", store, true, 30s, 400ms, 50ms);
  a.Start();
  ASSERT_TRUE(a.WaitEvent("started"));
  b.Start();
  ASSERT_TRUE(b.WaitEvent("new leader a"));
  auto t0 = std::chrono::steady_clock::now();
  a.cancel();
  ASSERT_TRUE(b.WaitEvent("started", 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(b.WaitEvent("new leader b"));
  a.thread.join();
  EXPECT_EQ(a.Events().back(), "stopped");
}

TEST(LeaderElection, FailoverAfterTheLeaderStopsRenewing) {
  auto store = std::make_shared<LeaseStore>();
  Candidate a("a", store, false), b("b", store, false);
  a.Start();
  ASSERT_TRUE(a.WaitEvent("started"));
  b.Start();
  ASSERT_TRUE(b.WaitEvent("new leader a"));
  auto t0 = std::chrono::steady_clock::now();
  a.client->partitioned = true;
  // a gives up after the renew deadline; b may take over only after the lease duration
  ASSERT_TRUE(a.WaitEvent("stopped", 3s));
  ASSERT_TRUE(b.WaitEvent("started", 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_FALSE(a.leading.load());
  auto ev = a.Events();
  ExpectLeaderSequence(ev, "a");
  // an election runs once: a does not stand again
  a.client->partitioned = false;
  a.Start();
  a.thread.join();
  EXPECT_EQ(a.Events().size(), ev.size());
}

// A Lease written by anyone with the counter at its maximum: a takeover keeps it there rather
// than overflowing.
TEST(LeaderElection, TakeoverSaturatesTheTransitionCounter) {
  auto store = std::make_shared<LeaseStore>();
  Lease held;
  held.metadata.name = "lock";
  held.metadata.resourceVersion = std::to_string(++store->rv);
  held.holderIdentity = "gone-replica";
  held.leaseDurationSeconds = 1;
  held.leaseTransitions = INT32_MAX;
  store->lease = held;
  Candidate a("a", store, false);
  a.Start();
  ASSERT_TRUE(a.WaitEvent("started"));
  std::lock_guard<std::mutex> l(store->mu);
  EXPECT_EQ(store->lease->holderIdentity, "a");
  EXPECT_EQ(store->lease->leaseTransitions, INT32_MAX);
}


// A client whose requests fail ("connection refused") while the election's own clock is inside
// one of the outages; it counts the failures with their time.
class OutageClient : public LeaseClient {
 public:
  using LeaseClient::LeaseClient;
  std::function<Time()> now;
  std::vector<std::pair<Time, Time>> outages;
  std::vector<Time> failures;  // the elector's thread only

  errors::Result<Lease> GetLease(const ctx::Context& c, std::string_view ns, std::string_view n) override {
    if (down()) return errors::New("connection refused");
    return LeaseClient::GetLease(c, ns, n);
  }
  errors::Result<Lease> CreateLease(const ctx::Context& c, std::string_view ns, const Lease& l) override {
    if (down()) return errors::New("connection refused");
    return LeaseClient::CreateLease(c, ns, l);
  }
  errors::Result<Lease> UpdateLease(const ctx::Context& c, std::string_view ns, const Lease& l) override {
    if (down()) return errors::New("connection refused");
    return LeaseClient::UpdateLease(c, ns, l);
  }

 private:
  bool down() {
    const Time t = now();
    for (const auto& [from, to] : outages) {
      if (t >= from && t < to) {
        failures.push_back(t);
        return true;
      }
    }
    return false;
  }
};

// Keeps each record with the election clock's time at which it was written.
class ClockedSink : public log::Sink {
 public:
  explicit ClockedSink(std::function<Time()> now) : now_(std::move(now)) {}
  errors::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.emplace_back(now_(), std::string(line));
    return {};
  }
  std::vector<std::pair<Time, std::string>> Records() {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  std::function<Time()> now_;
  std::mutex mu_;
  std::vector<std::pair<Time, std::string>> records_;
};

// Time that moves only by the elector's own waits: each wait passes at once.
class SimulatedClock : public clock::Clock {
 public:
  explicit SimulatedClock(std::shared_ptr<std::atomic<Time::rep>> t) : t_(std::move(t)) {}
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        WallNow().time_since_epoch()));
  }
  Time WallNow() const override { return Time(Time::duration(t_->load())); }
  std::pair<ctx::Context, ctx::CancelFunc> WithTimeout(const ctx::Context& parent,
                                                       std::chrono::nanoseconds d) const override {
    auto [c, cancel] = ctx::Context::WithCancel(parent);
    (void)Sleep(parent, d);
    cancel();
    return {c, cancel};
  }
  bool Sleep(const ctx::Context& c, std::chrono::nanoseconds d) const override {
    t_->fetch_add(std::chrono::duration_cast<Time::duration>(d).count());
    return c.Done();
  }

 private:
  std::shared_ptr<std::atomic<Time::rep>> t_;
};

// On a simulated clock: an outage while standing as a candidate, the Lease taken once the API
// answers, then an outage while leading until leadership is lost. Each failing stretch is reported
// at once and then at most once per retry period; nothing is reported while the requests work.
TEST(LeaderElection, FailuresAreWarnedAtMostOncePerRetryPeriod) {
  constexpr auto R = 1s;
  const Time t0 = Time{} + std::chrono::hours(500000);
  auto fake = std::make_shared<std::atomic<Time::rep>>(t0.time_since_epoch().count());
  auto now = [fake] { return Time(Time::duration(fake->load())); };

  auto client = std::make_shared<OutageClient>(std::make_shared<LeaseStore>());
  client->now = now;
  client->outages = {{t0, t0 + 10 * R}, {t0 + 20 * R, t0 + 1000 * R}};
  auto sink = std::make_shared<ClockedSink>(now);

  LeaderElectionConfig cfg;
  cfg.LockName = "lock";
  cfg.LockNamespace = "kube-system";
  cfg.Identity = "me";
  cfg.LeaseDuration = 3 * R;
  cfg.RenewDeadline = 1500ms;  // the last retry before giving up comes half a period after the one before
  cfg.RetryPeriod = R;
  cfg.Callbacks.OnStartedLeading = [](const ctx::Context& lc) { lc.Wait(); };
  cfg.Callbacks.OnStoppedLeading = [] {};
  cfg.Clock = std::make_shared<SimulatedClock>(fake);
  cfg.Log = testlog::NewLogger({sink}, false);
  auto elector = LeaderElector::New(client, cfg).value();
  // Leadership is lost in the second outage; Run then returns by itself.
  elector->Run(ctx::Context::Background());

  std::vector<Time> warns;
  for (const auto& [at, line] : sink->Records()) {
    ASSERT_NE(line.find("\"level\":\"warn\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"msg\":\"failed to acquire or renew lease\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"lease\":\"kube-system/lock\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"error\":\"failed to get lease: connection refused\""), std::string::npos) << line;
    warns.push_back(at);
  }
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns.front(), t0);  // the first failure is reported at once
  for (size_t i = 1; i < warns.size(); ++i) EXPECT_GE(warns[i] - warns[i - 1], R) << i;
  // Every failure falls within one period after a report: the reports go on while it lasts.
  for (Time f : client->failures) {
    EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [&](Time w) { return w <= f && f - w < R; }))
        << (f - t0).count();
  }
  // Nothing between the outages; the second is reported at its first failed renewal.
  EXPECT_FALSE(std::any_of(warns.begin(), warns.end(), [&](Time w) { return w >= t0 + 10 * R && w < t0 + 20 * R; }));
  EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [&](Time w) { return w >= t0 + 20 * R && w <= t0 + 21 * R; }));
  // The retry just before the renew deadline came within a period of the last report: not repeated.
  EXPECT_GT(client->failures.size(), warns.size());
}

}  // namespace
}  // namespace qv::k8s
