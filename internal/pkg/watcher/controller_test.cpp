// The controller over an in-memory cluster and coordination store: the wanted state of a
// namespace, and what the running watcher writes, records and logs to reach it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <set>
#include <thread>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/watcher/wanted.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/k8s/codec.h"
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
using testfakes::FakeK8sClient;
using testfakes::FakeResourceLocker;

// ---- the wanted state ---------------------------------------------------------------------------

TEST(WantedTest, Table) {
  // Two stand-for digests: wherever `copy` equals `source` the copy's data count as current, so a
  // case makes a stale copy by putting `old` in place of `token`.
  const std::string token = "digest-of-token", old = "digest-of-old";
  // Starts from a provisioned namespace and lets `edit` break it, so each row states just its
  // difference. Fields not set here keep the defaults of Observed, and the rows rely on these
  // being an active namespace in scope: with other defaults "copy missing" would want nothing.
  auto observed = [&](auto edit) {
    Observed o;
    o.source = token;
    o.copy = token;
    o.reference = true;
    edit(o);
    return o;
  };
  using R = Repair;
  // `want` is compared as a vector, so the order of the repairs counts too: the copy comes before
  // the reference to it, and the reference of `default` before those of the other accounts.
  struct Case {
    const char* name;
    Observed o;
    std::vector<Repair> want;
  };
  // `reference` has three states: true, false (the account is there without it) and empty (no
  // account to write to). With the copy in place, false wants kAppendReference and empty wants
  // nothing. A waiting deleted account takes the place of the append: with `reference` false the
  // want is kWriteBackAccount alone, and with it empty nothing can be written yet.
  const Case cases[] = {
      {"provisioned", observed([](Observed&) {}), {}},
      {"copy missing", observed([](Observed& o) { o.copy.reset(); }), {R::kCreateCopy}},
      {"copy data differ", observed([&](Observed& o) { o.copy = old; }), {R::kUpdateCopyData}},
      {"reference missing", observed([](Observed& o) { o.reference = false; }), {R::kAppendReference}},
      {"new namespace", observed([](Observed& o) { o.copy.reset(), o.reference = false; }),
       {R::kCreateCopy, R::kAppendReference}},
      {"account absent", observed([](Observed& o) { o.reference.reset(); }), {}},
      {"account absent, copy missing", observed([](Observed& o) { o.reference.reset(), o.copy.reset(); }),
       {R::kCreateCopy}},
      {"deleted account waits for the new one", observed([](Observed& o) { o.deletedAccountWaits = true; }),
       {R::kWriteBackAccount}},
      {"deleted account, new one without reference",
       observed([](Observed& o) { o.deletedAccountWaits = true, o.reference = false; }),
       {R::kWriteBackAccount}},
      {"deleted account, no account yet",
       observed([](Observed& o) { o.deletedAccountWaits = true, o.reference.reset(); }),
       {}},
      {"default namespace: its copy is the source",
       observed([&](Observed& o) { o.isDefaultNamespace = true, o.copy = old; }),
       {}},
      {"default namespace: its account still gets the reference",
       observed([](Observed& o) { o.isDefaultNamespace = true, o.reference = false; }),
       {R::kAppendReference}},
      {"no source", observed([](Observed& o) { o.source.reset(), o.copy.reset(), o.reference = false; }), {}},
      {"terminating", observed([](Observed& o) { o.active = false, o.copy.reset(), o.reference = false; }), {}},
      {"out of scope: left as it is", observed([](Observed& o) { o.inScope = false, o.copy.reset(), o.reference = false; }),
       {}},
      {"other accounts without the reference", observed([](Observed& o) { o.accountsWithout = 2; }),
       {R::kAppendReferences}},
      {"new namespace, accounts in scope",
       observed([](Observed& o) { o.copy.reset(), o.reference = false, o.accountsWithout = 1; }),
       {R::kCreateCopy, R::kAppendReference, R::kAppendReferences}},
      {"`default` out of the account scope", observed([](Observed& o) { o.reference.reset(), o.accountsWithout = 1; }),
       {R::kAppendReferences}},
  };
  for (const Case& c : cases) EXPECT_EQ(Wanted(c.o), c.want) << c.name;
  // Provisioned: in scope and nothing wanting, with a source to be at.
  EXPECT_TRUE(Provisioned(observed([](Observed&) {})));
  // Provisioned() is stricter than an empty Wanted(): out of scope and without a source nothing is
  // wanted either, yet such a namespace must not count as provisioned.
  EXPECT_FALSE(Provisioned(observed([](Observed& o) { o.accountsWithout = 1; })));
  EXPECT_FALSE(Provisioned(observed([](Observed& o) { o.inScope = false; })));
  EXPECT_FALSE(Provisioned(observed([](Observed& o) { o.source.reset(); })));
}

// ---- the running controller -------------------------------------------------------------------

const std::map<std::string, std::string> kData = {
    {".dockerconfigjson", R"({"auths":{"registry.example.org":{"auth":"dG9rOnRvaw=="}}})"},
    {"token_id", "id1"},
};
// Has the same two keys as kData with other values, so a copy holding it is stale by its data
// alone.
const std::map<std::string, std::string> kOther = {{".dockerconfigjson", "{}"}, {"token_id", "old"}};

// Gives the tests one polling step and a 5000 ms default limit; the result says whether `cond`
// came true, so callers must assert it. The mass repair passes a longer limit of its own.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  return testwait::Eventually(cond, limit, 5ms);
}

