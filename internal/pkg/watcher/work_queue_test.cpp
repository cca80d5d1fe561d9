// The work queue's rules, on a clock the test moves.
#include "internal/pkg/watcher/work_queue.h"

#include <gtest/gtest.h>

#include <future>

#include "test/fakes/fake_clock.h"
#include "test/wait/eventually.h"

namespace qv::watcher {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class WorkQueueTest : public ::testing::Test {
 protected:
  // What Take would hand out now, without waiting.
  static Names TakeReady(WorkQueue& q) {
    sync::MutexLock l(q.mu_);
    if (q.shutDown_) return {};
    return q.takeLocked(q.clock_->Now());
  }
  WorkQueue::Options Opts() {
    WorkQueue::Options o;
    o.maxBatch = 3;
    o.waits.nameRetryInitial = 100ms;
    o.nameRetryMax = 1s;
    o.waits.holdInitial = 200ms;
    o.waits.holdMax = 200ms;
    o.waits.dampAfter = 3;
    o.waits.dampWindow = 10s;
    o.waits.dampInitial = 1s;
    o.dampMax = 4s;
    o.dampForget = 4s;
    o.clock = clock_;
    o.onSlowed = [this](size_t n) { slowedSeen_.push_back(n); };
    return o;
  }
  // Takes `name` once it is ready, moving the clock in steps of 100 ms; how long it waited.
  std::chrono::milliseconds WaitReady(WorkQueue& q, const std::string& name) {
    std::chrono::milliseconds waited{};
    while (TakeReady(q) != Names{name}) {
      clock_->Advance(100ms);
      waited += 100ms;
      if (waited > 1min) break;
    }
    return waited;
  }
  std::vector<size_t> slowedSeen_;
  std::shared_ptr<testfakes::FakeClock> clock_ = std::make_shared<testfakes::FakeClock>();
};

namespace {

TEST_F(WorkQueueTest, ANameWaitsOnceAndABatchTakesOnlyWhatIsReady) {
  WorkQueue q(Opts());
  for (const char* n : {"a", "b", "a", "c", "b", "d", "e"}) q.Add(n);
  EXPECT_EQ(q.Len(), 5u);
  EXPECT_EQ(TakeReady(q), (Names{"a", "b", "c"}));  // first come, at most a batch
  EXPECT_EQ(TakeReady(q), (Names{"d", "e"}));       // what is there, without waiting for more
  EXPECT_TRUE(TakeReady(q).empty());
  EXPECT_EQ(q.Pending(), 5u);
  for (const char* n : {"a", "b", "c", "d", "e"}) q.Done(n);
  EXPECT_EQ(q.Pending(), 0u);
}

TEST_F(WorkQueueTest, ANameAddedWhileHandledComesBackOnceDone) {
  WorkQueue q(Opts());
  q.Add("a");
  ASSERT_EQ(TakeReady(q), Names{"a"});
  q.Add("a");
  q.Add("a");
  EXPECT_TRUE(TakeReady(q).empty());  // never handled twice at once
  q.Done("a");
  EXPECT_EQ(TakeReady(q), Names{"a"});
  q.Done("a");
  EXPECT_TRUE(TakeReady(q).empty());
}

TEST_F(WorkQueueTest, ANameThatFailedBacksOffAloneUpToItsCapAndANewEventEndsTheWait) {
  WorkQueue q(Opts());
  q.Add("a");
  q.Add("b");
  ASSERT_EQ(TakeReady(q), (Names{"a", "b"}));
  q.Retry("a");
  q.Done("b");
  q.Add("b");
  EXPECT_EQ(TakeReady(q), Names{"b"});  // the other name is not held back
  q.Done("b");
  clock_->Advance(49ms);  // the first wait is half to all of 100 ms
  EXPECT_TRUE(TakeReady(q).empty());
  clock_->Advance(51ms);
  ASSERT_EQ(TakeReady(q), Names{"a"});

  // Doubling, never past the cap.
  std::chrono::milliseconds waited{};
  for (int failures = 2; failures <= 8; ++failures) {
    q.Retry("a");
    waited = 0ms;
    while (TakeReady(q).empty()) {
      clock_->Advance(10ms);
      waited += 10ms;
      ASSERT_LE(waited, 1s);
    }
  }
  EXPECT_GE(waited, 500ms);  // at the cap: half to all of it

  // A new event makes a waiting name ready at once.
  q.Retry("a");
  EXPECT_TRUE(TakeReady(q).empty());
  q.Add("a");
  EXPECT_EQ(TakeReady(q), Names{"a"});
  // Done forgets the failures: the next back-off starts small again.
  q.Done("a");
  q.Add("a");
  ASSERT_EQ(TakeReady(q), Names{"a"});
  q.Retry("a");
  clock_->Advance(100ms);
  EXPECT_EQ(TakeReady(q), Names{"a"});
}

TEST_F(WorkQueueTest, AFailureRetriedAtOnceStillCountsTowardsTheNextBackOff) {
  WorkQueue q(Opts());
  q.Add("a");
  ASSERT_EQ(TakeReady(q), Names{"a"});
  q.Add("a");    // changed while handled,
  q.Retry("a");  // so its failure brings it back at once
  ASSERT_EQ(TakeReady(q), Names{"a"});
  q.Retry("a");  // the second failure: half to all of 200 ms, not of 100 ms
  clock_->Advance(99ms);
  EXPECT_TRUE(TakeReady(q).empty());
  clock_->Advance(101ms);
  EXPECT_EQ(TakeReady(q), Names{"a"});
}

TEST_F(WorkQueueTest, AFailedHoldPutsTheBatchInFrontAndHoldsTheWholeQueue) {
  WorkQueue q(Opts());
  for (const char* n : {"a", "b", "c", "d"}) q.Add(n);
  auto batch = TakeReady(q);
  ASSERT_EQ(batch, (Names{"a", "b", "c"}));
  q.HoldAll(batch);
  q.Add("e");
  EXPECT_TRUE(TakeReady(q).empty());  // nothing, not even the names that did not take part
  clock_->Advance(99ms);
  EXPECT_TRUE(TakeReady(q).empty());  // the hold is half to all of 200 ms
  clock_->Advance(101ms);
  EXPECT_EQ(TakeReady(q), (Names{"a", "b", "c"}));  // in front, in order
  EXPECT_EQ(TakeReady(q), (Names{"d", "e"}));
}

TEST_F(WorkQueueTest, ANameKeepsWhyItWasQueuedUntilItIsDone) {
  WorkQueue q(Opts());
  q.Add("a", Reason::kCopyDeleted);
  q.Add("a", Reason::kAccountChanged);  // merged
  q.Add("b");                           // a resync
  ASSERT_EQ(TakeReady(q), (Names{"a", "b"}));
  const Reasons aWhy = q.Why("a");
  EXPECT_TRUE(aWhy.Has(Reason::kCopyDeleted) && aWhy.Has(Reason::kAccountChanged));
  EXPECT_FALSE(aWhy.Has(Reason::kResync));
  EXPECT_TRUE(q.Why("b").OnlyResync());

  // A failure or a lost hold brings it back for the same reasons, with those that came meanwhile.
  q.Add("a", Reason::kNewNamespace);
  q.Retry("a");
  q.HoldAll({"b"});
  clock_->Advance(200ms);
  ASSERT_EQ(TakeReady(q), (Names{"b", "a"}));
  EXPECT_TRUE(q.Why("a").Has(Reason::kCopyDeleted) && q.Why("a").Has(Reason::kNewNamespace));
  EXPECT_TRUE(q.Why("b").OnlyResync());

  // Done forgets them; what came while it was handled is all the next turn knows.
  q.Add("a", Reason::kAccountDeleted);
  q.Done("a");
  EXPECT_TRUE(q.Why("a").Empty());
  ASSERT_EQ(TakeReady(q), Names{"a"});
  EXPECT_EQ(q.Why("a"), Reasons(Reason::kAccountDeleted));
  q.Done("a");
  q.Done("b");
  q.Add("a", Reason::kCopyChanged);
  ASSERT_EQ(TakeReady(q), Names{"a"});
  EXPECT_EQ(q.Why("a"), Reasons(Reason::kCopyChanged));
}

TEST_F(WorkQueueTest, ANameRepairedAgainAndAgainIsSlowedAloneUntilItStaysRepaired) {
  WorkQueue q(Opts());
  // Three repairs of the same kind within the window: the third slows it, once.
  std::vector<bool> slowed;
  for (int i = 0; i < 3; ++i) {
    q.Add("fight", Reason::kAccountChanged);
    ASSERT_EQ(WaitReady(q, "fight"), 0ms) << i;  // the first three go at once
    clock_->Advance(50ms);
    slowed.push_back(q.Repaired("fight", "append reference"));
  }
  EXPECT_EQ(slowed, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(q.Slowed(), 1u);
  EXPECT_EQ(slowedSeen_, std::vector<size_t>{1});

  // Each next repair waits, doubling up to the cap, though an event asks for it at once; others
  // are not held back.
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 4; ++i) {
    q.Add("fight", Reason::kAccountChanged);
    const std::string other = "other-" + std::to_string(i);
    q.Add(other, Reason::kCopyDeleted);
    EXPECT_EQ(TakeReady(q), Names{other});
    q.Repaired(other, "create copy");
    waits.push_back(WaitReady(q, "fight"));
    EXPECT_FALSE(q.Repaired("fight", "append reference"));  // told once
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 4s}));

