// The mutex scope over a scripted lock: what it asks of the lock, when, and what it logs.
#include "internal/pkg/coordination/mutex_scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>

#include "pkg/k8s/types.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"

namespace qv::coordination {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ScriptedLock : public ReplicaLock {
 public:
  errors::Error LockDistributedMutex(const ctx::Context& c) override {
    ++locks;
    lockDeadline = c.Deadline();
    return lockErr;
  }
  errors::Error UnlockDistributedMutex(const ctx::Context& c) override {
    ++unlocks;
    unlockCtxEnded = c.Done();
    return unlockErr;
  }
  errors::Error CheckHold() override { return holdErr; }
  void Settle(const std::string& write, std::chrono::milliseconds wait) override {
    settled.push_back(write);
    settleWait = wait;
    unlocksBeforeSettle = unlocks;
  }
  errors::Error CloseSession(const ctx::Context&) override { return {}; }

  errors::Error lockErr, unlockErr, holdErr;
  std::vector<std::string> settled;
  std::chrono::milliseconds settleWait{0};
  int unlocksBeforeSettle = -1;
  std::optional<ctx::TimePoint> lockDeadline;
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
  std::shared_ptr<testlog::MemorySink> sink_ = std::make_shared<testlog::MemorySink>();
  log::Logger log_ = testlog::NewLogger({sink_}, /*debug=*/true);
  ScriptedLock resourceLocker_;
};

TEST_F(MutexScopeTest, AFailedLockIsReportedAndReleasesNothing) {
  resourceLocker_.lockErr = errors::New("context deadline exceeded");
  {
    auto scope = MutexScope::Wait(resourceLocker_, ctx::Context::Background(), 1s, log_);
    EXPECT_FALSE(scope.held());
    EXPECT_EQ(scope.err().message(), "context deadline exceeded");
  }
  EXPECT_EQ(resourceLocker_.unlocks, 0);
  // The holder logs the failure itself, with its own fields.
  EXPECT_EQ(Messages(), std::vector<std::string>{"lock distributed mutex"});
}

TEST_F(MutexScopeTest, AHeldScopeReleasesOnceEvenAfterItsCallWasCancelled) {
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  {
    auto scope = MutexScope::Wait(resourceLocker_, c, 1s, log_);
    ASSERT_TRUE(scope.held());
    cancel();  // the caller went away while holding: the others must still get in
  }
  EXPECT_EQ(resourceLocker_.locks, 1);
  EXPECT_EQ(resourceLocker_.unlocks, 1);
  EXPECT_FALSE(resourceLocker_.unlockCtxEnded);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"lock distributed mutex", "unlock distributed mutex"}));
}

TEST_F(MutexScopeTest, AFailedUnlockIsLogged) {
  resourceLocker_.unlockErr = errors::New("etcdserver: request timed out");
  { auto scope = MutexScope::Wait(resourceLocker_, ctx::Context::Background(), 1s, log_); }
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto last = json::parse(lines[2]);
  EXPECT_EQ(last["msg"], "failed to unlock distributed mutex");
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["error"], "etcdserver: request timed out");
}

TEST_F(MutexScopeTest, TheBudgetBoundsOnlyAWaitWithoutDeadline) {
  const auto before = std::chrono::steady_clock::now();
  { auto scope = MutexScope::Wait(resourceLocker_, ctx::Context::Background(), 7s, log_); }
  ASSERT_TRUE(resourceLocker_.lockDeadline);
  EXPECT_GE(*resourceLocker_.lockDeadline, before + 7s);
  EXPECT_LE(*resourceLocker_.lockDeadline, std::chrono::steady_clock::now() + 7s);

  // The call's own deadline stands, even when it is later than the budget.
  auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 60s);
  { auto scope = MutexScope::Wait(resourceLocker_, c, 7s, log_); }
  EXPECT_EQ(resourceLocker_.lockDeadline, c.Deadline());
  cancel();
}

