// The election and the watch loop over an in-memory cluster (real informers on a fake store, an
// in-memory Lease) and a scripted flag key, through the watcher's public interface: what starts
// and stops the informers, what the loop records and logs, and how leadership ends.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/watcher.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"
#include "test/fakes/fake_clock.h"
#include "test/fakes/fake_k8s_client.h"
#include "test/fakes/fake_resource_locker.h"
#include "test/wait/eventually.h"
#include "test/watcher/watcher_access.h"

namespace qv::watcher {
namespace {

using namespace std::chrono_literals;
using testsupport::WatcherAccess;
using nlohmann::json;

errors::Error boom() { return errors::New("boom"); }

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  return testwait::Eventually(cond, limit);
}

// The flag key with revisions: every put or delete of it is a change the watch reports, from the
// revision it is asked to start after.
class FlagLocker : public testfakes::FakeResourceLocker {
 public:
  errors::Error CreateKey(const ctx::Context& c, const std::string& key) override {
    if (auto e = FakeResourceLocker::CreateKey(c, key)) return e;
    if (key == SecretsWatcherEnabledKey) Change(true);
    return {};
  }
  errors::Error DeleteKey(const ctx::Context& c, const std::string& key) override {
    if (auto e = FakeResourceLocker::DeleteKey(c, key)) return e;
    if (key == SecretsWatcherEnabledKey) Change(false);
    return {};
  }
  errors::Result<KeyExistence> IsKeyExists(const ctx::Context&, const std::string& key) override {
    if (failCheck) return errors::Wrap("failed to get key", boom());
    KeyExistence state;
    {
      std::lock_guard<std::mutex> l(mu_);
      state.revision = rev_;
      checkedAt_ = rev_;
    }
    state.exists = Has(key);
    if (afterCheck) afterCheck();
    return state;
  }
  errors::Error WatchKeyExists(const ctx::Context& c, const std::string&, int64_t readRevision,
                               const coordination::KeyChangeHandler& onChange) override {
    auto wake = c.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    watchedAfter_ = readRevision;
    int64_t next = readRevision;
    watches_++;
    for (;;) {
      cv_.wait(l, [&] { return c.Done() || ended_ || rev_ > next; });
      if (c.Done()) return {};
      if (ended_) {
        ended_ = false;  // this watch only
        return errors::New("etcdserver: mvcc: required revision has been compacted");
      }
      bool put = changes_[next];  // the change with revision next + 1
      next++;
      l.unlock();
      if (!onChange(put)) return {};
      l.lock();
    }
  }
  int watches() {
    std::lock_guard<std::mutex> l(mu_);
    return watches_;
  }
  // etcd ends the watch.
  void EndWatch() {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  int64_t checkedAt() {
    std::lock_guard<std::mutex> l(mu_);
    return checkedAt_;
  }
  int64_t watchedAfter() {
    std::lock_guard<std::mutex> l(mu_);
    return watchedAfter_;
  }

  std::atomic<bool> failCheck{false};
  std::function<void()> afterCheck;

 private:
  void Change(bool put) {
    std::lock_guard<std::mutex> l(mu_);
    changes_.push_back(put);
    rev_++;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> changes_;  // guarded by mu_; changes_[i] has revision i + 1
  int64_t rev_ = 0;            // guarded by mu_
  int64_t checkedAt_ = -1;     // guarded by mu_
  int64_t watchedAfter_ = -1;  // guarded by mu_
  bool ended_ = false;         // guarded by mu_
  int watches_ = 0;            // guarded by mu_
};

// The fake cluster with Leases, optimistic concurrency included.
class LeaseClient : public testfakes::FakeK8sClient {
 public:
  errors::Result<k8s::Lease> GetLease(const ctx::Context& c, std::string_view ns, std::string_view name) override {
    if (auto e = c.Err()) return e;
    if (down) return errors::New("connection refused");
    std::lock_guard<std::mutex> l(mu_);
    auto it = leases_.find(std::string(ns) + "/" + std::string(name));
    if (it == leases_.end()) return errors::Error::WithText("leases not found", k8s::ErrNotFound());
    return it->second;
  }
  errors::Result<k8s::Lease> CreateLease(const ctx::Context& c, std::string_view ns, const k8s::Lease& lease) override {
    if (auto e = c.Err()) return e;
    std::lock_guard<std::mutex> l(mu_);
    const std::string key = std::string(ns) + "/" + lease.metadata.name;
    if (leases_.count(key)) return errors::Error::WithText("already exists", k8s::ErrAlreadyExists());
    k8s::Lease stored = lease;
    stored.metadata.resourceVersion = std::to_string(++rv_);
    leases_[key] = stored;
    return stored;
  }
  errors::Result<k8s::Lease> UpdateLease(const ctx::Context& c, std::string_view ns, const k8s::Lease& lease) override {
    if (auto e = c.Err()) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = leases_.find(std::string(ns) + "/" + lease.metadata.name);
    if (it == leases_.end()) return errors::Error::WithText("leases not found", k8s::ErrNotFound());
    if (lease.metadata.resourceVersion != it->second.metadata.resourceVersion) {
      return errors::Error::WithText("the object has been modified", k8s::ErrConflict());
    }
    k8s::Lease stored = lease;
    stored.metadata.resourceVersion = std::to_string(++rv_);
    it->second = stored;
    return stored;
  }
  std::atomic<bool> down{false};  // the API server is unreachable for Lease requests

  std::string Holder() {
    std::lock_guard<std::mutex> l(mu_);
    auto it = leases_.find("kube-system/qv-lock");
    return it == leases_.end() ? "<none>" : it->second.holderIdentity.value_or("");
  }

 private:
  std::mutex mu_;
  std::map<std::string, k8s::Lease> leases_;  // guarded by mu_
  int rv_ = 0;                                // guarded by mu_
};

// The Lease "kube-system/qv-lock" with short durations, held by `identity`.
k8s::LeaderElectionConfig Settings(const std::string& identity) {
  return {"qv-lock", "kube-system", identity, 600ms, 400ms, 100ms};
}

WatcherOptions Options(const std::string& identity, std::shared_ptr<clock::Clock> clock) {
  WatcherOptions o{.LeaderElection = Settings(identity)};
  o.Timing.FlagRetryInitial = o.Timing.StartRetryInitial = o.Timing.Queue.holdInitial = 20ms;
  o.Timing.FlagRetryMax = o.Timing.StartRetryMax = o.Timing.Queue.holdMax = 40ms;
  o.Clock = std::move(clock);
  return o;
}

struct Replica {
  explicit Replica(std::shared_ptr<k8s::Client> k8s, std::shared_ptr<coordination::ResourceLocker> locker,
                   const std::string& identity = "host-a", std::shared_ptr<clock::Clock> clock = nullptr)
      : w(testlog::NewLogger({sink}, /*debug=*/true, {}, /*sample=*/false), std::move(k8s), std::move(locker),
          Options(identity, std::move(clock))) {}

  std::vector<json> Records() const {
    std::vector<json> out;
    for (const auto& l : sink->Lines()) out.push_back(json::parse(l));
    return out;
  }
  size_t Count(const std::string& msg) const { return sink->WithMessage(msg).size(); }
  json Record(const std::string& msg) const {
    for (const auto& r : Records()) {
      if (r["msg"] == msg) return r;
    }
    return json::object();
  }

  std::shared_ptr<testlog::MemorySink> sink = std::make_shared<testlog::MemorySink>();
  SecretsWatcher w;
};

class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto now = std::chrono::system_clock::now();
    AddNamespace("default", now - 1h);
    AddNamespace("team-a", now - 1h);
    AddNamespace("team-old", now - 300s);
    k8s::Secret ref;
    ref.metadata.name = kubernetes::kAuthSecretName;
    ref.type = kubernetes::kAuthSecretType;
    ref.data = {{"token_id", "id1"}, {".dockerconfigjson", "{}"}, {"registry_ids", "r1"}};
    k8s_->PutSecret("default", ref);
    k8s_->PutSecret("team-a", ref);
    AddNamespace("team-new", now - 10s);  // no copy yet: the watcher provisions it
  }
  void AddNamespace(const std::string& ns, k8s::Time created) {
    k8s_->AddNamespace(ns, "Active", created);
    k8s::ServiceAccount sa;
    sa.metadata.name = "default";
    if (ns != "team-new") sa.imagePullSecrets = {{"dorvo-auth"}};
    k8s_->PutServiceAccount(ns, sa);
  }

