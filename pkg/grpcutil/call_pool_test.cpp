#include "pkg/grpcutil/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace qv::grpcutil {
namespace {

TEST(CallPoolTest, BlockedTasksNeverHoldBackNewOnes) {
  CallPool pool;
  constexpr int kBlocked = 8;
  std::latch release(1), started(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    pool.Submit([&] {
      started.count_down();
      release.wait();
    });
  }
  started.wait();  // all eight run at once: a thread each
  std::atomic<bool> ran{false};
  std::latch done(1);
  pool.Submit([&] {
    ran = true;
    done.count_down();
  });
  done.wait();
  EXPECT_TRUE(ran);
  EXPECT_GE(pool.Threads(), static_cast<size_t>(kBlocked + 1));
  release.count_down();
}

TEST(CallPoolTest, IdleThreadsAreReusedAndEndAfterTheTimeout) {
  CallPool pool(std::chrono::milliseconds(50));
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    pool.Submit([&] { done.count_down(); });
    done.wait();
  }
  EXPECT_LE(pool.Threads(), 2u);  // one thread serves tasks that come one after another
  for (int i = 0; i < 200 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.Threads(), 0u);
  std::latch done(1);
  pool.Submit([&] { done.count_down(); });  // reaps the ended threads and starts a new one
  done.wait();
}

TEST(CallPoolTest, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> n{0};
  {
    CallPool pool;
    for (int i = 0; i < 50; ++i) pool.Submit([&] { ++n; });
  }
  EXPECT_EQ(n.load(), 50);
}

}  // namespace
}  // namespace qv::grpcutil