// The fixture builds a watcher over the fakes but does not start it: a test first arranges the
// cluster, then calls Start(), so it decides what the watcher finds at its beginning and what
// reaches it later as a change.
class ControllerTest : public ::testing::Test {
 protected:
  // Leaves what a repair depends on: a "default" namespace whose copy is the source of the others,
  // and the flag key in the coordination store. Without the key nothing is written, as
  // NothingIsWrittenOnceTheFlagIsGone shows.
  void SetUp() override {
    // Time moves only when a test moves it: the informers' resyncs on one clock, the watcher's
    // back-offs on the other.
    k8s_->informerResync = 100ms;
    // Has to be in place before Start(). Resyncs() advances this clock by 100 ms a time, which is
    // the resync period set here; the two values must be changed together.
    k8s_->informerClock = resyncClock_;
    AddNamespace("default");
    PutCopy("default", kData);
    // An error object is true when it holds an error, so ASSERT_FALSE here and below means that
    // the call succeeded.
    ASSERT_FALSE(locker_->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  }
  void TearDown() override {
    WatcherAccess::StopWatching(w_);
    k8s_->fail = nullptr;
    locker_->fail = nullptr;
  }

  // The account starts with the pull secret "other", which is not the watcher's, so a test can see
  // that a repair adds to the list and does not replace it. With `reference` false the account
  // lacks the auth secret and the namespace wants a repair.
  void AddNamespace(const std::string& ns, bool reference = true) {
    k8s_->AddNamespace(ns);
    k8s::ServiceAccount sa;
    sa.metadata.name = "default";
    sa.imagePullSecrets = {{"other"}};
    if (reference) kubernetes::AppendAuthSecretReference(sa);
    k8s_->PutServiceAccount(ns, sa);
  }
  // Starts from the secret already there, if any, so its remaining metadata stay and the change is
  // an edit of the same object. Data are replaced whole and the type is forced, so a secret of
  // another type has to be put directly.
  void PutCopy(const std::string& ns, const std::map<std::string, std::string>& data) {
    k8s::Secret s;
    if (auto have = k8s_->Secret(ns, kubernetes::kAuthSecretName)) s = *have;
    s.metadata.name = kubernetes::kAuthSecretName;
    s.type = kubernetes::kAuthSecretType;
    s.data = data;
    k8s_->PutSecret(ns, s);
  }
  // Judges by what the cluster holds, not by what the watcher believes: equal data and a reference
  // on the `default` account. Type and labels are not compared. Pass `data` to wait for something
  // other than kData.
  bool Provisioned(const std::string& ns, const std::map<std::string, std::string>& data = kData) {
    auto s = k8s_->Secret(ns, kubernetes::kAuthSecretName);
    auto sa = k8s_->ServiceAccount(ns, "default");
    return s && s->data == data && sa && kubernetes::HasAuthSecretReference(*sa);
  }
  void Start() { ASSERT_FALSE(WatcherAccess::StartWatching(w_, ctx::Context::Background())); }
  // Waits for `cond`, moving the watcher's clock on while the worker waits on it: a back-off
  // (a name's, the queue's hold) ends when time passes, not before.
  bool AfterBackOffs(const std::function<bool()>& cond) {
    // `cond` is tested before time moves, so the clock stops advancing once it holds. One poll
    // advances at most once, by 40 ms, and only while somebody waits on the clock.
    return eventually([&] {
      if (cond()) return true;
      if (clock_->Waiting() > 0) clock_->Advance(kBackOffBound);
      return false;
    });
  }
  // Runs `periods` resync periods, each once the three resync loops wait and everything the last
  // one asked for was handled.
  bool Resyncs(int periods, SecretsWatcher& w) {
    // Both halves are needed: the waiting loops show that the last advance has been taken up, and
    // the zero that the work it caused is finished.
    auto idle = [&] { return resyncClock_->Waiting() == 3 && WatcherAccess::Pending(w) == 0; };
    // For 10 periods this makes 10 advances, each preceded by a wait for idleness; the wait after
    // the loop is for the work of the tenth. Without it a caller could count requests before the
    // last period had made any.
    for (int i = 0; i < periods; ++i) {
      if (!eventually(idle)) return false;
      resyncClock_->Advance(100ms);
    }
    return eventually(idle);
  }
  // Nothing queued, nothing in hand, nothing undelivered, for 200 ms: the fake API server's watches
  // have handed over what they had (no resync or back-off ends meanwhile: time does not move).
  bool Settled(SecretsWatcher& w) {
    // Takes 20 looks, 10 ms apart. A single nonzero look fails the round, and the next poll begins
    // a new window from zero, so the quiet time has to be unbroken. The sleep is real time because
    // the deliveries run on real threads, whatever the fake clocks show.
    return eventually([&] {
      for (int i = 0; i < 20; ++i) {
        if (WatcherAccess::Pending(w) != 0) return false;
        std::this_thread::sleep_for(10ms);
      }
      return true;
    });
  }
  bool Settled() { return Settled(w_); }
  // Keeps the order of the records, which AMassRepairIsMadeInHoldsOfAtMost32 needs to assign each
  // write to the lock before it.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(json::parse(l)["msg"]);
    return out;
  }
  // Counts from the start of the test: the sink is not cleared between steps, so a later check
  // sees the earlier records as well.
  size_t Count(const std::string& msg) { return sink_->WithMessage(msg).size(); }

  std::shared_ptr<testlog::MemorySink> sink_ = std::make_shared<testlog::MemorySink>();
  std::shared_ptr<FakeK8sClient> k8s_ = std::make_shared<FakeK8sClient>();
  std::shared_ptr<FakeResourceLocker> locker_ = std::make_shared<FakeResourceLocker>();
  std::shared_ptr<testfakes::FakeClock> clock_ = std::make_shared<testfakes::FakeClock>();
  // Kept apart from clock_ so that ending a back-off does not also set off a resync, which could
  // repair a namespace by itself and hide a missing retry.
  std::shared_ptr<testfakes::FakeClock> resyncClock_ = std::make_shared<testfakes::FakeClock>();
  static constexpr auto kBackOffBound = 40ms;  // past any back-off drawn below
  // The hold of the queue begins at 20 ms and is capped at kBackOffBound, so one advance by that
  // bound ends it however many failures came before.
  WatcherOptions Options() {
    WatcherOptions o{.ResyncPeriod = 1s};
    o.Timing.Queue.holdInitial = o.Timing.Queue.nameRetryInitial = 20ms;
    o.Timing.Queue.holdMax = kBackOffBound;
    o.Clock = clock_;
    return o;
  }
  // Declared last because members are initialised in the order of declaration: its arguments read
  // sink_, k8s_ and locker_, and Options() reads clock_. Sampling is off since the tests count
  // records exactly and a dropped repeat would make the counts wrong.
  SecretsWatcher w_{testlog::NewLogger({sink_}, /*debug=*/true, {}, /*sample=*/false), k8s_, locker_, Options()};
};