  // Stands in the election, alone, so the watch loop runs at once; the result arrives when the
  // election ends.
  std::future<errors::Error> StartRun(SecretsWatcher& w) {
    auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
    endLeadership_ = cancel;
    return std::async(std::launch::async, [&w, c = c] { return w.StartWatcherWithLeaderElection(c); });
  }

  std::shared_ptr<LeaseClient> k8s_ = std::make_shared<LeaseClient>();
  std::shared_ptr<FlagLocker> locker_ = std::make_shared<FlagLocker>();
  Replica r_{k8s_, locker_};
  ctx::CancelFunc endLeadership_ = [] {};
};

TEST_F(WatchLoopTest, FlagPresentAtLeadershipStartsInformersAndTheyRepair) {
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  auto run = StartRun(r_.w);
  ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(r_.w); }));
  EXPECT_EQ(r_.Count("start watching for new namespaces"), 1u);
  EXPECT_EQ(locker_->checkedAt(), locker_->watchedAfter());  // the watch starts where the check read

  // Every namespace without its copy or reference is provisioned, however old.
  for (const char* ns : {"team-new", "team-old"}) {
    ASSERT_TRUE(eventually([&] { return k8s_->Secret(ns, "dorvo-auth").has_value(); })) << ns;
  }
  ASSERT_TRUE(eventually(
      [&] { return kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("team-new", "default")); }));

  // A user deletes a copy, then edits one: both come back; the echoes change nothing.
  k8s_->RemoveSecret("team-a", "dorvo-auth");
  ASSERT_TRUE(eventually([&] { return k8s_->Secret("team-a", "dorvo-auth").has_value(); }));
  auto edited = *k8s_->Secret("team-a", "dorvo-auth");
  edited.data["token_id"] = "stolen";
  k8s_->PutSecret("team-a", edited);
  ASSERT_TRUE(eventually([&] { return k8s_->Secret("team-a", "dorvo-auth")->data.at("token_id") == "id1"; }));
  const auto version = k8s_->Secret("team-a", "dorvo-auth")->metadata.resourceVersion;
  ASSERT_TRUE(eventually([&] { return k8s_->EventsDelivered() && WatcherAccess::Pending(r_.w) == 0; }));
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->metadata.resourceVersion, version);
  EXPECT_EQ(r_.Count("update secret with values from default namespace"), 1u);

  // New namespaces while watching are provisioned too.
  AddNamespace("team-later", std::chrono::system_clock::now());
  ASSERT_TRUE(eventually([&] { return k8s_->Secret("team-later", "dorvo-auth").has_value(); }));

  endLeadership_();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(WatcherAccess::IsWatching(r_.w));
  EXPECT_EQ(r_.Count("stop watching for new namespaces"), 1u);
}

