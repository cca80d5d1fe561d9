// A mutex scope over the etcd resource locker and a real etcd: a scope whose lock failed releases
// nothing at its end, whoever holds the lock by then.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/coordination/mutex_scope.h"
#include "test/etcd/etcd_test_server.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"

namespace qv::coordination {
namespace {

using namespace std::chrono_literals;

ctx::Context Timeout(std::chrono::milliseconds d = 5s) {
  return ctx::Context::WithTimeout(ctx::Context::Background(), d).first;
}

// One replica's connection: its own client, session and locker.
struct Replica {
  std::shared_ptr<etcd::Session> session;
  std::shared_ptr<EtcdResourceLocker> resourceLocker;
  ~Replica() {
    if (session) (void)session->Close(Timeout(2s));
  }
  std::string OwnKey() const {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(session->LeaseID()));
    return std::string(DistributedMutexPrefix) + "/" + hex;
  }
};

std::unique_ptr<Replica> NewReplica(etcd::testing::EtcdServer& server) {
  auto r = std::make_unique<Replica>();
  auto client = server.NewClient();
  auto s = etcd::Session::New(client, Timeout());
  if (!s.ok()) return nullptr;
  r->session = *s;
  r->resourceLocker = std::make_shared<EtcdResourceLocker>(
      client, 300ms, newEtcdMutex(r->session, DistributedMutexPrefix));
  return r;
}

TEST(MutexScopeEtcdTest, AFailedScopeReleasesNothing) {
  etcd::testing::EtcdServer server;
  auto raw = server.NewClient();
  const std::string prefix = std::string(DistributedMutexPrefix) + "/";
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
  auto sink = std::make_shared<testlog::MemorySink>();
  const auto logger = testlog::NewLogger({sink}, true);
  const auto bg = ctx::Context::Background();

  ASSERT_TRUE(other->resourceLocker->LockDistributedMutex(bg).ok());
  std::promise<void> taken, release;
  std::future<void> holder;
  {
    // Fails: the other replica holds the lock past this call's deadline.
    auto [c, cancel] = ctx::Context::WithTimeout(bg, 300ms);
    MutexScope failed = MutexScope::Wait(*mine->resourceLocker, c, 5s, logger);
    cancel();
    EXPECT_FALSE(failed.held());
    ASSERT_TRUE(other->resourceLocker->UnlockDistributedMutex(bg).ok());

    // Meanwhile another task of this process takes the lock properly.
    holder = std::async(std::launch::async, [&] {
      MutexScope held = MutexScope::Wait(*mine->resourceLocker, bg, 5s, logger);
      ASSERT_TRUE(held.held());
      taken.set_value();
      release.get_future().wait();
    });
    taken.get_future().wait();
    ASSERT_EQ(mutexKeys(), std::vector<std::string>{mine->OwnKey()});
  }  // the failed scope ends: it must leave the holder's locks alone
  EXPECT_EQ(mutexKeys(), std::vector<std::string>{mine->OwnKey()});
  auto third = std::async(std::launch::async, [&] {
    MutexScope next = MutexScope::Wait(*mine->resourceLocker, bg, 5s, logger);
    EXPECT_TRUE(next.held());
  });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);  // the local lock is still held

  release.set_value();
  holder.get();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(mutexKeys().empty());
  EXPECT_TRUE(sink->WithMessage("failed to unlock distributed mutex").empty());
}

}  // namespace
}  // namespace qv::coordination
