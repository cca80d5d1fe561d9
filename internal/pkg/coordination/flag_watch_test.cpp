// The flag key as the watch loop reads it, on a real etcd: the existence check's revision and a
// watch that starts right after it, so that a change in between is not lost.
#include <gtest/gtest.h>

#include <future>

#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/channel/channel.h"
#include "test/etcd/etcd_test_server.h"

namespace qv::coordination {
namespace {

using namespace std::chrono_literals;

ctx::Context Timeout(std::chrono::milliseconds d = 5s) {
  return ctx::Context::WithTimeout(ctx::Context::Background(), d).first;
}

TEST(FlagWatchTest, ChangesAfterTheCheckedRevisionAreReported) {
  etcd::testing::EtcdServer server;
  auto client = server.NewClient();
  auto session = etcd::Session::New(client, Timeout());
  ASSERT_TRUE(session.ok()) << session.error().message();
  EtcdResourceLocker resourceLocker(client, 5s, newEtcdMutex(*session, DistributedMutexPrefix));

  auto absent = resourceLocker.IsKeyExists(ctx::Context::Background(), SecretsWatcherEnabledKey);
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_FALSE(absent->exists);
  ASSERT_FALSE(resourceLocker.CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  auto present = resourceLocker.IsKeyExists(ctx::Context::Background(), SecretsWatcherEnabledKey);
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present->exists);
  EXPECT_GT(present->revision, absent->revision);

  // Two changes land between the check and the watch: both are reported, in order.
  ASSERT_FALSE(resourceLocker.DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  ASSERT_FALSE(resourceLocker.CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey));
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  channel::Channel<bool> ch;
  auto watch = std::async(std::launch::async, [&, c = c] {
    return resourceLocker.WatchKeyExists(c, SecretsWatcherEnabledKey, present->revision,
                                 [&](bool exists) { return ch.Send(c, exists); });
  });
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(false));
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(true));
  ASSERT_FALSE(resourceLocker.DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey));  // and the watch goes on
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(false));
  cancel();
  ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(watch.get());  // ended by its context: no failure
  (void)(*session)->Close(Timeout(2s));
}

TEST(FlagWatchTest, WatchFromACompactedRevisionEndsWithItsCause) {
  etcd::testing::EtcdServer server;
  auto client = server.NewClient();
  auto session = etcd::Session::New(client, Timeout());
  ASSERT_TRUE(session.ok()) << session.error().message();
  EtcdResourceLocker resourceLocker(client, 5s, newEtcdMutex(*session, DistributedMutexPrefix));

  auto checked = resourceLocker.IsKeyExists(ctx::Context::Background(), SecretsWatcherEnabledKey);
  ASSERT_TRUE(checked.ok());
  ASSERT_FALSE(resourceLocker.CreateKey(ctx::Context::Background(), "other"));
  ASSERT_FALSE(resourceLocker.CreateKey(ctx::Context::Background(), "other"));
  auto head = client->Get(Timeout(), "other", 1);
  ASSERT_TRUE(head.ok());
  {
    etcd::testing::ChildProcess compact(server.Etcdctl({"compact", std::to_string(head->Header.Revision)}),
                                        server.dir + "/compact.out");
    ASSERT_TRUE(compact.WaitForOutput("compacted revision", 10s)) << compact.Output();
  }

  // The caller learns why, so that it reads the key again instead of watching nothing.
  bool reported = false;
  errors::Error err = resourceLocker.WatchKeyExists(Timeout(), SecretsWatcherEnabledKey, checked->revision, [&](bool) {
    reported = true;
    return true;
  });
  EXPECT_FALSE(reported);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("compacted"), std::string::npos) << err.message();
  (void)(*session)->Close(Timeout(2s));
}

}  // namespace
}  // namespace qv::coordination