  // An event while it is handled waits too.
  q.Add("fight", Reason::kAccountChanged);
  clock_->Advance(4s);
  ASSERT_EQ(TakeReady(q), Names{"fight"});
  q.Add("fight", Reason::kAccountChanged);
  q.Repaired("fight", "append reference");
  EXPECT_TRUE(TakeReady(q).empty());
  clock_->Advance(3900ms);
  EXPECT_TRUE(TakeReady(q).empty());
  clock_->Advance(100ms);
  ASSERT_EQ(TakeReady(q), Names{"fight"});
  q.Done("fight");  // found repaired: not a repair

  // Quiet for the forget period since the last repair: forgotten, and repaired at once again.
  EXPECT_EQ(q.Slowed(), 1u);
  clock_->Advance(4s);
  EXPECT_TRUE(TakeReady(q).empty());
  EXPECT_EQ(q.Slowed(), 0u);
  EXPECT_EQ(slowedSeen_, (std::vector<size_t>{1, 0}));
  q.Add("fight", Reason::kAccountChanged);
  EXPECT_EQ(TakeReady(q), Names{"fight"});
}

TEST_F(WorkQueueTest, RepairsSpreadOutOrOfDifferentKindsAreNotSlowed) {
  WorkQueue q(Opts());
  auto repair = [&](const std::string& kind) {
    q.Add("a");
    EXPECT_EQ(TakeReady(q), Names{"a"});
    return q.Repaired("a", kind);
  };
  // Two in the window, then the window passes: the count starts over.
  EXPECT_FALSE(repair("create copy"));
  EXPECT_FALSE(repair("create copy"));
  clock_->Advance(10s);
  EXPECT_FALSE(repair("create copy"));
  EXPECT_FALSE(repair("create copy"));
  // Another kind of repair is no fight over the same thing.
  EXPECT_FALSE(repair("append reference"));
  EXPECT_FALSE(repair("create copy"));
  EXPECT_EQ(q.Slowed(), 0u);
  EXPECT_TRUE(slowedSeen_.empty());
}