TEST_F(WatchLoopTest, FlagChangesStartAndStopTheInformers) {
  auto run = StartRun(r_.w);
  // Absent at first: nothing starts and nothing is logged.
  // The watch is set once the loop has taken the state it read.
  ASSERT_TRUE(eventually([&] { return locker_->watchedAfter() >= 0; }));
  EXPECT_FALSE(WatcherAccess::IsWatching(r_.w));
  EXPECT_EQ(r_.Count("stop watching for new namespaces"), 0u);

  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  ASSERT_TRUE(eventually([&] { return k8s_->Secret("team-new", "dorvo-auth").has_value(); }));
  EXPECT_EQ(k8s_->Factories(), 1);

  // Written again by a create while watching: the running informers stay as they are.
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  ASSERT_TRUE(eventually([&] { return r_.Count("informers are already running, keep them") == 1; }));
  EXPECT_EQ(k8s_->Factories(), 1);
  EXPECT_EQ(r_.Count("start watching for new namespaces"), 1u);

  ASSERT_FALSE(locker_->DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  ASSERT_TRUE(eventually([&] { return !WatcherAccess::IsWatching(r_.w); }));
  EXPECT_EQ(r_.Count("stop watching for new namespaces"), 1u);
  // Nothing is repaired while stopped: no informer watches the cluster any more.
  ASSERT_TRUE(eventually([&] { return k8s_->Watches() == 0; }));
  k8s_->RemoveSecret("team-a", "dorvo-auth");
  EXPECT_FALSE(k8s_->Secret("team-a", "dorvo-auth").has_value());

  // A second deletion changes nothing: the loop takes the states in order, so a stop it caused
  // would be logged before the next start.
  ASSERT_FALSE(locker_->DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  ASSERT_TRUE(eventually(
      [&] { return WatcherAccess::IsWatching(r_.w) && r_.Count("start watching for new namespaces") == 2; }));
  EXPECT_EQ(r_.Count("stop watching for new namespaces"), 1u);
  EXPECT_EQ(k8s_->Factories(), 2);
  // The copy removed while stopped is repaired by the new start.
  ASSERT_TRUE(eventually([&] { return k8s_->Secret("team-a", "dorvo-auth").has_value(); }));

  endLeadership_();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

TEST_F(WatchLoopTest, ChangeBetweenCheckAndWatchIsSeen) {
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  locker_->afterCheck = [this] { ASSERT_FALSE(locker_->DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey)); };
  auto run = StartRun(r_.w);
  ASSERT_TRUE(eventually([&] { return r_.Count("stop watching for new namespaces") == 1; }));
  EXPECT_FALSE(WatcherAccess::IsWatching(r_.w));
  endLeadership_();
  EXPECT_FALSE(run.get());
}

TEST_F(WatchLoopTest, FailedCheckOrEndedWatchIsFollowedByANewReadAndWatch) {
  locker_->failCheck = true;
  auto run = StartRun(r_.w);
  ASSERT_TRUE(eventually([&] { return r_.Count("failed to check if key exists") >= 2; }));  // retried
  json r = r_.Record("failed to check if key exists");
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["error"], "failed to get key: boom");
  json retry = r_.Record("flag key watch interrupted, reading the key again");
  EXPECT_EQ(retry["level"], "warn");
  EXPECT_EQ(retry["error"], "failed to get key: boom");
  EXPECT_NE(run.wait_for(50ms), std::future_status::ready);

  // The check works again and the key is there: the leader watches.
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  locker_->failCheck = false;
  ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(r_.w); }));

  // etcd ends the watch (a compaction, a restart): the informers keep running, the key is read and
  // watched again, and a later deletion is still seen.
  // The first watch must be running before it is ended: isWatching can turn true before the watch
  // has started (and a snapshot taken then would be met by that first watch).
  ASSERT_TRUE(eventually([&] { return locker_->watches() == 1; }));
  const int watches = locker_->watches();
  const size_t warnings = r_.Count("flag key watch interrupted, reading the key again");
  locker_->EndWatch();
  ASSERT_TRUE(eventually([&] { return locker_->watches() > watches; }));
  EXPECT_EQ(r_.Count("flag key watch interrupted, reading the key again"), warnings + 1);
  EXPECT_TRUE(WatcherAccess::IsWatching(r_.w));
  EXPECT_EQ(r_.Count("stop watching for new namespaces"), 0u);
  EXPECT_EQ(r_.Count("start watching for new namespaces"), 1u);
  ASSERT_FALSE(locker_->DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  ASSERT_TRUE(eventually([&] { return !WatcherAccess::IsWatching(r_.w); }));
  EXPECT_GE(r_.Count("flag key watch interrupted, reading the key again"), 2u);

  endLeadership_();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

TEST_F(WatchLoopTest, FailedStartStopsInformersAndIsTriedOncePerBackOff) {
  // On a clock the test moves: a new attempt comes only when the start back-off has passed.
  auto clock = std::make_shared<testfakes::FakeClock>();
  Replica r(k8s_, locker_, "host-a", clock);
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  k8s_->fail = [](const std::string& op, const std::string&) {
    return op == "NewInformerFactory" ? boom() : errors::Error();
  };
  auto run = StartRun(r.w);
  // The leader renews on its retry period and the loop waits its back-off: both on the clock.
  ASSERT_TRUE(eventually([&] { return r.Count("failed to run secret watcher") == 1 && clock->Waiting() == 2; }));
  json failed = r.Record("failed to run secret watcher");
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["error"], "failed to start watching: no informer factory");
  EXPECT_FALSE(WatcherAccess::IsWatching(r.w));
  EXPECT_EQ(r.Count("stop watching for new namespaces"), 0u);  // nothing was running
  for (int attempt = 2; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    clock->Advance(40ms);  // the back-off's bound: its wait has passed whatever was drawn
    ASSERT_TRUE(eventually([&] { return r.Count("failed to run secret watcher") == size_t(attempt) && clock->Waiting() == 2; }));
    EXPECT_TRUE(WatcherAccess::IsLeading(r.w));  // still leading, still trying
  }

  k8s_->fail = nullptr;
  clock->Advance(40ms);
  ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(r.w); }));
  EXPECT_EQ(r.Count("failed to run secret watcher"), 3u);
  endLeadership_();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(WatcherAccess::IsWatching(r.w));
}

