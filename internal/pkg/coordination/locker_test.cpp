// The etcd resource locker's local half over a scripted mutex (faults, the lock's owner, the
// own-key cleaner).
#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "test/wait/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>


namespace qv::coordination {
namespace {

using namespace std::chrono_literals;

// A mutex whose outcomes the test scripts. The locker's own-key cleaner calls Unlock from its
// thread after a failed lock, so the scripts are swapped under a lock.
class ScriptedMutex : public DistributedMutex {
 public:
  errors::Error Lock(const ctx::Context& c) override {
    std::function<errors::Error()> f;
    {
      std::lock_guard<std::mutex> l(mu_);
      lockRemaining = c.Remaining();
      f = lock_;
    }
    ++locks;
    return f ? f() : errors::Error();
  }
  errors::Error Unlock(const ctx::Context&) override {
    std::function<errors::Error()> f;
    {
      std::lock_guard<std::mutex> l(mu_);
      f = unlock_;
    }
    ++unlocks;
    return f ? f() : errors::Error();
  }
  etcd::Compare IsOwner() const override { return etcd::Compare::CreateRevision("k", etcd::Compare::Result::kEqual, 1); }
  void SetLock(std::function<errors::Error()> f) {
    std::lock_guard<std::mutex> l(mu_);
    lock_ = std::move(f);
  }
  void SetUnlock(std::function<errors::Error()> f) {
    std::lock_guard<std::mutex> l(mu_);
    unlock_ = std::move(f);
  }
  std::optional<ctx::Duration> LockRemaining() {
    std::lock_guard<std::mutex> l(mu_);
    return lockRemaining;
  }
  std::atomic<int> locks{0}, unlocks{0};

 private:
  std::mutex mu_;
  std::function<errors::Error()> lock_, unlock_;
  std::optional<ctx::Duration> lockRemaining;
};

TEST(EtcdResourceLockerTest, FaultsInsideTheMutexBecomeErrors) {
  struct Case {
    const char* name;
    std::function<errors::Error()> fault;
    std::string lockText, unlockText;
  };
  for (const auto& tc : std::vector<Case>{
           {"std_exception", [] () -> errors::Error { throw std::runtime_error("boom"); },
            "panic during etcd mutex lock: boom", "panic during etcd mutex unlock: boom"},
           {"other_value", [] () -> errors::Error { throw 42; },
            "panic during etcd mutex lock: unknown exception", "panic during etcd mutex unlock: unknown exception"},
       }) {
    SCOPED_TRACE(tc.name);
    auto m = std::make_shared<ScriptedMutex>();
    EtcdResourceLocker resourceLocker(nullptr, 1s, m);

    m->SetLock(tc.fault);
    auto err = resourceLocker.LockDistributedMutex(ctx::Context::Background());
    EXPECT_EQ(err.message(), tc.lockText);
    EXPECT_TRUE(err.Is(errPanicDuringEtcdMutexLock()));
    // The local lock was given back: another thread gets it at once.
    m->SetLock(nullptr);
    std::async(std::launch::async, [&] {
      EXPECT_TRUE(resourceLocker.LockDistributedMutex(ctx::Context::Background()).ok());
      m->SetUnlock(tc.fault);
      auto uerr = resourceLocker.UnlockDistributedMutex(ctx::Context::Background());
      EXPECT_EQ(uerr.message(), tc.unlockText);
      EXPECT_TRUE(uerr.Is(errPanicDuringEtcdMutexUnlock()));
    }).get();
    // The local lock is free after the failed unlock, too.
    m->SetUnlock(nullptr);
    EXPECT_TRUE(resourceLocker.LockDistributedMutex(ctx::Context::Background()).ok());
    EXPECT_TRUE(resourceLocker.UnlockDistributedMutex(ctx::Context::Background()).ok());
  }
}

TEST(EtcdResourceLockerTest, LocalLockBelongsToTheLockingThread) {
  auto m = std::make_shared<ScriptedMutex>();
  EtcdResourceLocker resourceLocker(nullptr, 1s, m);

  ASSERT_TRUE(resourceLocker.LockDistributedMutex(ctx::Context::Background()).ok());
  EXPECT_EQ(resourceLocker.LockDistributedMutex(ctx::Context::Background()).message(), "distributed mutex is already held by this task");
  std::async(std::launch::async, [&] {
    EXPECT_EQ(resourceLocker.UnlockDistributedMutex(ctx::Context::Background()).message(), "distributed mutex is not held by this task");
  }).get();
  EXPECT_EQ(m->unlocks, 0);

  // A second task without a deadline waits for the local lock without a limit; the etcd wait is
  // still bounded, by a time limit that starts only once it has the local lock.
  auto second = std::async(std::launch::async, [&] {
    auto err = resourceLocker.LockDistributedMutex(ctx::Context::Background());
    auto left = m->LockRemaining();
    EXPECT_TRUE(resourceLocker.UnlockDistributedMutex(ctx::Context::Background()).ok());
    return std::make_pair(err, left);
  });
  EXPECT_EQ(second.wait_for(1500ms), std::future_status::timeout);  // longer than the request timeout
  ASSERT_TRUE(resourceLocker.UnlockDistributedMutex(ctx::Context::Background()).ok());
  auto [err, left] = second.get();
  EXPECT_TRUE(err.ok());
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 500ms);
  EXPECT_EQ(m->locks, 2);
  EXPECT_EQ(m->unlocks, 2);
}

TEST(EtcdResourceLockerTest, FailedLockGivesBackTheLocalLock) {
  auto m = std::make_shared<ScriptedMutex>();
  m->SetLock([] { return ctx::ErrDeadlineExceeded(); });
  EtcdResourceLocker resourceLocker(nullptr, 1s, m);
  auto err = resourceLocker.LockDistributedMutex(ctx::Context::Background());
  EXPECT_TRUE(err.SameAs(ctx::ErrDeadlineExceeded()));  // not wrapped
  // The own-key cleaner deletes the key the failed lock may have left, once, from its thread.
  ASSERT_TRUE(testwait::Eventually([&] { return m->unlocks >= 1; }, 5s));
  ASSERT_EQ(m->unlocks, 1);
  // The failed task's unlock releases nothing.
  EXPECT_EQ(resourceLocker.UnlockDistributedMutex(ctx::Context::Background()).message(), "distributed mutex is not held by this task");
  EXPECT_EQ(m->unlocks, 1);
  m->SetLock(nullptr);
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                auto e = resourceLocker.LockDistributedMutex(ctx::Context::Background());
                EXPECT_TRUE(resourceLocker.UnlockDistributedMutex(ctx::Context::Background()).ok());
                return e;
              }).get().ok());
}

}  // namespace
}  // namespace qv::coordination
