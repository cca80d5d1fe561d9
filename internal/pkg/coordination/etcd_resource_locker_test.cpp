// The etcd resource locker against a real etcd (TLS with client certificates), etcdctl's lock
// on the same prefix, and the start-up checks.
#include "internal/pkg/coordination/etcd_resource_locker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "test/etcd/etcd_test_server.h"
#include "pkg/channel/channel.h"
#include "pkg/etcd/mutex.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"
#include "test/wait/eventually.h"

namespace qv::coordination {
namespace {

using namespace std::chrono_literals;
using etcd::testing::ChildProcess;
using etcd::testing::EtcdServer;
using etcd::testing::SilentListener;

ctx::Context Timeout(std::chrono::milliseconds d = 5s) {
  return ctx::Context::WithTimeout(ctx::Context::Background(), d).first;
}

// One replica's connection: its own client, session and locker.
struct Replica {
  std::shared_ptr<etcd::Client> client;
  std::shared_ptr<etcd::Session> session;
  std::shared_ptr<EtcdResourceLocker> resourceLocker;
  ~Replica() {
    if (session) (void)session->Close(Timeout(2s));
  }
};

class EtcdLockerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new EtcdServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    raw_ = server_->NewClient();
    auto wiped = raw_->Delete(Timeout(), etcd::DeleteOp{std::string(1, '\0'), std::string(1, '\0')});
    ASSERT_TRUE(wiped.ok()) << wiped.error().message();
  }

  static std::unique_ptr<Replica> NewReplica(std::chrono::milliseconds requestTimeout, int64_t ttl = 60) {
    auto r = std::make_unique<Replica>();
    r->client = server_->NewClient();
    auto s = etcd::Session::New(r->client, Timeout(), etcd::SessionOptions{.TTL = ttl});
    if (!s.ok()) throw std::runtime_error(s.error().message());
    r->session = *s;
    r->resourceLocker = std::make_shared<EtcdResourceLocker>(r->client, requestTimeout,
                                                     newEtcdMutex(r->session, DistributedMutexPrefix));
    return r;
  }

  // The keys under "vantoric/dorvo/", oldest first.
  std::vector<std::string> MutexKeys() {
    auto r = raw_->Range(Timeout(), etcd::RangeOp{.Key = "vantoric/dorvo/",
                                                  .RangeEnd = etcd::PrefixRangeEnd("vantoric/dorvo/"),
                                                  .Order = etcd::SortOrder::kAscend,
                                                  .Target = etcd::SortTarget::kCreate});
    std::vector<std::string> keys;
    for (const auto& kv : r->Kvs) keys.push_back(kv.Key);
    return keys;
  }

  static std::string OwnKey(const Replica& r) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(r.session->LeaseID()));
    return std::string("vantoric/dorvo/") + hex;
  }

  // Polls until `pred` holds (at most five seconds).
  static bool Eventually(const std::function<bool()>& pred) { return testwait::Eventually(pred, 5s, 20ms); }

  static EtcdServer* server_;
  std::shared_ptr<etcd::Client> raw_;
};
EtcdServer* EtcdLockerTest::server_ = nullptr;