// Informers whose lists never succeed: their caches never fill.
class NeverSyncingClient : public LeaseClient {
 public:
  template <class T>
  struct Refusing : k8s::ListerWatcher<T> {
    explicit Refusing(std::atomic<int>& lists) : lists(lists) {}
    errors::Result<k8s::ListResult<T>> List(const ctx::Context&) override {
      lists++;
      return boom();
    }
    std::atomic<int>& lists;
    errors::Error Watch(const ctx::Context&, const std::string&, std::chrono::seconds,
                        const std::function<void(k8s::WatchEvent<T>&&)>&) override {
      return boom();
    }
  };
  std::unique_ptr<k8s::InformerFactory> NewInformerFactory(std::chrono::seconds, const k8s::InformerScope&) override {
    k8s::InformerOptions o;
    o.backoffInitial = 10ms;
    o.backoffMax = 50ms;
    return k8s::NewSharedInformerFactory({std::make_shared<Refusing<k8s::Namespace>>(lists),
                                          std::make_shared<Refusing<k8s::Secret>>(lists),
                                          std::make_shared<Refusing<k8s::ServiceAccount>>(lists)},
                                         o);
  }
  std::atomic<int> lists{0};  // lists refused so far, by all three informers
};

TEST(WatchLoopEndTest, LeadershipEndingWhileCachesFillIsNoFailure) {
  auto k8s = std::make_shared<NeverSyncingClient>();
  auto locker = std::make_shared<FlagLocker>();
  ASSERT_FALSE(locker->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  Replica r(k8s, locker);
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  auto run = std::async(std::launch::async, [&r, c = c] { return r.w.StartWatcherWithLeaderElection(c); });
  ASSERT_TRUE(eventually([&] { return r.Count("start watching for new namespaces") == 1; }));
  ASSERT_TRUE(eventually([&] { return k8s->lists >= 6; }));  // each informer listed, failed and retried
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(WatcherAccess::IsWatching(r.w));
}

// ---- election ---------------------------------------------------------------------------------

TEST(ElectionSettingsTest, RefusedSettingsNameTheirKeys) {
  using S = k8s::LeaderElectionConfig;
  struct Case {
    const char* name;
    S s;
    std::string error;  // empty: accepted
  } cases[] = {
      {"valid", {"l", "ns", "h", 4s, 3s, 1s}, ""},
      {"lease not above renew", {"l", "ns", "h", 3s, 3s, 1s},
       "invalid leader election configuration: \"kubernetes.leader_election.lease_duration\" (3) must be greater "
       "than \"kubernetes.leader_election.renew_deadline\" (3)"},
      {"renew within 1.2 x retry", {"l", "ns", "h", 4s, 3s, 3s},
       "invalid leader election configuration: \"kubernetes.leader_election.renew_deadline\" (3) must be greater "
       "than 1.2 x \"kubernetes.leader_election.retry_period\" (3)"},
      {"no retry", {"l", "ns", "h", 4s, 3s, 0s},
       "invalid leader election configuration: \"kubernetes.leader_election.retry_period\" (0) must be greater "
       "than 0"},
      {"names missing", {"", "", "h", 4s, 3s, 1s},
       "invalid leader election configuration: \"kubernetes.leader_election.lock_name\" must not be empty; "
       "\"kubernetes.leader_election.lock_namespace\" must not be empty"},
  };
  // Judged before any request: a valid election with its context already ended stands no term.
  auto [ended, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k8s = std::make_shared<LeaseClient>();
    auto locker = std::make_shared<FlagLocker>();
    WatcherOptions o{.LeaderElection = c.s};
    SecretsWatcher w(log::Logger(), k8s, locker, o);
    EXPECT_EQ(w.StartWatcherWithLeaderElection(ended).message(), c.error);
    EXPECT_EQ(k8s->Holder(), "<none>");
  }
}

TEST(ElectionSettingsTest, ConfigurationWithoutLeaderElectionIsRefusedBeforeAnyCall) {
  auto k8s = std::make_shared<LeaseClient>();
  SecretsWatcher w(log::Logger(), k8s, std::make_shared<FlagLocker>(), WatcherOptions{});
  errors::Error err = w.StartWatcherWithLeaderElection(ctx::Context::Background());
  ASSERT_TRUE(err);
  for (const char* key : {"lock_name", "lock_namespace", "lease_duration", "renew_deadline", "retry_period"}) {
    EXPECT_NE(err.message().find(std::string("\"kubernetes.leader_election.") + key + "\""), std::string::npos) << key;
  }
  EXPECT_EQ(k8s->Holder(), "<none>");
}

class ElectionTest : public WatchLoopTest {
 protected:
  struct Candidate {
    Replica r;
    ctx::Context c;
    ctx::CancelFunc cancel;
    std::future<errors::Error> election;
  };
  std::unique_ptr<Candidate> Stand(const std::string& identity) {
    auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
    auto cand = std::unique_ptr<Candidate>(new Candidate{Replica(k8s_, locker_, identity), c, cancel, {}});
    cand->election =
        std::async(std::launch::async, [w = &cand->r.w, c = c] { return w->StartWatcherWithLeaderElection(c); });
    return cand;
  }
};

TEST_F(ElectionTest, LeaderWatchesAndGivesTheLeaseUpAtShutdown) {
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  auto a = Stand("host-a");
  ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(a->r.w); }));
  EXPECT_EQ(a->r.Record("got the leader lock")["identity"], "host-a");
  EXPECT_EQ(a->r.Record("start leading...")["identity"], "host-a");
  EXPECT_EQ(k8s_->Holder(), "host-a");

  a->cancel();  // shutdown
  ASSERT_EQ(a->election.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(a->election.get());
  EXPECT_EQ(a->r.Record("leader lost")["identity"], "host-a");
  EXPECT_FALSE(WatcherAccess::IsWatching(a->r.w));
  EXPECT_EQ(k8s_->Holder(), "");  // released, not left to run out
}