// Covers the start of watching: differences that arose earlier come with no change event, so they
// have to be found by comparing the state, and the comparison itself must cost no request where
// nothing is wrong.
TEST_F(ControllerTest, WhatChangedWhileNobodyWatchedIsRepairedAndAQuietClusterCostsNothing) {
  AddNamespace("fresh", /*reference=*/false);  // neither copy nor reference
  AddNamespace("edited");
  PutCopy("edited", kOther);
  AddNamespace("done");
  PutCopy("done", kData);
  AddNamespace("going", false);
  k8s_->SetNamespacePhase("going", "Terminating");
  // Built by hand and put directly, because PutCopy() would set the type the watcher uses. Its
  // data equal the source, so it counts as up to date and its type must still be "Opaque" at the
  // end.
  k8s::Secret labelled;
  labelled.metadata.name = kubernetes::kAuthSecretName;
  labelled.metadata.labels = {{"team", "x"}};
  labelled.type = "Opaque";
  labelled.data = kData;
  AddNamespace("labelled");
  k8s_->PutSecret("labelled", labelled);  // data equal: labels and type are the namespace's own
  // Empties the list of calls, so that what is looked at below was asked for after this point.
  k8s_->ClearCalls();

  Start();
  ASSERT_TRUE(eventually([&] { return Provisioned("fresh") && Provisioned("edited"); }));
  // The wait above ends as soon as the wanted repairs are visible; this one gives any surplus
  // write time to appear before the writes are counted and the untouched namespaces looked at.
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(k8s_->Secret("going", kubernetes::kAuthSecretName));
  EXPECT_EQ(k8s_->Secret("labelled", kubernetes::kAuthSecretName)->type, "Opaque");
  auto edited = *k8s_->Secret("edited", kubernetes::kAuthSecretName);
  // The store is keyed by the object's uid, not its name, and holds the resourceVersion that the
  // write produced. An object made anew under the same name therefore has no record.
  EXPECT_EQ(locker_->Value(edited.metadata.uid), edited.metadata.resourceVersion);  // its own write is recorded
  auto freshSA = *k8s_->ServiceAccount("fresh", "default");
  EXPECT_EQ(locker_->Value(freshSA.metadata.uid), freshSA.metadata.resourceVersion);
  // The three are the secret created in "fresh", the reference appended there and the data updated
  // in "edited". "done" and "labelled" already match, and "going" is terminating.
  EXPECT_EQ(k8s_->WriteCount(), 3u) << ::testing::PrintToString(k8s_->Calls());
  for (const char* msg : {"create secret", "update secret with values from default namespace",
                          "restore default service account"}) {
    EXPECT_EQ(Count(msg), 1u) << msg;
  }
  EXPECT_EQ(sink_->WithMessage("create secret")[0].find("\"namespace\":\"fresh\"") != std::string::npos, true);

  // Resyncs of a provisioned cluster: no request, no lock. Each period's passes are requested
  // once the three resync loops wait again, and delivered once nothing is pending.
  k8s_->ClearCalls();
  // The lock count is compared as well as the calls, because a pass that took the mutex and then
  // found nothing to do would show only there.
  const int locks = locker_->Locks();
  ASSERT_TRUE(Resyncs(10, w_));
  EXPECT_TRUE(k8s_->Calls().empty()) << ::testing::PrintToString(k8s_->Calls());
  EXPECT_EQ(locker_->Locks(), locks);
}

TEST_F(ControllerTest, ChangesWhileWatchingAreFollowed) {
  AddNamespace("team-a");
  PutCopy("team-a", kData);
  AddNamespace("team-b");
  PutCopy("team-b", kData);
  Start();
  // Lets the first pass end, so that each change below reaches the running watcher as an event and
  // is not found by its initial look at the cluster.
  ASSERT_TRUE(Settled());

  k8s_->RemoveSecret("team-a", kubernetes::kAuthSecretName);
  ASSERT_TRUE(eventually([&] { return Provisioned("team-a"); }));
  PutCopy("team-a", kOther);
  ASSERT_TRUE(eventually([&] { return Provisioned("team-a"); }));
  auto sa = *k8s_->ServiceAccount("team-b", "default");
  // Drops the auth reference and leaves the foreign entry, as an edit by another client might.
  sa.imagePullSecrets = {{"other"}};
  k8s_->PutServiceAccount("team-b", sa);
  ASSERT_TRUE(eventually([&] { return Provisioned("team-b"); }));
  // The foreign entry is still first: the reference is appended behind what the account lists.
  EXPECT_EQ(k8s_->ServiceAccount("team-b", "default")->imagePullSecrets.front().name, "other");
  AddNamespace("late", false);
  ASSERT_TRUE(eventually([&] { return Provisioned("late"); }));

  // A change of the "default" copy is followed by every copy; the copy itself is never written.
  PutCopy("default", kOther);
  // "late" was made after the start and is followed like the two others, so the set of namespaces
  // to update is not fixed when watching begins.
  for (const char* ns : {"team-a", "team-b", "late"}) {
    EXPECT_TRUE(eventually([&] { return Provisioned(ns, kOther); })) << ns;
  }
  EXPECT_EQ(k8s_->Secret("default", kubernetes::kAuthSecretName)->data, kOther);

  // Its deletion is told, and nothing is written while it is gone.
  k8s_->RemoveSecret("default", kubernetes::kAuthSecretName);
  EXPECT_TRUE(eventually([&] { return Count("registry auth secret has been deleted in default namespace, skipping") == 1; }));
  // With the source gone there is nothing to copy from, so this removal must stay unrepaired.
  // Settled() makes the check after it mean something: without the wait it would pass simply
  // because the watcher had not yet got to it.
  k8s_->RemoveSecret("team-a", kubernetes::kAuthSecretName);
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(k8s_->Secret("team-a", kubernetes::kAuthSecretName));
  // Made anew with other data: every namespace follows it.
  PutCopy("default", kData);
  // Covers two repairs at once: "team-a" has no copy and gets one created, while the other two
  // still hold kOther and get theirs updated.
  for (const char* ns : {"team-a", "team-b", "late"}) EXPECT_TRUE(eventually([&] { return Provisioned(ns); })) << ns;
}