TEST_F(EtcdLockerTest, KeyedOperations) {
  auto r = NewReplica(2s);
  auto& l = *r->resourceLocker;

  ASSERT_TRUE(l.CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey).ok());
  auto flag = raw_->Get(Timeout(), SecretsWatcherEnabledKey);
  ASSERT_EQ(flag->Kvs.size(), 1u);
  EXPECT_EQ(flag->Kvs[0].Value, "");
  EXPECT_EQ(flag->Kvs[0].Lease, 0);
  EXPECT_TRUE(l.IsKeyExists(ctx::Context::Background(), SecretsWatcherEnabledKey)->exists);  // an empty value still exists
  ASSERT_TRUE(l.CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey).ok());      // again: written once more
  EXPECT_EQ(raw_->Get(Timeout(), SecretsWatcherEnabledKey)->Kvs.at(0).Version, 2);

  ASSERT_TRUE(l.DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey).ok());
  EXPECT_FALSE(l.IsKeyExists(ctx::Context::Background(), SecretsWatcherEnabledKey)->exists);
  EXPECT_TRUE(l.DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey).ok());  // missing: no error

  const std::string uid = "0b7e3c6a-2f43-4d0e-9a51-6c1f1b8a7e21";
  auto none = l.GetResourceVersion(ctx::Context::Background(), uid);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().SameAs(ErrResourceLockVersionNotFound()));  // itself, not wrapped
  ASSERT_TRUE(l.SetResourceVersion(ctx::Context::Background(), uid, "12345").ok());
  ASSERT_TRUE(l.SetResourceVersion(ctx::Context::Background(), uid, "12399").ok());
  EXPECT_EQ(*l.GetResourceVersion(ctx::Context::Background(), uid), "12399");
  auto rec = raw_->Get(Timeout(), uid);
  EXPECT_EQ(rec->Kvs.at(0).Lease, 0);  // records outlive every session

}

TEST_F(EtcdLockerTest, KeyedOperationErrors) {
  // Refused connections and a server that never answers (the time limit).
  SilentListener silent;
  struct Case {
    const char* name;
    std::string endpoint;
    std::string cause;  // start of the cause's text
  };
  for (const auto& tc : std::vector<Case>{
           {"refused", "127.0.0.1:" + std::to_string(etcd::testing::FreeLoopbackPort()), "rpc error: code = Unavailable"},
           {"silent", silent.endpoint, "context deadline exceeded"},
       }) {
    SCOPED_TRACE(tc.name);
    auto cli = etcd::Client::New(etcd::Config{{tc.endpoint}, 1s, server_->ClientTLS()});
    ASSERT_TRUE(cli.ok());
    EtcdResourceLocker l(*cli, 300ms, nullptr);
    auto starts = [&](const errors::Error& err, const std::string& msg) {
      EXPECT_EQ(err.message().rfind(msg + ": " + tc.cause, 0), 0u) << err.message();
    };
    starts(l.CreateKey(ctx::Context::Background(), "k"), "failed to create key");
    starts(l.DeleteKey(ctx::Context::Background(), "k"), "failed to delete key");
    starts(l.SetResourceVersion(ctx::Context::Background(), "k", "1"), "failed to set resource version");
    auto v = l.GetResourceVersion(ctx::Context::Background(), "k");
    starts(v.error(), "failed to get resource version");
    auto e = l.IsKeyExists(ctx::Context::Background(), "k");
    starts(e.error(), "failed to get key");
    if (std::string(tc.name) == "silent") {
      EXPECT_TRUE(e.error().Is(ctx::ErrDeadlineExceeded()));
      // The caller's cancellation ends a request before the request timeout does.
      auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
      cancel();
      auto gone = l.IsKeyExists(c, "k");
      ASSERT_FALSE(gone.ok());
      EXPECT_TRUE(gone.error().Is(ctx::ErrCanceled())) << gone.error().message();
      EXPECT_TRUE(l.SetResourceVersion(c, "k", "1").Is(ctx::ErrCanceled()));
    }
  }
}