TEST_F(ElectionTest, SecondReplicaFollowsAndTakesOverAfterRelease) {
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  auto a = Stand("host-a");
  ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(a->r.w); }));
  auto b = Stand("host-b");
  ASSERT_TRUE(eventually([&] { return b->r.Count("elected leader") == 1; }));
  EXPECT_EQ(b->r.Record("elected leader")["identity"], "host-a");
  EXPECT_EQ(b->r.Count("start leading..."), 0u);
  EXPECT_FALSE(WatcherAccess::IsWatching(b->r.w));

  a->cancel();
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(b->r.w); }));
  // Taken at the next attempt, well inside the lease duration it would otherwise wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - released, 600ms);
  EXPECT_EQ(b->r.Record("got the leader lock")["identity"], "host-b");

  b->cancel();
  EXPECT_FALSE(b->election.get());
  EXPECT_EQ(b->r.Count("leader lost"), 1u);
  EXPECT_FALSE(a->election.get());
}

TEST_F(ElectionTest, LostLeadershipStandsAgainAndTermsDoNotOverlap) {
  ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  auto a = Stand("host-a");
  ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(a->r.w); }));
  // Three outages of the API server, each longer than the renew deadline.
  for (size_t round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    k8s_->down = true;
    ASSERT_TRUE(eventually([&] { return a->r.Count("leader lost") == round; }));
    // The term's informers stopped before leadership was given up.
    EXPECT_FALSE(WatcherAccess::IsWatching(a->r.w));
    EXPECT_FALSE(WatcherAccess::IsLeading(a->r.w));
    k8s_->down = false;
    ASSERT_TRUE(eventually([&] { return a->r.Count("start leading...") == round + 1; }));
    ASSERT_TRUE(eventually([&] { return WatcherAccess::IsWatching(a->r.w); }));
  }
  EXPECT_EQ(a->r.Count("stand for leader election again"), 3u);
  EXPECT_NE(a->election.wait_for(10ms), std::future_status::ready);
  // Every start of watching follows a stop of the previous term's informers.
  size_t running = 0;
  for (const auto& rec : a->r.Records()) {
    if (rec["msg"] == "start watching for new namespaces") {
      EXPECT_EQ(running++, 0u);
    }
    if (rec["msg"] == "stop watching for new namespaces") running--;
  }

  a->cancel();
  ASSERT_EQ(a->election.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(a->election.get());
  EXPECT_EQ(a->r.Count("leader lost"), 4u);
  EXPECT_EQ(k8s_->Holder(), "");
}

}  // namespace
}  // namespace qv::watcher