TEST_F(ControllerTest, ADeletedAccountGoesOntoTheNextOneOfItsNamespaceOnly) {
  AddNamespace("team-a");
  PutCopy("team-a", kData);
  AddNamespace("team-b");
  PutCopy("team-b", kData);
  for (const char* ns : {"team-a", "team-b"}) {
    auto sa = *k8s_->ServiceAccount(ns, "default");
    // The label marks the old account. A newly made one does not have it, so its presence later
    // shows whether the deleted state was written back.
    sa.metadata.labels = {{"owner", "me"}};
    k8s_->PutServiceAccount(ns, sa);
  }
  Start();
  ASSERT_TRUE(Settled());

  k8s_->RemoveServiceAccount("team-a", "default");
  // The deletion has to be handled before the account is made again, so that the watcher has the
  // deleted state in hand when the bare account arrives.
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(k8s_->ServiceAccount("team-a", "default"));  // nothing to write until it exists again
  k8s::ServiceAccount bare;
  bare.metadata.name = "default";
  bare.imagePullSecrets = {{"mine"}};
  k8s_->PutServiceAccount("team-a", bare);  // as the service-account controller makes it anew
  ASSERT_TRUE(eventually([&] { return Count("default SA has been restored") == 1; }));
  auto restored = *k8s_->ServiceAccount("team-a", "default");
  EXPECT_EQ(restored.metadata.labels.at("owner"), "me");
  std::vector<std::string> names;
  for (const auto& r : restored.imagePullSecrets) names.push_back(r.name);
  // The two lists are merged: the entries of the new account come first ("mine"), then those of
  // the deleted one that it lacks ("other" and the auth secret). Nothing the new account brought
  // is lost.
  EXPECT_EQ(names, (std::vector<std::string>{"mine", "other", "dorvo-auth"}));

  // A namespace deleted and made again under the same name starts clean.
  k8s_->SetNamespacePhase("team-b", "Terminating");
  // Order matters: the watcher must know that the namespace is terminating before its account
  // goes, as the account's deletion is then part of the namespace's end and not something to undo.
  ASSERT_TRUE(Settled());
  k8s_->RemoveServiceAccount("team-b", "default");
  k8s_->RemoveNamespace("team-b");
  ASSERT_TRUE(Settled());
  // Made without the reference, so that Provisioned() can turn true only through a write to this
  // account; the empty labels below then show that the write did not bring back the old one's
  // "owner".
  AddNamespace("team-b", false);
  ASSERT_TRUE(eventually([&] { return Provisioned("team-b"); }));
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(k8s_->ServiceAccount("team-b", "default")->metadata.labels.empty());
}

TEST_F(ControllerTest, NothingIsWrittenWithoutTheLockOrTheFlag) {
  AddNamespace("team-a", false);
  // Atomic because the test changes it while the watcher's threads read it through the hook.
  std::atomic<bool> lockFails{true};
  // The hook is asked before each operation by name; an empty errors::Error() lets the operation
  // go on.
  locker_->fail = [&](const std::string& op) {
    return op == "Lock" && lockFails ? errors::New("etcd unavailable") : errors::Error();
  };
  // On a clock the test moves: after each failure the whole queue waits out one back-off, instead
  // of a lock per name and notification, so one attempt comes per back-off and none before.
  Start();
  ASSERT_TRUE(eventually([&] { return Count("failed to lock distributed mutex") == 1; }));
  // Traced for attempt 2: one failure is on record and the queue waits; the clock moves 40 ms, and
  // the count becomes 2. The loop ends with 4 failures. Checking the old count first is what shows
  // that no attempt ran ahead of its back-off.
  for (size_t attempt = 2; attempt <= 4; attempt++) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(Count("failed to lock distributed mutex"), attempt - 1);  // not before time moves
    ASSERT_TRUE(eventually([&] { return clock_->Waiting() == 1; }));  // the queue waits out its hold
    clock_->Advance(kBackOffBound);
    ASSERT_TRUE(eventually([&] { return Count("failed to lock distributed mutex") == attempt; }));
  }
  EXPECT_EQ(k8s_->WriteCount(), 0u);
  // Cleared while the queue still waits, so the fifth attempt, set off by the advance below, gets
  // the lock. That is why the count stays at 4 in the end.
  lockFails = false;
  ASSERT_TRUE(eventually([&] { return clock_->Waiting() == 1; }));
  clock_->Advance(kBackOffBound);
  ASSERT_TRUE(eventually([&] { return Provisioned("team-a"); }));
  EXPECT_EQ(Count("failed to lock distributed mutex"), 4u);
}

