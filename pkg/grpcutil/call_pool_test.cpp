#include "pkg/grpcutil/call_pool.h"
#include "test/wait/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <numeric>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qv::grpcutil {
namespace {

// The pool's threads as its tasks see them: which threads ran a task, and how many of those have
// ended (a thread-local's destructor runs as its thread leaves).
class PoolThreads {
 public:
  // Called from a task.
  void Note() {
    thread_local Exit exit;
    exit.seen = this;
    std::lock_guard<std::mutex> l(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  size_t Ran() const {
    std::lock_guard<std::mutex> l(mu_);
    return ids_.size();
  }
  size_t Ended() const { return ended_.load(); }

 private:
  struct Exit {
    PoolThreads* seen = nullptr;
    ~Exit() {
      if (seen != nullptr) ++seen->ended_;
    }
  };
  mutable std::mutex mu_;
  std::set<std::thread::id> ids_;  // guarded by mu_
  std::atomic<size_t> ended_{0};
};

// Tasks get a thread each up to the limit; a flood of calls does not start a thread per call, and
// the tasks past the limit run as threads come free.
TEST(CallPoolTest, ThreadsGrowToTheLimitAndFurtherTasksWait) {
  constexpr size_t kMax = 3;
  PoolThreads threads;  // outlives the pool's threads
  CallPool pool(kMax);
  std::latch release(1), started(kMax);
  for (size_t i = 0; i < kMax; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      threads.Note();
      started.count_down();
      release.wait();
    }));
  }
  started.wait();  // the first three run at once: a thread each
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  constexpr int kQueued = 50;
  std::latch done(kQueued);
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      threads.Note();
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      done.count_down();
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(order.empty()) << "a queued task ran while every thread was busy";
  }
  release.count_down();
  done.wait();
  EXPECT_EQ(threads.Ran(), kMax) << "the queued tasks ran on the threads that were there";
  std::lock_guard<std::mutex> l(mu);
  std::sort(order.begin(), order.end());
  std::vector<int> all(kQueued);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(order, all);  // each queued task ran once
}

TEST(CallPoolTest, IdleThreadsAreReusedAndEndAfterTheTimeout) {
  PoolThreads threads;  // outlives the pool's threads
  CallPool pool(CallPool::kDefaultMaxThreads, std::chrono::milliseconds(50));
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    ASSERT_TRUE(pool.Submit([&] {
      threads.Note();
      done.count_down();
    }));
    done.wait();
  }
  EXPECT_LE(threads.Ran(), 2u);  // one thread serves tasks that come one after another
  testwait::Eventually([&] { return threads.Ended() == threads.Ran(); }, std::chrono::seconds(2));
  EXPECT_EQ(threads.Ended(), threads.Ran());
  std::latch done(1);
  ASSERT_TRUE(pool.Submit([&] { done.count_down(); }));  // reaps the ended threads and starts a new one
  done.wait();
}

TEST(CallPoolTest, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> n{0};
  {
    CallPool pool;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit([&] { ++n; }));
  }
  EXPECT_EQ(n.load(), 50);
}

// With every thread busy, `maxQueued` tasks wait and the next is refused without running; once the
// queue drains there is room again.
TEST(CallPoolTest, TasksPastTheQueueBoundAreRefused) {
  constexpr size_t kThreads = 2, kQueued = 3;
  CallPool pool(kThreads, std::chrono::seconds(60), kQueued);
  std::latch release(1), started(kThreads);
  std::atomic<int> ran{0};
  for (size_t i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      started.count_down();
      release.wait();
      ++ran;
    }));
  }
  started.wait();
  for (size_t i = 0; i < kQueued; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  std::atomic<bool> refusedRan{false};
  EXPECT_FALSE(pool.Submit([&] { refusedRan = true; }));
  release.count_down();
  testwait::Eventually([&] { return ran == int(kThreads + kQueued); }, std::chrono::seconds(5));
  EXPECT_EQ(ran.load(), int(kThreads + kQueued));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  testwait::Eventually([&] { return ran == int(kThreads + kQueued + 1); }, std::chrono::seconds(5));
  EXPECT_FALSE(refusedRan);
}

}  // namespace
}  // namespace qv::grpcutil