// How a write under the hold ends decides whether the hold outlives the scope: only a write that
// may still land (no answer) keeps it, for the settle time, before the unlock.
TEST_F(MutexScopeTest, AWriteWithoutAnAnswerKeepsTheHoldForTheSettleTime) {
  const WriteLimits limits{200ms, 3s};
  struct Case {
    const char* name;
    std::function<errors::Error(const ctx::Context&)> send;
    bool settles;
  } cases[] = {
      {"answered", [](const ctx::Context&) { return errors::Error(); }, false},
      {"a Status answer", [](const ctx::Context&) { return errors::Wrap("failed", k8s::ErrConflict()); }, false},
      {"never left", [](const ctx::Context&) { return errors::New("PUT /x: Could not connect to server"); }, false},
      {"connection broken after sending",
       [](const ctx::Context&) { return errors::Error::WithText("PUT /x: Recv failure", k8s::ErrNoAnswer()); }, true},
      {"its own time limit ran out",
       [](const ctx::Context& w) {
         w.Wait();
         return w.Err();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resourceLocker_.settled.clear();
    resourceLocker_.unlocks = 0;
    {
      auto scope = MutexScope::Wait(resourceLocker_, ctx::Context::Background(), 1s, log_, limits);
      ASSERT_TRUE(scope.held());
      auto err = scope.Write(ctx::Context::Background(), "PUT", "/api/v1/namespaces/a/secrets/dorvo-auth", c.send);
      (void)err;
    }
    EXPECT_EQ(resourceLocker_.unlocks, 1);
    if (c.settles) {
      EXPECT_EQ(resourceLocker_.settled, std::vector<std::string>{"PUT /api/v1/namespaces/a/secrets/dorvo-auth"});
      EXPECT_EQ(resourceLocker_.settleWait, 3s);
      EXPECT_EQ(resourceLocker_.unlocksBeforeSettle, 0);  // settled first, released after
    } else {
      EXPECT_TRUE(resourceLocker_.settled.empty());
    }
  }
  int warns = 0;
  for (const auto& l : sink_->Lines()) {
    auto j = json::parse(l);
    if (j["msg"] != "write outcome unknown, keeping the distributed mutex") continue;
    ++warns;
    EXPECT_EQ(j["level"], "warn");
    EXPECT_EQ(j["method"], "PUT");
    EXPECT_EQ(j["path"], "/api/v1/namespaces/a/secrets/dorvo-auth");
    EXPECT_EQ(j["wait"], "3s");
  }
  EXPECT_EQ(warns, 2);
}

// The caller's end stops new writes but never a write on its way; a hold that may be lost sends nothing.
TEST_F(MutexScopeTest, AWriteRunsOnItsOwnTimeLimitAndOnlyWhileTheCallAndTheHoldLast) {
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  auto scope = MutexScope::Wait(resourceLocker_, c, 1s, log_, WriteLimits{5s, 1s});
  ASSERT_TRUE(scope.held());
  int sent = 0;
  auto err = scope.Write(c, "POST", "/p", [&](const ctx::Context& w) {
    ++sent;
    cancel();  // the caller gives up while the request is on its way
    EXPECT_FALSE(w.Done());
    auto left = w.Remaining();
    EXPECT_TRUE(left && *left > 4s && *left <= 5s);
    return errors::Error();
  });
  EXPECT_TRUE(err.ok());
  // Once the call has ended, nothing more is sent.
  err = scope.Write(c, "POST", "/p", [&](const ctx::Context&) { return ++sent, errors::Error(); });
  EXPECT_TRUE(err.Is(ctx::ErrCanceled()));
  resourceLocker_.holdErr = errors::Wrap("etcd session about to expire", ErrMutexHoldLost());
  err = scope.Write(ctx::Context::Background(), "POST", "/p", [&](const ctx::Context&) { return ++sent, errors::Error(); });
  EXPECT_TRUE(err.Is(ErrMutexHoldLost()));
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace qv::coordination
