// The mutex scope over a scripted store: what it asks of the store, when, and what it logs.
#include "internal/pkg/coordination/mutex_scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>

#include "pkg/log/memory_sink.h"

namespace qv::coordination {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ScriptedStore : public ResourceLocker {
 public:
  errors::Error CreateKey(const ctx::Context&, const std::string&) override { return {}; }
  errors::Error DeleteKey(const ctx::Context&, const std::string&) override { return {}; }
  errors::Result<std::string> GetResourceVersion(const ctx::Context&, const std::string&) override {
    return ErrResourceLockVersionNotFound();
  }
  errors::Result<KeyExistence> IsKeyExists(const ctx::Context&, const std::string&) override {
    return KeyExistence{true, 0};
  }
  errors::Error LockDistributedMutex(const ctx::Context& c) override {
    ++locks;
    lockDeadline = c.Deadline();
    return lockErr;
  }
  errors::Error SetResourceVersion(const ctx::Context&, const std::string&, const std::string&) override { return {}; }
  errors::Error UnlockDistributedMutex(const ctx::Context& c) override {
    ++unlocks;
    unlockCtxEnded = c.Done();
    return unlockErr;
  }
  errors::Error WatchKeyExists(const ctx::Context&, const std::string&, int64_t, const KeyChangeHandler&) override {
    return {};
  }
  errors::Error CheckHold() override { return {}; }
  errors::Error CloseSession(const ctx::Context&) override { return {}; }

  errors::Error lockErr, unlockErr;
  std::optional<ctx::Clock::time_point> lockDeadline;
  bool unlockCtxEnded = false;
  std::atomic<int> locks{0}, unlocks{0};
};

class MutexScopeTest : public ::testing::Test {
 protected:
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(json::parse(l)["msg"]);
    return out;
  }
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger log_ = log::Logger::ForSinks({sink_}, /*debug=*/true);
  ScriptedStore store_;
};

TEST_F(MutexScopeTest, AFailedLockIsReportedAndReleasesNothing) {
  store_.lockErr = errors::New("context deadline exceeded");
  {
    auto scope = MutexScope::Wait(store_, ctx::Context::Background(), 1s, log_);
    EXPECT_FALSE(scope.held());
    EXPECT_EQ(scope.err().message(), "context deadline exceeded");
  }
  EXPECT_EQ(store_.unlocks, 0);
  // The holder logs the failure itself, with its own fields.
  EXPECT_EQ(Messages(), std::vector<std::string>{"lock distributed mutex"});
}

TEST_F(MutexScopeTest, AHeldScopeReleasesOnceEvenAfterItsCallWasCancelled) {
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  {
    auto scope = MutexScope::Wait(store_, c, 1s, log_);
    ASSERT_TRUE(scope.held());
    cancel();  // the caller went away while holding: the others must still get in
  }
  EXPECT_EQ(store_.locks, 1);
  EXPECT_EQ(store_.unlocks, 1);
  EXPECT_FALSE(store_.unlockCtxEnded);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"lock distributed mutex", "unlock distributed mutex"}));
}

TEST_F(MutexScopeTest, AFailedUnlockIsLogged) {
  store_.unlockErr = errors::New("etcdserver: request timed out");
  { auto scope = MutexScope::Wait(store_, ctx::Context::Background(), 1s, log_); }
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto last = json::parse(lines[2]);
  EXPECT_EQ(last["msg"], "failed to unlock distributed mutex");
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["error"], "etcdserver: request timed out");
}

TEST_F(MutexScopeTest, TheBudgetBoundsOnlyAWaitWithoutDeadline) {
  const auto before = ctx::Clock::now();
  { auto scope = MutexScope::Wait(store_, ctx::Context::Background(), 7s, log_); }
  ASSERT_TRUE(store_.lockDeadline);
  EXPECT_GE(*store_.lockDeadline, before + 7s);
  EXPECT_LE(*store_.lockDeadline, ctx::Clock::now() + 7s);

  // The call's own deadline stands, even when it is later than the budget.
  auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 60s);
  { auto scope = MutexScope::Wait(store_, c, 7s, log_); }
  EXPECT_EQ(store_.lockDeadline, c.Deadline());
  cancel();
}

}  // namespace
}  // namespace qv::coordination
