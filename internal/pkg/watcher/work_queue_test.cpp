// The work queue's rules, on a clock the test moves.
#include "internal/pkg/watcher/work_queue.h"

#include <gtest/gtest.h>

#include <future>

#include "test/fakes/fake_clock.h"

namespace qv::watcher {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class WorkQueueTest : public ::testing::Test {
 protected:
  WorkQueue::Options Opts() {
    WorkQueue::Options o;
    o.maxBatch = 3;
    o.nameRetryInitial = 100ms;
    o.nameRetryMax = 1s;
    o.holdInitial = 200ms;
    o.holdMax = 200ms;
    o.clock = clock_;
    return o;
  }
  std::shared_ptr<testfakes::FakeClock> clock_ = std::make_shared<testfakes::FakeClock>();
};

TEST_F(WorkQueueTest, ANameWaitsOnceAndABatchTakesOnlyWhatIsReady) {
  WorkQueue q(Opts());
  for (const char* n : {"a", "b", "a", "c", "b", "d", "e"}) q.Add(n);
  EXPECT_EQ(q.Len(), 5u);
  EXPECT_EQ(q.TakeReady(), (Names{"a", "b", "c"}));  // first come, at most a batch
  EXPECT_EQ(q.TakeReady(), (Names{"d", "e"}));       // what is there, without waiting for more
  EXPECT_TRUE(q.TakeReady().empty());
  EXPECT_EQ(q.Pending(), 5u);
  for (const char* n : {"a", "b", "c", "d", "e"}) q.Done(n);
  EXPECT_EQ(q.Pending(), 0u);
}

TEST_F(WorkQueueTest, ANameAddedWhileHandledComesBackOnceDone) {
  WorkQueue q(Opts());
  q.Add("a");
  ASSERT_EQ(q.TakeReady(), Names{"a"});
  q.Add("a");
  q.Add("a");
  EXPECT_TRUE(q.TakeReady().empty());  // never handled twice at once
  q.Done("a");
  EXPECT_EQ(q.TakeReady(), Names{"a"});
  q.Done("a");
  EXPECT_TRUE(q.TakeReady().empty());
}

TEST_F(WorkQueueTest, ANameThatFailedBacksOffAloneUpToItsCapAndANewEventEndsTheWait) {
  WorkQueue q(Opts());
  q.Add("a");
  q.Add("b");
  ASSERT_EQ(q.TakeReady(), (Names{"a", "b"}));
  q.Retry("a");
  q.Done("b");
  q.Add("b");
  EXPECT_EQ(q.TakeReady(), Names{"b"});  // the other name is not held back
  q.Done("b");
  clock_->Advance(49ms);  // the first wait is half to all of 100 ms
  EXPECT_TRUE(q.TakeReady().empty());
  clock_->Advance(51ms);
  ASSERT_EQ(q.TakeReady(), Names{"a"});

  // Doubling, never past the cap.
  std::chrono::milliseconds waited{};
  for (int failures = 2; failures <= 8; ++failures) {
    q.Retry("a");
    waited = 0ms;
    while (q.TakeReady().empty()) {
      clock_->Advance(10ms);
      waited += 10ms;
      ASSERT_LE(waited, 1s);
    }
  }
  EXPECT_GE(waited, 500ms);  // at the cap: half to all of it

  // A new event makes a waiting name ready at once.
  q.Retry("a");
  EXPECT_TRUE(q.TakeReady().empty());
  q.Add("a");
  EXPECT_EQ(q.TakeReady(), Names{"a"});
  // Done forgets the failures: the next back-off starts small again.
  q.Done("a");
  q.Add("a");
  ASSERT_EQ(q.TakeReady(), Names{"a"});
  q.Retry("a");
  clock_->Advance(100ms);
  EXPECT_EQ(q.TakeReady(), Names{"a"});
}

TEST_F(WorkQueueTest, AFailureRetriedAtOnceStillCountsTowardsTheNextBackOff) {
  WorkQueue q(Opts());
  q.Add("a");
  ASSERT_EQ(q.TakeReady(), Names{"a"});
  q.Add("a");    // changed while handled,
  q.Retry("a");  // so its failure brings it back at once
  ASSERT_EQ(q.TakeReady(), Names{"a"});
  q.Retry("a");  // the second failure: half to all of 200 ms, not of 100 ms
  clock_->Advance(99ms);
  EXPECT_TRUE(q.TakeReady().empty());
  clock_->Advance(101ms);
  EXPECT_EQ(q.TakeReady(), Names{"a"});
}

TEST_F(WorkQueueTest, AFailedHoldPutsTheBatchInFrontAndHoldsTheWholeQueue) {
  WorkQueue q(Opts());
  for (const char* n : {"a", "b", "c", "d"}) q.Add(n);
  auto batch = q.TakeReady();
  ASSERT_EQ(batch, (Names{"a", "b", "c"}));
  q.HoldAll(batch);
  q.Add("e");
  EXPECT_TRUE(q.TakeReady().empty());  // nothing, not even the names that did not take part
  clock_->Advance(99ms);
  EXPECT_TRUE(q.TakeReady().empty());  // the hold is half to all of 200 ms
  clock_->Advance(101ms);
  EXPECT_EQ(q.TakeReady(), (Names{"a", "b", "c"}));  // in front, in order
  EXPECT_EQ(q.TakeReady(), (Names{"d", "e"}));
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