TEST_F(ControllerTest, NothingIsWrittenOnceTheFlagIsGone) {
  // The flag deleted under the mutex: a wanting namespace is dropped, not retried.
  ASSERT_FALSE(locker_->DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  Start();
  AddNamespace("team-b", false);
  // At least one, not exactly one: the namespace and its account are delivered separately, and
  // either may lead to a pass that finds the flag gone.
  ASSERT_TRUE(eventually([&] { return Count("integration deleted meanwhile, nothing to repair") >= 1; }));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(k8s_->WriteCount(), 0u);
}

TEST_F(ControllerTest, AHoldThatMayBeLostStopsBeforeTheNextWrite) {
  AddNamespace("team-a", false);
  std::atomic<bool> lost{true};
  // Lock succeeds here and only the later check of the hold fails, so the watcher believes it has
  // the mutex until it asks again. Writing without asking would show up in WriteCount().
  locker_->fail = [&](const std::string& op) {
    return op == "CheckHold" && lost ? errors::Wrap("session expired", coordination::ErrMutexHoldLost()) : errors::Error();
  };
  Start();
  // Two failures, so that the retry after a back-off is covered too: it must check the hold afresh
  // and again write nothing.
  ASSERT_TRUE(AfterBackOffs([&] { return Count("failed to repair namespaces") >= 2; }));
  EXPECT_EQ(k8s_->WriteCount(), 0u);
  lost = false;
  EXPECT_TRUE(AfterBackOffs([&] { return Provisioned("team-a"); }));
}

TEST_F(ControllerTest, AnAPIFailureRetriesOnlyItsNamespace) {
  AddNamespace("team-a", false);
  AddNamespace("team-b", false);
  std::atomic<int> failures{3};
  k8s_->fail = [&](const std::string& op, const std::string& ns) {
    // The operation and namespace are compared first, so only matching calls use up the counter.
    // fetch_sub returns the value before the subtraction: 3, 2 and 1 fail, and the fourth call
    // sees 0 and goes through.
    return op == "CreateSecret" && ns == "team-a" && failures.fetch_sub(1) > 0 ? errors::New("boom") : errors::Error();
  };
  Start();
  // Waits without moving the clock: "team-b" must be finished while "team-a" is still in its
  // back-off, which a hold of the whole queue would prevent.
  ASSERT_TRUE(eventually([&] { return Provisioned("team-b"); }));
  ASSERT_TRUE(AfterBackOffs([&] { return Provisioned("team-a"); }));
  // Missing when watching began: written up as a deleted copy.
  auto failed = sink_->WithMessage("failed to process secret delete");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_NE(failed[0].find("failed to create registry auth secret: boom"), std::string::npos) << failed[0];
  // Each try of team-a was its own: team-b was written once.
  size_t bWrites = 0;
  // Adds 1 for each equal entry, the comparison being a bool. A retry that took the whole batch
  // again would be seen here as a second create.
  for (const auto& c : k8s_->Calls()) bWrites += c == "CreateSecret team-b/dorvo-auth";
  EXPECT_EQ(bWrites, 1u);
}

// Each case is run the same way: arm one failure, make the change, let the retry succeed, then
// read the records written since. The cases share one cluster and one watcher, so each has to
// leave "team" provisioned for the next.
TEST_F(ControllerTest, EachRepairWritesTheRecordsOfWhatItAnswersAndAFailureTheErrorOfItsKind) {
  AddNamespace("team");
  PutCopy("team", kData);
  std::atomic<int> failures{0};
  // Plain strings, read by the hook on the watcher's threads. They may be changed only after the
  // Settled() that ends the case before.
  std::string failOp, failNs;  // set while nothing runs
  k8s_->fail = [&](const std::string& op, const std::string& ns) {
    return op == failOp && ns == failNs && failures.fetch_sub(1) > 0 ? errors::New("boom") : errors::Error();
  };
  Start();
  ASSERT_TRUE(Settled());

  // What is compared of a record that went through; its level is expected to be info in each case.
  struct Rec {
    std::string msg;
    std::string ns;  // the "namespace" field; empty: none
  };
  // `failOp` names the write that the repair makes first or alone, so the failed try gets nothing
  // done and the second try writes the complete set of records in `want`.
  struct Case {
    const char* what;
    std::string ns;
    std::string failOp;  // fails once
    std::function<void()> act;
    std::vector<Rec> want;  // the records of the repair that went through, in order
    std::string failed, failedName;
  };
  const Case cases[] = {
      // The account is there first, as it is handled: the namespace's own event then starts the repair
      // (two informers deliver in no set order).
      {"new namespace", "fresh", "CreateSecret",
       [&] {
         k8s::ServiceAccount sa;
         sa.metadata.name = "default";
         sa.imagePullSecrets = {{"other"}};
         k8s_->PutServiceAccount("fresh", sa);
         // The account must be known before the namespace appears. Otherwise its own event could
         // start the repair, and the records would be of another kind than the case expects.
         ASSERT_TRUE(Settled());
         k8s_->AddNamespace("fresh");
       },
       {{"create secret", "fresh"}, {"update default service account", "fresh"}},
       "failed to process new namespace", "fresh"},
      {"deleted copy", "team", "CreateSecret", [&] { k8s_->RemoveSecret("team", kubernetes::kAuthSecretName); },
       {{"handle registry auth secret delete", "team"}, {"create secret", "team"},
        {"registry auth secret has been restored", "team"}},
       "failed to process secret delete", "dorvo-auth"},
      {"edited copy", "team", "UpdateSecret", [&] { PutCopy("team", kOther); },
       {{"handle registry auth secret update", "team"}, {"update secret with values from default namespace", "team"},
        {"restore registry auth secret", ""}},
       "failed to process secret update", "dorvo-auth"},
      {"removed reference", "team", "UpdateServiceAccount",
       [&] {
         auto sa = *k8s_->ServiceAccount("team", "default");
         sa.imagePullSecrets = {{"other"}};
         k8s_->PutServiceAccount("team", sa);
       },
       {{"handle default service account update", "team"}, {"restore default service account", "team"}},
       "failed to process service account update", "default"},
      {"deleted account", "team", "UpdateServiceAccount",
       [&] {
         k8s_->RemoveServiceAccount("team", "default");
         // Same need as in the test of deleted accounts: the deletion must be seen as such and not
         // merged with the account made next.
         ASSERT_TRUE(Settled());
         k8s::ServiceAccount bare;
         bare.metadata.name = "default";
         k8s_->PutServiceAccount("team", bare);
       },
       {{"handle default SA delete", "team"}, {"default SA has been restored", "team"}},
       "failed to process SA delete", "default"},
  };
  // The messages that belong to repairs, gathered over all cases, so that a record of the wrong
  // kind is kept and seen while lock and other records are left out. The announcement is in no
  // `want` list and is added by hand.
  std::set<std::string> repairRecords = {"get new namespace event"};
  for (const auto& c : cases) {
    repairRecords.insert(c.failed);
    for (const auto& r : c.want) repairRecords.insert(r.msg);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sink goes on growing through the cases; records from this index on belong to the present
    // one.
    const size_t from = sink_->Lines().size();
    failOp = c.failOp;
    failNs = c.ns;
    // Set last: until then the counter is used up, so the hook lets everything through while the
    // two strings change.
    failures = 1;
    c.act();
    // Not true at the outset, as `act` changes the fake cluster directly and leaves the namespace
    // wanting. The clock has to move because the armed failure puts the namespace into a back-off.
    ASSERT_TRUE(AfterBackOffs([&] { return Provisioned(c.ns); }));
    ASSERT_TRUE(Settled());
    std::vector<json> recs;
    const auto lines = sink_->Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      json rec = json::parse(lines[i]);
      if (repairRecords.count(rec["msg"])) recs.push_back(rec);
    }
    // The failed try: its kind's Error, naming the object, the namespace and the cause.
    std::vector<json> failed;
    for (const auto& r : recs) {
      if (r["msg"] == c.failed) failed.push_back(r);
    }
    // One failure was armed, so one Error is due: more would mean that a failure is reported
    // twice, none that it was swallowed or reported as another kind.
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(failed[0]["name"], c.failedName);
    EXPECT_EQ(failed[0]["namespace"], c.ns);
    EXPECT_NE(failed[0]["error"].get<std::string>().find("boom"), std::string::npos) << failed[0];
    // The try that went through ends with the kind's records.
    ASSERT_GE(recs.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Compares from the end, since the announcement and the failed try come before. With 4
      // records and 2 wanted, i = 0 reads recs[2] and i = 1 reads recs[3].
      const json& got = recs[recs.size() - c.want.size() + i];
      EXPECT_EQ(got["msg"], c.want[i].msg);
      EXPECT_EQ(got["level"], "info") << got;
      // A record without the field reads as an empty string, which matches the empty `ns` of a
      // Rec.
      EXPECT_EQ(got.value("namespace", ""), c.want[i].ns) << got;
    }
  }
  // A new namespace is announced once, though its first try failed.
  auto announced = sink_->WithMessage("get new namespace event");
  // Counted over the whole test: "team" was there at the start and is not announced, and the retry
  // for "fresh" adds no second record.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(json::parse(announced[0])["namespace"], "fresh");
}

