// The watcher's lock calls over the etcd resource locker and a real etcd: a failed lock leaves
// nothing for its unlock to release.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/watcher/watcher.h"
#include "test/etcd/etcd_test_server.h"
#include "pkg/log/memory_sink.h"

namespace qv::watcher {
namespace {

using namespace std::chrono_literals;

ctx::Context Timeout(std::chrono::milliseconds d = 5s) {
  return ctx::Context::WithTimeout(ctx::Context::Background(), d).first;
}

// One replica's connection: its own client, session and locker.
struct Replica {
  std::shared_ptr<etcd::Session> session;
  std::shared_ptr<coordination::EtcdResourceLocker> locker;
  ~Replica() {
    if (session) (void)session->Close(Timeout(2s));
  }
  std::string OwnKey() const {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(session->LeaseID()));
    return std::string(coordination::DistributedMutexPrefix) + "/" + hex;
  }
};

std::unique_ptr<Replica> NewReplica(etcd::testing::EtcdServer& server) {
  auto r = std::make_unique<Replica>();
  auto client = server.NewClient();
  auto s = etcd::Session::New(client, Timeout());
  if (!s.ok()) return nullptr;
  r->session = *s;
  r->locker = std::make_shared<coordination::EtcdResourceLocker>(
      client, 300ms, coordination::newEtcdMutex(r->session, coordination::DistributedMutexPrefix));
  return r;
}

TEST(WatcherEtcdTest, UnlockAfterAFailedLockReleasesNothing) {
  etcd::testing::EtcdServer server;
  auto raw = server.NewClient();
  const std::string prefix = std::string(coordination::DistributedMutexPrefix) + "/";
  auto mutexKeys = [&] {
    std::vector<std::string> keys;
    auto r = raw->Range(Timeout(), etcd::RangeOp{.Key = prefix, .RangeEnd = etcd::PrefixRangeEnd(prefix)});
    if (r.ok()) {
      for (const auto& kv : r->Kvs) keys.push_back(kv.Key);
    }
    return keys;
  };
  auto mine = NewReplica(server);
  auto other = NewReplica(server);
  ASSERT_TRUE(mine && other);
  auto sink = std::make_shared<log::MemorySink>();
  SecretsWatcher w(log::Logger::ForSinks({sink}, true), nullptr, mine->locker, WatcherOptions{});

  ASSERT_TRUE(other->locker->LockDistributedMutex().ok());
  {
    // Fails: the other replica holds the lock past this call's deadline.
    auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 300ms);
    EXPECT_FALSE(w.LockMutex(c).ok());
    cancel();
  }
  ASSERT_TRUE(other->locker->UnlockDistributedMutex().ok());

  // Meanwhile another task of this process takes the lock properly.
  std::promise<void> taken, release;
  auto holder = std::async(std::launch::async, [&] {
    ASSERT_TRUE(w.LockMutex(ctx::Context::Background()).ok());
    taken.set_value();
    release.get_future().wait();
    w.UnlockMutex();
  });
  taken.get_future().wait();
  ASSERT_EQ(mutexKeys(), std::vector<std::string>{mine->OwnKey()});

  w.UnlockMutex();  // the failed task's unlock: must leave the holder's locks alone
  EXPECT_EQ(mutexKeys(), std::vector<std::string>{mine->OwnKey()});
  auto third = std::async(std::launch::async, [&] {
    EXPECT_TRUE(w.LockMutex(ctx::Context::Background()).ok());
    w.UnlockMutex();
  });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);  // the local lock is still held

  release.set_value();
  holder.get();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(mutexKeys().empty());
  EXPECT_TRUE(sink->WithMessage("failed to unlock distributed mutex").empty());
}

}  // namespace
}  // namespace qv::watcher
