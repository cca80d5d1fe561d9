#include "pkg/sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace qv::sync {
namespace {

using namespace std::chrono_literals;

struct Counter {
  Mutex mu;
  int n QV_GUARDED_BY(mu) = 0;
};

TEST(MutexTest, ExcludesAndRelocks) {
  Counter c;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 20000; ++i) {
        MutexLock l(c.mu);
        ++c.n;
        l.Unlock();  // taken again: the second increment must be as safe as the first
        l.Lock();
        ++c.n;
      }
    });
  }
  threads.clear();
  MutexLock l(c.mu);
  EXPECT_EQ(c.n, 160000);
}

bool Free(Mutex& mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

TEST(MutexTest, UnlockedOnScopeExit) {
  Mutex mu;
  { MutexLock l(mu); }
  EXPECT_TRUE(Free(mu));
  {
    MutexLock l(mu);
    l.Unlock();  // the destructor must not unlock a second time
  }
  EXPECT_TRUE(Free(mu));
}

TEST(MutexTest, ConditionVariableWaits) {
  Counter c;
  std::condition_variable cv;
  {
    MutexLock l(c.mu);
    EXPECT_FALSE(l.WaitFor(cv, 20ms, [&]() QV_REQUIRES(c.mu) { return c.n > 0; }));
    EXPECT_EQ(l.WaitUntil(cv, std::chrono::steady_clock::now() + 1ms), std::cv_status::timeout);
  }
  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    MutexLock l(c.mu);
    c.n = 1;
    cv.notify_all();
  });
  MutexLock l(c.mu);
  l.Wait(cv, [&]() QV_REQUIRES(c.mu) { return c.n == 1; });
  EXPECT_EQ(c.n, 1);
}

TEST(MutexTest, ConditionVariableAnyWaitsOnTheMutex) {
  Counter c;
  std::condition_variable_any cv;
  std::jthread setter([&] {
    MutexLock l(c.mu);
    c.n = 7;
    cv.notify_all();
  });
  c.mu.Lock();
  cv.wait(c.mu, [&]() QV_REQUIRES(c.mu) { return c.n == 7; });
  EXPECT_EQ(c.n, 7);
  c.mu.Unlock();
}

TEST(SharedMutexTest, ReadersShareWritersExclude) {
  SharedMutex mu;
  std::atomic<int> readers{0};
  std::atomic<int> most{0};
  std::atomic<bool> writerInside{false};
  std::atomic<bool> overlap{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ReaderLock l(mu);
        if (writerInside) overlap = true;
        int now = ++readers;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(50us);
        --readers;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      WriterLock l(mu);
      writerInside = true;
      if (readers != 0) overlap = true;
      std::this_thread::yield();
      writerInside = false;
    }
  });
  threads.clear();
  EXPECT_FALSE(overlap) << "a writer ran together with a reader";
  EXPECT_GT(most.load(), 1) << "readers never held the lock together";
}

}  // namespace
}  // namespace qv::sync