TEST_F(ControllerTest, AMassRepairIsMadeInHoldsOfAtMost32) {
  // More than twice 32, so the work needs at least three holds (32 + 32 + 6) and a full one is
  // sure to be seen.
  for (int i = 0; i < 70; ++i) AddNamespace("ns-" + std::to_string(i), false);
  Start();
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 70; ++i) {
      if (!Provisioned("ns-" + std::to_string(i))) return false;
    }
    return true;
  }, 10s));
  // Each lock record resets the count and each create raises it, so `largest` is the most creates
  // made under one hold.
  size_t inHold = 0, largest = 0;
  for (const auto& m : Messages()) {
    if (m == "lock distributed mutex") inHold = 0;
    if (m == "create secret") largest = std::max(largest, ++inHold);
  }
  // Equality checks both sides: no hold goes beyond the limit, and a long queue does fill a hold
  // instead of taking the lock for a few names at a time.
  EXPECT_EQ(largest, 32u);
  // A lower bound only, as the names may arrive in portions and be spread over more holds than the
  // three that 70 need.
  EXPECT_GE(locker_->Locks(), 3);
}


// ---- the scope ------------------------------------------------------------------------------------

class ScopedControllerTest : public ControllerTest {
 protected:
  // sw_ is empty if the test ended before StartScoped() made it. It is stopped here first because
  // the base class knows only w_, which these tests do not start.
  void TearDown() override {
    if (sw_) WatcherAccess::StopWatching(*sw_);
    ControllerTest::TearDown();
  }
  // Builds a second watcher over the same fakes, clocks and log, this time with a scope and
  // metrics. Settings that do not parse are reported by Scope::New, so the result is checked
  // before it is dereferenced.
  void StartScoped(const scope::Settings& settings) {
    auto sc = scope::Scope::New(settings);
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    WatcherOptions o = Options();
    o.Scope = *sc;
    sw_ = std::make_unique<SecretsWatcher>(testlog::NewLogger({sink_}, true, {}, false), k8s_, locker_, o, metrics_);
    ASSERT_FALSE(WatcherAccess::StartWatching(*sw_, ctx::Context::Background()));
  }
  // The overload without an argument looks at w_, which is idle here and would report quiet at
  // once.
  bool SettledScoped() { return Settled(*sw_); }
  // Edits an existing account in place, so its uid stays, but replaces annotations and pull
  // secrets whole. Leaving out `annotations` therefore clears them, including an opt-in.
  void PutAccount(const std::string& ns, const std::string& name, bool reference,
                  std::map<std::string, std::string> annotations = {}) {
    k8s::ServiceAccount sa;
    if (auto have = k8s_->ServiceAccount(ns, name)) sa = *have;
    sa.metadata.name = name;
    sa.metadata.annotations = std::move(annotations);
    sa.imagePullSecrets = {{"other"}};
    if (reference) kubernetes::AppendAuthSecretReference(sa);
    k8s_->PutServiceAccount(ns, sa);
  }
  // False for a missing account too, so a negative check does not prove that the account exists.
  bool Listed(const std::string& ns, const std::string& name) {
    auto sa = k8s_->ServiceAccount(ns, name);
    return sa && kubernetes::HasAuthSecretReference(*sa);
  }
  // Means anything only for a namespace whose account was made without the reference, and only
  // after the watcher has settled.
  bool Untouched(const std::string& ns) {
    return !k8s_->Secret(ns, kubernetes::kAuthSecretName) && !Listed(ns, "default");
  }
  // The qv_registry_adm_namespaces series, as a scrape reads them.
  std::map<std::string, double> Gauges() {
    std::map<std::string, double> out;
    std::istringstream text(metrics_->Render());
    for (std::string line; std::getline(text, line);) {
      // Matched at the start of the line, which passes over comment lines and other series. For
      // example `qv_registry_adm_namespaces{state="wanting"} 1` yields the key "wanting" and the
      // value 1: the text up to the next quote, and the number after the last space.
      const std::string prefix = "qv_registry_adm_namespaces{state=\"";
      if (line.rfind(prefix, 0) != 0) continue;
      const size_t close = line.find('"', prefix.size());
      out[line.substr(prefix.size(), close - prefix.size())] = std::stod(line.substr(line.rfind(' ') + 1));
    }
    return out;
  }
  // Declared before sw_, so the watcher is destroyed first and the fixture's metrics outlast it.
  std::shared_ptr<metrics::Metrics> metrics_ = metrics::Metrics::New({"test", "test"});
  std::unique_ptr<SecretsWatcher> sw_;
};