TEST_F(EtcdLockerTest, WatchFromNowReportsPutsAndDeletesInOrder) {
  auto r = NewReplica(2s);
  channel::Channel<bool> ch;
  auto [wc, stop] = ctx::Context::WithCancel(ctx::Context::Background());
  auto watching = std::async(std::launch::async, [&, wc = wc] {
    (void)r->resourceLocker->WatchKeyExists(wc, "flag", 0, [&](bool exists) { return ch.Send(wc, exists); });
  });

  // The watch sees only changes after it is in place: write until the first one arrives.
  std::optional<bool> first;
  for (int i = 0; i < 50 && !first; ++i) {
    ASSERT_TRUE(r->resourceLocker->CreateKey(ctx::Context::Background(), "flag").ok());
    first = ch.Recv(Timeout(100ms));
  }
  ASSERT_EQ(first, std::optional<bool>(true));
  while (ch.Recv(Timeout(100ms))) {
  }  // puts of the loop that were still under way

  ASSERT_TRUE(r->resourceLocker->CreateKey(ctx::Context::Background(), "flag").ok());  // an existing key, written again
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(true));
  ASSERT_TRUE(r->resourceLocker->DeleteKey(ctx::Context::Background(), "flag").ok());
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(false));
  ASSERT_TRUE(r->resourceLocker->DeleteKey(ctx::Context::Background(), "flag").ok());  // missing: nothing to report
  ASSERT_TRUE(r->resourceLocker->CreateKey(ctx::Context::Background(), "other").ok());
  EXPECT_EQ(ch.Recv(Timeout(300ms)), std::nullopt);

  // A put that nobody takes must not keep the watch from ending with its context.
  ASSERT_TRUE(r->resourceLocker->CreateKey(ctx::Context::Background(), "flag").ok());
  std::this_thread::sleep_for(100ms);
  stop();
  ASSERT_EQ(watching.wait_for(5s), std::future_status::ready);
}

TEST_F(EtcdLockerTest, EventsOfOneResponseKeepTheirOrder) {
  auto r = NewReplica(2s);
  auto put = raw_->Put(Timeout(), "flag", "");
  ASSERT_TRUE(raw_->Delete(Timeout(), "flag").ok());
  ASSERT_TRUE(raw_->Put(Timeout(), "flag", "").ok());
  // From a past revision etcd replays all three changes in one response.
  channel::Channel<bool> ch;
  auto [wc, stop] = ctx::Context::WithCancel(ctx::Context::Background());
  auto watching = std::async(std::launch::async, [&, wc = wc] {
    // Ends with the cancel.
    (void)r->resourceLocker->WatchKeyExists(wc, "flag", put->Header.Revision - 1,
                                    [&](bool exists) { return ch.Send(wc, exists); });
  });
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(true));
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(false));
  EXPECT_EQ(ch.Recv(Timeout()), std::optional<bool>(true));
  stop();
  ASSERT_EQ(watching.wait_for(5s), std::future_status::ready);
}