TEST_F(WorkQueueTest, TakeWaitsOnItsClockUntilTheTrueWakeUp) {
  WorkQueue q(Opts());
  q.Add("a");
  q.Add("b");
  ASSERT_EQ(q.Take(), (Names{"a", "b"}));
  q.Done("b");
  q.Retry("a");  // due within 50-100 ms
  auto taken = std::async(std::launch::async, [&] { return q.Take(); });
  // One wait on the clock, until the back-off's end: moving time short of it hands nothing out.
  ASSERT_TRUE(testwait::Eventually([&] { return clock_->Waiting() == 1; }, 5s));
  clock_->Advance(49ms);
  ASSERT_TRUE(testwait::Eventually([&] { return clock_->Waiting() == 1; }, 5s));
  EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
  clock_->Advance(51ms);
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taken.get(), Names{"a"});
  EXPECT_EQ(clock_->Waiting(), 0u);

  // A hold: nothing until its end, though a name is ready and others are added meanwhile.
  q.HoldAll({"a"});
  taken = std::async(std::launch::async, [&] { return q.Take(); });
  ASSERT_TRUE(testwait::Eventually([&] { return clock_->Waiting() == 1; }, 5s));
  q.Add("c");  // wakes the wait, which goes back to the hold's end
  ASSERT_TRUE(testwait::Eventually([&] { return clock_->Waiting() == 1; }, 5s));
  EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
  clock_->Advance(200ms);
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taken.get(), (Names{"a", "c"}));

  // A change ends a wait on the clock at once: a new event for a name backing off.
  q.Retry("a");
  q.Done("c");
  taken = std::async(std::launch::async, [&] { return q.Take(); });
  ASSERT_TRUE(testwait::Eventually([&] { return clock_->Waiting() == 1; }, 5s));
  q.Add("a");
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taken.get(), Names{"a"});
}

TEST_F(WorkQueueTest, TakeWaitsForAnAddAndEndsAtShutDown) {
  auto opts = Opts();
  opts.clock = clock::Real();
  WorkQueue q(opts);
  auto taken = std::async(std::launch::async, [&] { return q.Take(); });
  EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout);
  q.Add("a");
  EXPECT_EQ(taken.get(), Names{"a"});

  auto ended = std::async(std::launch::async, [&] { return q.Take(); });
  q.ShutDown();
  EXPECT_TRUE(ended.get().empty());
  q.Add("b");
  EXPECT_TRUE(q.Take().empty());
}

}  // namespace
}  // namespace qv::watcher