TEST_F(ScopedControllerTest, NamespacesOutOfScopeAreLeftAloneAndProvisionedWhenTheyEnter) {
  for (const char* ns : {"team-a", "ci-1", "opted-out", "legacy"}) AddNamespace(ns, /*reference=*/false);
  k8s_->SetNamespaceMeta("opted-out", {}, {{scope::kExcludeAnnotation, "true"}});
  k8s_->SetNamespaceMeta("legacy", {{"legacy", "yes"}}, {});
  // Three ways out of the scope are met at once: "ci-1" by the name pattern, "legacy" by the
  // selector, and "opted-out" by its annotation.
  StartScoped({.excludeNamespaces = {"ci-*"}, .namespaceSelector = "!legacy"});
  ASSERT_TRUE(eventually([&] { return Provisioned("team-a") && Provisioned("default"); }));
  ASSERT_TRUE(SettledScoped());
  // Together with "default" and "team-a" in scope this gives the gauges below: 2 in scope and 3
  // out of it. An out-of-scope namespace is not counted as wanting, though it has neither copy nor
  // reference.
  for (const char* ns : {"ci-1", "opted-out", "legacy"}) EXPECT_TRUE(Untouched(ns)) << ns;
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{
                          {"in_scope", 2}, {"provisioned", 2}, {"wanting", 0}, {"out_of_scope", 3}}));

  // Entering the scope (the annotation removed, the label changed) provisions at once.
  k8s_->SetNamespaceMeta("opted-out", {}, {});
  k8s_->SetNamespaceMeta("legacy", {}, {});
  EXPECT_TRUE(eventually([&] { return Provisioned("opted-out") && Provisioned("legacy"); }));
  // Only the two that crossed over are told; "team-a" was in scope from the beginning and has no
  // such record.
  EXPECT_EQ(Count("namespace entered the scope"), 2u);

  // Leaving it keeps what it has, and nothing there is repaired any more.
  k8s_->SetNamespaceMeta("team-a", {}, {{scope::kExcludeAnnotation, "true"}});
  // The change of scope must be known before the copy is removed; until then the watcher would
  // rightly restore it.
  ASSERT_TRUE(eventually([&] { return Count("namespace left the scope") == 1; }));
  k8s_->RemoveSecret("team-a", kubernetes::kAuthSecretName);
  PutAccount("team-a", "default", /*reference=*/false, {});
  AddNamespace("ci-2", false);
  ASSERT_TRUE(SettledScoped());
  EXPECT_TRUE(Untouched("team-a"));
  EXPECT_TRUE(Untouched("ci-2"));
  // In scope are now "default", "opted-out" and "legacy"; out of it are "ci-1", "ci-2" and
  // "team-a".
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{
                          {"in_scope", 3}, {"provisioned", 3}, {"wanting", 0}, {"out_of_scope", 3}}));
}

TEST_F(ScopedControllerTest, GaugesCountWhatWantsARepair) {
  AddNamespace("team-a");
  PutCopy("team-a", kData);
  // Without the lock nothing is repaired: what is made meanwhile stays wanting.
  std::atomic<bool> lockFails{false};
  locker_->fail = [&](const std::string& op) {
    return op == "Lock" && lockFails ? errors::New("etcd down") : errors::Error();
  };
  StartScoped({.excludeNamespaces = {"kube-*"}});
  ASSERT_TRUE(SettledScoped());
  EXPECT_EQ(Gauges()["provisioned"], 2);
  lockFails = true;
  AddNamespace("team-b", false);
  AddNamespace("kube-x", false);
  EXPECT_TRUE(eventually([&] {
    // One reading for the four values, so that they are compared as of the same scrape.
    auto g = Gauges();
    // "default" and "team-a" are provisioned, "team-b" is in scope and wanting, which makes 3 in
    // scope, and "kube-x" falls to the pattern.
    return g["wanting"] == 1 && g["in_scope"] == 3 && g["provisioned"] == 2 && g["out_of_scope"] == 1;
  }));
  lockFails = false;
  // The failed locks have put the queue on hold, so without moving the clock the repair would not
  // come.
  EXPECT_TRUE(AfterBackOffs([&] { return Gauges()["wanting"] == 0 && Gauges()["provisioned"] == 3; }));
  // Without running informers the series read 0.
  WatcherAccess::StopWatching(*sw_);
  // TearDown() stops the same watcher once more, so StopWatching() has to bear a second call.
  EXPECT_EQ(Gauges()["in_scope"], 0);
}

// `kept` and `skipped` together name the four accounts of "team-a". A new row should do the same,
// or an account left out of both goes unchecked.
struct AccountScopeCase {
  const char* name;
  scope::Settings settings;
  std::vector<std::string> kept;     // accounts of "team-a" that get the reference
  std::vector<std::string> skipped;  // accounts that do not
};

// gtest finds this by the type's namespace and uses it in messages; without it the parameter would
// be printed as raw bytes.
void PrintTo(const AccountScopeCase& c, std::ostream* os) { *os << c.name; }

class AccountScopeTest : public ScopedControllerTest, public ::testing::WithParamInterface<AccountScopeCase> {};