TEST_F(EtcdLockerTest, TwoReplicasExcludeEachOther) {
  auto a = NewReplica(300ms);
  auto b = NewReplica(300ms);
  ASSERT_TRUE(a->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  EXPECT_EQ(MutexKeys(), std::vector<std::string>{OwnKey(*a)});

  // B gives up after its request timeout, with the time-limit error itself, and leaves no key.
  auto err = b->resourceLocker->LockDistributedMutex(ctx::Context::Background());
  EXPECT_TRUE(err.SameAs(ctx::ErrDeadlineExceeded())) << err.message();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_EQ(MutexKeys(), std::vector<std::string>{OwnKey(*a)});
  // B's local lock is free again: another of its tasks can try (and time out) at once.
  auto again = std::async(std::launch::async, [&] { return b->resourceLocker->LockDistributedMutex(ctx::Context::Background()); });
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(again.get().Is(ctx::ErrDeadlineExceeded()));

  // A waiter gets the lock when the holder lets go.
  auto c = NewReplica(5s);
  auto waiting = std::async(std::launch::async, [&] {
    auto e = c->resourceLocker->LockDistributedMutex(ctx::Context::Background());
    std::vector<std::string> keys = MutexKeys();
    if (e.ok()) {
      EXPECT_TRUE(c->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
    }
    return std::make_pair(e, keys);
  });
  ASSERT_TRUE(Eventually([&] { return MutexKeys().size() == 2; }));  // C queued behind A
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(a->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
  auto [cerr, keys] = waiting.get();
  EXPECT_TRUE(cerr.ok()) << cerr.message();
  EXPECT_EQ(keys, std::vector<std::string>{OwnKey(*c)});
  EXPECT_TRUE(MutexKeys().empty());

  ASSERT_TRUE(b->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  ASSERT_TRUE(b->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
}

TEST_F(EtcdLockerTest, TasksOfOneProcessTakeTurns) {
  auto r = NewReplica(1s);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto critical = [&](std::chrono::milliseconds hold) {
    auto err = r->resourceLocker->LockDistributedMutex(ctx::Context::Background());
    if (err) return err;
    if (++inside > 1) overlap = true;
    std::this_thread::sleep_for(hold);
    --inside;
    return r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background());
  };
  // The first holds longer than the request timeout; the second, waiting for the local lock
  // meanwhile, still gets the etcd lock: its time limit starts when the local lock is its own.
  auto first = std::async(std::launch::async, critical, 1500ms);
  std::this_thread::sleep_for(100ms);
  auto second = std::async(std::launch::async, critical, 10ms);
  EXPECT_TRUE(first.get().ok());
  auto err = second.get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(MutexKeys().empty());
}

TEST_F(EtcdLockerTest, LostLease) {
  auto a = NewReplica(5s);
  auto b = NewReplica(5s);
  ASSERT_TRUE(a->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  // B waits; its lease ends while it waits; once A lets go, B finds its own key gone.
  auto waiting = std::async(std::launch::async, [&] { return b->resourceLocker->LockDistributedMutex(ctx::Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return MutexKeys().size() == 2; }));
  ASSERT_TRUE(raw_->Revoke(Timeout(), b->session->LeaseID()).ok());
  ASSERT_TRUE(a->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
  auto err = waiting.get();
  EXPECT_TRUE(err.SameAs(etcd::ErrSessionExpired()));
  EXPECT_EQ(err.message(), "mutex: session is expired");

  // Without session renewal (this locker is built on a bare session), every later attempt fails
  // at the put and leaves the local lock free.
  for (int i = 0; i < 2; ++i) {
    auto lost = b->resourceLocker->LockDistributedMutex(ctx::Context::Background());
    EXPECT_EQ(lost.message(), "etcdserver: requested lease not found");
  }
  EXPECT_TRUE(MutexKeys().empty());
}

// A holder whose key went (its lease ran out while it was frozen, or was revoked) and whose lock
// another replica now holds writes neither the flag nor a record, however late its request lands.
TEST_F(EtcdLockerTest, WritesOfAHolderThatLostItsKeyAreRefusedAndLandNowhere) {
  auto a = NewReplica(5s);
  auto b = NewReplica(5s);
  ASSERT_TRUE(a->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  ASSERT_TRUE(a->resourceLocker->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey).ok());  // fenced, and held
  ASSERT_TRUE(raw_->Revoke(Timeout(), a->session->LeaseID()).ok());
  ASSERT_TRUE(b->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  ASSERT_TRUE(b->resourceLocker->DeleteKey(ctx::Context::Background(), SecretsWatcherEnabledKey).ok());

  const std::string uid = "5d0c1e7a-0000-4000-8000-000000000001";
  struct Case {
    const char* name;
    std::function<errors::Error()> write;
  } cases[] = {
      {"flag created", [&] { return a->resourceLocker->CreateKey(ctx::Context::Background(), SecretsWatcherEnabledKey); }},
      {"record set", [&] { return a->resourceLocker->SetResourceVersion(ctx::Context::Background(), uid, "7"); }},
  };
  for (const auto& c : cases) {
    auto err = c.write();
    EXPECT_TRUE(err.Is(ErrMutexHoldLost())) << c.name << ": " << err.message();
  }
  EXPECT_TRUE(raw_->Get(Timeout(), SecretsWatcherEnabledKey)->Kvs.empty());
  EXPECT_TRUE(raw_->Get(Timeout(), uid)->Kvs.empty());
  // The new holder's own writes, and a write from outside any hold, still go through.
  ASSERT_TRUE(b->resourceLocker->SetResourceVersion(ctx::Context::Background(), uid, "8").ok());
  ASSERT_TRUE(b->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
  ASSERT_TRUE(b->resourceLocker->DeleteKey(ctx::Context::Background(), uid).ok());
  EXPECT_TRUE(raw_->Get(Timeout(), uid)->Kvs.empty());
  (void)a->resourceLocker->UnlockDistributedMutex(ctx::Context::Background());
}

TEST_F(EtcdLockerTest, OwnKeyLeftByAFailedUnlockIsDeletedInTheBackground) {
  auto a = NewReplica(1s);
  auto b = NewReplica(1s);
  ASSERT_TRUE(a->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  // etcd is away when A unlocks: the delete fails and A's key outlives the unlock, kept by A's
  // live lease. A may never lock again (a replica that no longer leads), so nothing else would
  // ever delete it, and every other replica would wait behind it for good.
  server_->Stop();
  EXPECT_FALSE(a->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
  server_->Restart();
  ASSERT_TRUE(Eventually([&] { return MutexKeys().empty(); })) << MutexKeys().size();
  ASSERT_TRUE(b->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  EXPECT_EQ(MutexKeys(), std::vector<std::string>{OwnKey(*b)});
  ASSERT_TRUE(b->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
}

TEST_F(EtcdLockerTest, EtcdctlLockKeepsTheLockerOut) {
  auto r = NewReplica(500ms);
  ChildProcess ctl(server_->Etcdctl({"lock", DistributedMutexPrefix}), server_->dir + "/etcdctl-hold.out");
  ASSERT_TRUE(ctl.WaitForOutput("vantoric/dorvo/", 10s)) << ctl.Output();
  auto held = MutexKeys();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(ctl.Output().find(held[0]), std::string::npos);  // etcdctl's key, same layout

  auto err = r->resourceLocker->LockDistributedMutex(ctx::Context::Background());
  EXPECT_TRUE(err.Is(ctx::ErrDeadlineExceeded())) << err.message();
  EXPECT_EQ(MutexKeys(), held);

  ctl.Stop(SIGINT);  // etcdctl releases on interrupt
  ASSERT_TRUE(Eventually([&] { return MutexKeys().empty(); }));
  auto ok = r->resourceLocker->LockDistributedMutex(ctx::Context::Background());
  ASSERT_TRUE(ok.ok()) << ok.message();
  ASSERT_TRUE(r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
}

TEST_F(EtcdLockerTest, LockerKeepsEtcdctlLockOut) {
  auto r = NewReplica(2s);
  ASSERT_TRUE(r->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  ChildProcess ctl(server_->Etcdctl({"lock", DistributedMutexPrefix}), server_->dir + "/etcdctl-wait.out");
  ASSERT_TRUE(Eventually([&] { return MutexKeys().size() == 2; }));  // etcdctl queued behind us
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ctl.Output().find("vantoric/dorvo/"), std::string::npos) << ctl.Output();

  ASSERT_TRUE(r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
  EXPECT_TRUE(ctl.WaitForOutput("vantoric/dorvo/", 10s)) << ctl.Output();
  ctl.Stop(SIGINT);
}

// ---- start-up ---------------------------------------------------------------------------------

class EtcdStartupTest : public EtcdLockerTest {
 protected:
  void Configure(std::vector<std::string> endpoints, int64_t dialSec = 2, int64_t requestSec = 2) {
    settings_.Endpoints = std::move(endpoints);
    settings_.DialTimeout = std::chrono::seconds(dialSec);
    settings_.RequestTimeout = std::chrono::seconds(requestSec);
  }
  // The configured settings with the server's files.
  EtcdResourceLockerOptions Files() const { return WithFiles({server_->caFile, server_->certFile, server_->keyFile}); }
  EtcdResourceLockerOptions WithFiles(EtcdTLSFiles files) const {
    auto o = settings_;
    o.Files = std::move(files);
    return o;
  }
  EtcdResourceLockerOptions settings_;
};

TEST_F(EtcdStartupTest, BuildsAWorkingLocker) {
  Configure({server_->endpoint});
  auto l = NewEtcdResourceLocker(Files());
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_TRUE((*l)->LockDistributedMutex(ctx::Context::Background()).ok());
  auto keys = MutexKeys();
  ASSERT_EQ(keys.size(), 1u);
  auto kv = raw_->Get(Timeout(), keys[0])->Kvs.at(0);
  EXPECT_EQ(kv.Value, "");
  EXPECT_NE(kv.Lease, 0);
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(kv.Lease));
  EXPECT_EQ(keys[0], std::string("vantoric/dorvo/") + hex);
  ASSERT_TRUE((*l)->UnlockDistributedMutex(ctx::Context::Background()).ok());
  EXPECT_TRUE(MutexKeys().empty());
}

TEST_F(EtcdStartupTest, LostSessionIsMadeAgainBeforeTheNextLock) {
  Configure({server_->endpoint});
  auto sink = std::make_shared<testlog::MemorySink>();
  std::atomic<int> recreated{0};
  auto opts = Files();
  opts.SessionTTLSec = 2;
  opts.Log = testlog::NewLogger({sink}, /*debug=*/true, {}, /*sample=*/false);
  opts.OnSessionRecreated = [&] { recreated++; };
  auto l = NewEtcdResourceLocker(opts);
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_TRUE((*l)->LockDistributedMutex(ctx::Context::Background()).ok());
  const std::string first = MutexKeys().at(0);
  ASSERT_TRUE((*l)->UnlockDistributedMutex(ctx::Context::Background()).ok());

  // The lease goes (as after an etcd outage longer than its TTL); the keep-alive notices.
  const int64_t lease = std::stoll(first.substr(std::string("vantoric/dorvo/").size()), nullptr, 16);
  ASSERT_TRUE(raw_->Revoke(Timeout(), lease).ok());
  // A lease this short is always "about to expire" for a write; wait for the loss itself.
  ASSERT_TRUE(testwait::Eventually(
      [&] { return (*l)->CheckHold().message().rfind("etcd session lost", 0) == 0; }, 5s));

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*l)->LockDistributedMutex(ctx::Context::Background()).ok()) << i;
    auto keys = MutexKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_NE(keys[0], first);
    ASSERT_TRUE((*l)->UnlockDistributedMutex(ctx::Context::Background()).ok());
  }
  EXPECT_EQ(recreated.load(), 1);
  auto warned = sink->WithMessage("etcd session lost, making a new one");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"level\":\"warn\""), std::string::npos) << warned[0];
  EXPECT_TRUE(MutexKeys().empty());
}

TEST_F(EtcdStartupTest, Failures) {
  const std::string dir = server_->dir;
  {
    std::ofstream(dir + "/nopem.crt") << "not a certificate\n";
  }
  const std::string refused = "127.0.0.1:" + std::to_string(etcd::testing::FreeLoopbackPort());
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    EtcdTLSFiles files;
    std::string err;  // the whole text, or its beginning when it ends with "..."
  };
  const EtcdTLSFiles good{server_->caFile, server_->certFile, server_->keyFile};
  for (const auto& tc : std::vector<Case>{
           {"missing_ca", {server_->endpoint}, {dir + "/missing-ca.crt", good.CertFile, good.KeyFile},
            "failed to get TLS config: failed to read cacert: open " + dir + "/missing-ca.crt: no such file or directory"},
           {"bad_key_pair", {server_->endpoint}, {good.CAFile, good.CertFile, dir + "/server.key"},
            "failed to get TLS config: failed to load cert and key: tls: private key does not match public key"},
           {"missing_key", {server_->endpoint}, {good.CAFile, good.CertFile, dir + "/missing.key"},
            "failed to get TLS config: failed to load cert and key: open " + dir + "/missing.key: no such file or directory"},
           {"empty_endpoint_list", {}, good, "failed to create etcd client: etcdclient: no available endpoints"},
           {"ca_without_certificates", {server_->endpoint}, {dir + "/nopem.crt", good.CertFile, good.KeyFile},
            "failed to get etcd status: ..."},
           {"first_endpoint_refuses", {refused, server_->endpoint}, good,
            "failed to get etcd status: rpc error: code = Unavailable desc = ..."},
       }) {
    SCOPED_TRACE(tc.name);
    Configure(tc.endpoints);
    auto l = NewEtcdResourceLocker(WithFiles(tc.files));
    ASSERT_FALSE(l.ok());
    if (tc.err.ends_with("...")) {
      EXPECT_EQ(l.error().message().rfind(tc.err.substr(0, tc.err.size() - 3), 0), 0u) << l.error().message();
    } else {
      EXPECT_EQ(l.error().message(), tc.err);
    }
  }

  // The CA file without certificates is no error of its own.
  auto tls = getTLSConfig(EtcdTLSFiles{dir + "/nopem.crt", good.CertFile, good.KeyFile});
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->RootCAs.empty());
}

TEST_F(EtcdStartupTest, StatusChecksShareOneDialTimeout) {
  SilentListener silent;
  Configure({server_->endpoint, silent.endpoint}, /*dialSec=*/1);
  auto start = std::chrono::steady_clock::now();
  auto l = NewEtcdResourceLocker(Files());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "failed to get etcd status: context deadline exceeded");
  EXPECT_TRUE(l.error().Is(ctx::ErrDeadlineExceeded()));
  EXPECT_LT(took, 1900ms);  // bounded by the one dial timeout
  EXPECT_GE(took, 900ms);
}

// ---- the lock's budget, order and end --------------------------------------------------------------

TEST_F(EtcdLockerTest, WaitersOfOneProcessAreServedInTheOrderTheyCame) {
  auto r = NewReplica(5s);
  ASSERT_TRUE(r->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto err = r->resourceLocker->LockDistributedMutex(ctx::Context::Background());
      ASSERT_TRUE(err.ok()) << err.message();
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      ASSERT_TRUE(r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
    });
    std::this_thread::sleep_for(50ms);  // each waiter in line before the next comes
  }
  ASSERT_TRUE(r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(EtcdLockerTest, TheCallersBudgetBoundsTheWholeWait) {
  auto r = NewReplica(5s);
  ASSERT_TRUE(r->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  // Waiting in line: the deadline ends it.
  auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 300ms);
  const auto began = std::chrono::steady_clock::now();
  auto err = std::async(std::launch::async, [&, c = c] { return r->resourceLocker->LockDistributedMutex(c); }).get();
  EXPECT_TRUE(err.Is(ctx::ErrDeadlineExceeded())) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  cancel();
  // A cancellation ends a wait too.
  auto [cc, cancelNow] = ctx::Context::WithCancel(ctx::Context::Background());
  auto waiting = std::async(std::launch::async, [&, cc = cc] { return r->resourceLocker->LockDistributedMutex(cc); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  cancelNow();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().Is(ctx::ErrCanceled()));
  EXPECT_EQ(MutexKeys(), std::vector<std::string>{OwnKey(*r)});
  ASSERT_TRUE(r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());

  // A call whose time is already up takes no etcd lock at all.
  auto other = NewReplica(5s);
  auto [gone, cancelGone] = ctx::Context::WithCancel(ctx::Context::Background());
  cancelGone();
  EXPECT_FALSE(other->resourceLocker->LockDistributedMutex(gone).ok());
  EXPECT_TRUE(MutexKeys().empty());
  // Across replicas the same budget bounds the etcd wait.
  ASSERT_TRUE(r->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  auto [c2, cancel2] = ctx::Context::WithTimeout(ctx::Context::Background(), 300ms);
  EXPECT_TRUE(other->resourceLocker->LockDistributedMutex(c2).Is(ctx::ErrDeadlineExceeded()));
  cancel2();
  EXPECT_EQ(MutexKeys(), std::vector<std::string>{OwnKey(*r)});
  ASSERT_TRUE(r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
}

TEST_F(EtcdLockerTest, AHolderWhoseSessionMayBeGoneIsToldBeforeItWrites) {
  // A holder whose lease is no longer renewed (a frozen process: nothing ran its keep-alive) is
  // told once less than a third of the lease is left, before the lease is gone.
  auto frozen = NewReplica(2s, 3);
  frozen->resourceLocker->renewSessionWhenLost(frozen->session, log::Logger());
  EXPECT_TRUE(frozen->resourceLocker->CheckHold().ok());
  frozen->session->Orphan();
  ASSERT_TRUE(Eventually([&] { return !frozen->resourceLocker->CheckHold().ok(); }));
  auto err = frozen->resourceLocker->CheckHold();
  EXPECT_TRUE(err.Is(ErrMutexHoldLost())) << err.message();
  EXPECT_FALSE(frozen->session->Lost());  // told while the lease still runs

  auto r = NewReplica(500ms, 60);
  r->resourceLocker->renewSessionWhenLost(r->session, log::Logger());
  ASSERT_TRUE(r->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  EXPECT_TRUE(r->resourceLocker->CheckHold().ok());
  // Closed under the holder (a stop that could not wait for it): the next write is refused.
  auto closing = std::async(std::launch::async, [&] { return r->resourceLocker->CloseSession(Timeout(300ms)); });
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closing.get().ok());
  EXPECT_TRUE(r->resourceLocker->CheckHold().Is(ErrMutexHoldLost()));
  EXPECT_TRUE(MutexKeys().empty());  // the revoked lease took the key with it
  (void)r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background());
  r->session.reset();
}

TEST_F(EtcdLockerTest, ClosingTheSessionWaitsForTheHolderAndEndsEveryLaterLock) {
  auto r = NewReplica(2s);
  r->resourceLocker->renewSessionWhenLost(r->session, log::Logger());
  ASSERT_TRUE(r->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  auto closing = std::async(std::launch::async, [&] { return r->resourceLocker->CloseSession(Timeout(5s)); });
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);  // the holder is still at work
  EXPECT_EQ(MutexKeys(), std::vector<std::string>{OwnKey(*r)});
  ASSERT_TRUE(r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background()).ok());
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closing.get().ok());
  EXPECT_TRUE(MutexKeys().empty());
  EXPECT_FALSE(r->resourceLocker->LockDistributedMutex(ctx::Context::Background()).ok());
  EXPECT_TRUE(MutexKeys().empty());
  r->session.reset();
}

// A stop waits for a holder that keeps the mutex over a write without an answer; when its window
// ends first, it names the write, ends the settle and revokes the session all the same.
TEST_F(EtcdLockerTest, AStopNamesTheWriteStillSettlingAndRevokesAnyway) {
  auto r = NewReplica(2s);
  auto sink = std::make_shared<testlog::MemorySink>();
  r->resourceLocker->renewSessionWhenLost(r->session, testlog::NewLogger({sink}, /*debug=*/true, {}, /*sample=*/false));
  std::promise<void> locked;
  auto settling = std::async(std::launch::async, [&] {
    if (r->resourceLocker->LockDistributedMutex(ctx::Context::Background())) return;
    locked.set_value();
    r->resourceLocker->Settle("POST /api/v1/namespaces/a/secrets", 60s);
    (void)r->resourceLocker->UnlockDistributedMutex(ctx::Context::Background());
  });
  ASSERT_EQ(locked.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(settling.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(r->resourceLocker->CloseSession(Timeout(500ms)).ok());
  ASSERT_EQ(settling.wait_for(5s), std::future_status::ready);  // ended by the close, not after 60 s
  EXPECT_TRUE(MutexKeys().empty());
  bool named = false;
  for (const auto& line : sink->Lines()) {
    named = named || (line.find("write still unsettled at stop, revoking the etcd session") != std::string::npos &&
                      line.find("POST /api/v1/namespaces/a/secrets") != std::string::npos);
  }
  EXPECT_TRUE(named);
  r->session.reset();
}

}  // namespace
}  // namespace qv::coordination
