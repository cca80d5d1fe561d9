// The watcher's control surface over a scripted coordination::ResourceLocker.
#include "internal/pkg/watcher/watcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "internal/pkg/coordination/resource_locker.h"
#include "pkg/log/memory_sink.h"

namespace qv::watcher {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FakeLocker : public coordination::ResourceLocker {
 public:
  errors::Error CreateKey(const std::string& key) override {
    calls.push_back("CreateKey " + key);
    return createErr;
  }
  errors::Error DeleteKey(const std::string& key) override {
    calls.push_back("DeleteKey " + key);
    return deleteErr;
  }
  errors::Result<std::string> GetResourceVersion(const std::string& id) override {
    calls.push_back("GetResourceVersion " + id);
    return getResult;
  }
  errors::Result<KeyExistence> IsKeyExistsAtRevision(const std::string&) override { return KeyExistence{true, 0}; }
  errors::Error LockDistributedMutex(const ctx::Context&) override {
    ++locks;
    return lockErr;
  }
  errors::Error CheckHold() override { return {}; }
  errors::Error CloseSession(const ctx::Context&) override { return {}; }
  errors::Error SetResourceVersion(const std::string& id, const std::string& version) override {
    calls.push_back("SetResourceVersion " + id + " " + version);
    return setErr;
  }
  errors::Error UnlockDistributedMutex() override {
    ++unlocks;
    return unlockErr;
  }
  errors::Error WatchKeyExistsAfter(const ctx::Context&, const std::string&, int64_t, channel::Channel<bool>&) override {
    return {};
  }

  std::vector<std::string> calls;
  errors::Error createErr, deleteErr, setErr, lockErr, unlockErr;
  errors::Result<std::string> getResult = std::string();
  std::atomic<int> locks{0}, unlocks{0};
};

class SecretsWatcherTest : public ::testing::Test {
 protected:
  SecretsWatcherTest()
      : sink_(std::make_shared<log::MemorySink>()),
        locker_(std::make_shared<FakeLocker>()),
        w_(log::Logger::ForSinks({sink_}, /*debug=*/true), nullptr, locker_, WatcherOptions{}) {}

  std::vector<json> Records() const {
    std::vector<json> out;
    for (const auto& l : sink_->Lines()) out.push_back(json::parse(l));
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<FakeLocker> locker_;
  SecretsWatcher w_;
};

TEST_F(SecretsWatcherTest, GetResourceVersionToSkip) {
  const auto other = errors::New("failed to get resource version: context deadline exceeded");
  struct Case {
    const char* name;
    errors::Result<std::string> stored;
    std::string version;
    errors::Error err;
    bool logged;
  };
  for (const auto& tc : std::vector<Case>{
           {"no_record", coordination::ErrResourceLockVersionNotFound(), "", {}, false},
           {"no_record_wrapped", errors::Wrap("lookup", coordination::ErrResourceLockVersionNotFound()), "", {}, false},
           {"store_error", other, "", other, false},
           {"recorded", std::string("4711"), "4711", {}, true},
       }) {
    SCOPED_TRACE(tc.name);
    sink_->Clear();
    locker_->getResult = tc.stored;
    auto got = w_.GetResourceVersionToSkip("uid-1");
    if (tc.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().SameAs(tc.err));  // unchanged
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, tc.version);
    }
    auto recs = Records();
    if (tc.logged) {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["level"], "debug");
      EXPECT_EQ(recs[0]["msg"], "got resource version to skip");
      EXPECT_EQ(recs[0]["uid"], "uid-1");
      EXPECT_EQ(recs[0]["resourceVersion"], "4711");
    } else {
      EXPECT_TRUE(recs.empty());
    }
  }
}

TEST_F(SecretsWatcherTest, FailedLockIsReturnedAndItsUnlockReleasesNothing) {
  locker_->lockErr = errors::New("context deadline exceeded");
  auto err = w_.LockMutex(ctx::Context::Background());
  EXPECT_EQ(err.message(), "context deadline exceeded");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);  // the caller logs the failure, with its own fields
  EXPECT_EQ(recs[0]["level"], "debug");
  EXPECT_EQ(recs[0]["msg"], "lock distributed mutex");

  w_.UnlockMutex();
  EXPECT_EQ(locker_->unlocks, 0);
  EXPECT_EQ(sink_->WithMessage("unlock distributed mutex").size(), 1u);
  EXPECT_TRUE(sink_->WithMessage("failed to unlock distributed mutex").empty());
}

TEST_F(SecretsWatcherTest, OnlyTheLockingThreadUnlocks) {
  ASSERT_TRUE(w_.LockMutex(ctx::Context::Background()).ok());
  ASSERT_EQ(locker_->locks, 1);
  // Another task that never got the lock (its LockMutex failed) calls UnlockMutex.
  std::thread([&] { w_.UnlockMutex(); }).join();
  EXPECT_EQ(locker_->unlocks, 0);

  w_.UnlockMutex();
  EXPECT_EQ(locker_->unlocks, 1);
  w_.UnlockMutex();  // a second unlock has nothing left to release
  EXPECT_EQ(locker_->unlocks, 1);
}

TEST_F(SecretsWatcherTest, FailedUnlockIsLogged) {
  ASSERT_TRUE(w_.LockMutex(ctx::Context::Background()).ok());
  locker_->unlockErr = errors::New("etcdserver: request timed out");
  sink_->Clear();
  w_.UnlockMutex();
  EXPECT_EQ(locker_->unlocks, 1);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["msg"], "unlock distributed mutex");
  EXPECT_EQ(recs[1]["msg"], "failed to unlock distributed mutex");
  EXPECT_EQ(recs[1]["error"], "etcdserver: request timed out");
}

TEST_F(SecretsWatcherTest, FlagKeyAndRecordsPassErrorsThroughUnchanged) {
  const auto err = errors::Wrap("failed to set resource version", errors::New("rpc error: code = Unavailable"));
  locker_->setErr = err;
  auto got = w_.SetResourceVersionToSkip("uid-2", "17");
  EXPECT_TRUE(got.SameAs(err));
  // The record is logged before the store is asked, so it is there even when the write fails.
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "set resource version to skip");
  EXPECT_EQ(recs[0]["uid"], "uid-2");
  EXPECT_EQ(recs[0]["resourceVersion"], "17");

  locker_->createErr = errors::New("failed to create key: x");
  locker_->deleteErr = errors::New("failed to delete key: y");
  EXPECT_TRUE(w_.Enable().SameAs(locker_->createErr));
  EXPECT_TRUE(w_.Disable().SameAs(locker_->deleteErr));
  EXPECT_EQ(locker_->calls, (std::vector<std::string>{"SetResourceVersion uid-2 17", "CreateKey secrets-watcher-enabled",
                                                      "DeleteKey secrets-watcher-enabled"}));
  EXPECT_EQ(sink_->WithMessage("enable secrets watcher").size(), 1u);
  EXPECT_EQ(sink_->WithMessage("disable secrets watcher").size(), 1u);
}

TEST(NewAuthSecretsWatcherTest, TakesSkipOlderThanFromTheOptions) {
  auto w = NewAuthSecretsWatcher(log::Logger(), nullptr, std::make_shared<FakeLocker>(),
                                 WatcherOptions{.SkipOlderThan = 90s});
  EXPECT_EQ(w->SkipOlderThan(), 90s);
}

}  // namespace
}  // namespace qv::watcher