TEST_P(AccountScopeTest, AccountsInScopeKeepTheReference) {
  const AccountScopeCase& c = GetParam();
  AddNamespace("team-a", /*reference=*/false);
  PutAccount("team-a", "builder", false);
  // The annotation decides only in the "annotation" row; in the rows with names it must not bring
  // the account in by itself.
  PutAccount("team-a", "deployer", false, {{scope::kPullSecretAnnotation, "true"}});
  PutAccount("team-a", "other", false);
  k8s_->ClearCalls();
  StartScoped(c.settings);
  auto allKept = [&] {
    for (const auto& a : c.kept) {
      if (!Listed("team-a", a)) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(allKept)) << ::testing::PrintToString(k8s_->Calls());
  ASSERT_TRUE(SettledScoped());
  for (const auto& a : c.skipped) EXPECT_FALSE(Listed("team-a", a)) << a;
  // "default" and "team-a". A namespace counts by its accounts in scope: in the "one_name" row
  // "default" has no "builder" and its own account is out of scope, yet nothing is wanting there.
  EXPECT_EQ(Gauges()["provisioned"], 2);
  // Resyncs of a provisioned cluster cost no request, with any account scope.
  k8s_->ClearCalls();
  const int locks = locker_->Locks();
  ASSERT_TRUE(Resyncs(5, *sw_));
  EXPECT_TRUE(k8s_->Calls().empty()) << ::testing::PrintToString(k8s_->Calls());
  EXPECT_EQ(locker_->Locks(), locks);

  // A removed reference, a deleted and re-made account, and a new one are repaired (the same
  // namespace repaired again and again: slowed, on the watcher's clock).
  for (const auto& a : c.kept) {
    // A deleted `default` account goes through the write-back of its old state, a different path
    // from the plain append looked at here.
    if (a == "default") continue;
    // The present annotations are passed on because PutAccount() replaces them; otherwise
    // "deployer" would lose its opt-in and rightly stay without the reference.
    PutAccount("team-a", a, false, k8s_->ServiceAccount("team-a", a)->metadata.annotations);
    EXPECT_TRUE(AfterBackOffs([&] { return Listed("team-a", a); })) << a << " reference removed";
    // Read before the removal, as the account cannot be asked afterwards.
    auto annotations = k8s_->ServiceAccount("team-a", a)->metadata.annotations;
    k8s_->RemoveServiceAccount("team-a", a);
    k8s::ServiceAccount fresh;
    fresh.metadata.name = a;
    fresh.metadata.annotations = annotations;
    k8s_->PutServiceAccount("team-a", fresh);
    EXPECT_TRUE(AfterBackOffs([&] { return Listed("team-a", a); })) << a << " re-made";
  }
  ASSERT_TRUE(SettledScoped());
  // Looked at again because the repairs above went through the same namespace, and one that wrote
  // to all its accounts would be seen here.
  for (const auto& a : c.skipped) EXPECT_FALSE(Listed("team-a", a)) << a;
}

// The last argument turns `name` into part of the test's name, so a name may hold only letters,
// digits and underscores and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountScopeTest,
    ::testing::Values(
        AccountScopeCase{"named", {.serviceAccounts = {"default", "builder"}}, {"default", "builder"}, {"deployer", "other"}},
        AccountScopeCase{"one_name", {.serviceAccounts = {"builder"}}, {"builder"}, {"default", "deployer", "other"}},
        AccountScopeCase{"all", {.serviceAccounts = {"*"}}, {"default", "builder", "deployer", "other"}, {}},
        AccountScopeCase{"annotation", {.accountAnnotation = true}, {"default", "deployer"}, {"builder", "other"}}),
    [](const ::testing::TestParamInfo<AccountScopeCase>& i) { return std::string(i.param.name); });

TEST_F(ScopedControllerTest, AnAccountOptedInAtRunTimeGetsTheReferenceAndTheCacheKeepsLittle) {
  AddNamespace("team-a");
  PutCopy("team-a", kData);
  PutAccount("team-a", "builder", false, {{"note", std::string(4096, 'x')}});
  StartScoped({.accountAnnotation = true});
  ASSERT_TRUE(SettledScoped());
  // Every account is listed (no single name to select), and kept as what the wanted state reads.
  const k8s::InformerScope asked = k8s_->LastInformerScope();
  EXPECT_EQ(asked.serviceAccountName, "");
  EXPECT_EQ(asked.secretName, kubernetes::kAuthSecretName);
  // Asserted, not expected: calling an empty function below would throw.
  ASSERT_TRUE(asked.trimServiceAccount);
  // Made larger than needed in each part that trimming deals with: labels, a foreign annotation,
  // foreign pull secrets and the original text.
  k8s::ServiceAccount fat = *k8s_->ServiceAccount("team-a", "builder");
  fat.metadata.labels = {{"app", "x"}};
  fat.metadata.annotations[scope::kPullSecretAnnotation] = "true";
  fat.imagePullSecrets = {{"mirror"}, {kubernetes::kAuthSecretName}, {"other"}};
  k8s::Codec::SetOriginal(fat.original, std::string(8192, ' ') + "{}");
  // A copy is trimmed, so `fat` stays at hand for comparing what must survive.
  k8s::ServiceAccount kept = fat;
  asked.trimServiceAccount(kept);
  EXPECT_TRUE(kept.metadata.labels.empty());
  EXPECT_EQ(kept.metadata.annotations, (std::map<std::string, std::string>{{scope::kPullSecretAnnotation, "true"}}));
  // Of the three entries only the auth secret is left: whether it is listed is all that is asked
  // of such an account.
  EXPECT_EQ(kept.imagePullSecrets, (std::vector<k8s::LocalObjectReference>{{kubernetes::kAuthSecretName}}));
  EXPECT_TRUE(kept.original.empty());
  // Identity and version must outlast the trimming, since the coordination store records the
  // watcher's own writes as a version under the uid.
  EXPECT_EQ(kept.metadata.uid, fat.metadata.uid);
  EXPECT_EQ(kept.metadata.resourceVersion, fat.metadata.resourceVersion);
  // The `default` account stays whole: its deleted state is written back.
  fat.metadata.name = "default";
  kept = fat;
  asked.trimServiceAccount(kept);
  EXPECT_EQ(kept.imagePullSecrets.size(), 3u);
  EXPECT_FALSE(kept.original.empty());

  EXPECT_FALSE(Listed("team-a", "builder"));
  // The opt-in comes as a change of an existing account, so the watcher has to follow accounts it
  // had no reason to write to before.
  PutAccount("team-a", "builder", false, {{scope::kPullSecretAnnotation, "true"}, {"note", "y"}});
  EXPECT_TRUE(eventually([&] { return Listed("team-a", "builder"); }));
  // A new account in a new namespace, opted in as it is made.
  AddNamespace("team-b", false);
  PutAccount("team-b", "deployer", false, {{scope::kPullSecretAnnotation, "true"}});
  EXPECT_TRUE(eventually([&] { return Provisioned("team-b") && Listed("team-b", "deployer"); }));
  // The cached account lacks this annotation, so a write made from the cache alone would have
  // erased it.
  EXPECT_EQ(k8s_->ServiceAccount("team-a", "builder")->metadata.annotations.at("note"), "y");  // kept as it was
}
}  // namespace
}  // namespace qv::watcher
