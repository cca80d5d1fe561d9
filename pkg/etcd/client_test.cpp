// The etcd client, session and mutex against a real etcd (TLS, client-certificate auth).
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "pkg/channel/channel.h"
#include "pkg/etcd/client.h"
#include "test/etcd/etcd_test_server.h"
#include "test/faultproxy/tcp_proxy.h"
#include "pkg/etcd/mutex.h"
#include "pkg/etcd/session.h"
#include "pkg/tlsutil/pem.h"
#include "test/wait/eventually.h"

namespace qv::etcd {
namespace {

using namespace std::chrono_literals;
using testing::EtcdServer;

class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new EtcdServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    client_ = server_->NewClient();
    auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 5s);
    auto wiped = client_->Delete(c, DeleteOp{std::string(1, '\0'), std::string(1, '\0')});  // everything
    ASSERT_TRUE(wiped.ok()) << wiped.error().message();
  }
  static ctx::Context Timeout(std::chrono::milliseconds d = 5s) {
    return ctx::Context::WithTimeout(ctx::Context::Background(), d).first;
  }

  static EtcdServer* server_;
  std::shared_ptr<Client> client_;
};
EtcdServer* EtcdClientTest::server_ = nullptr;

TEST_F(EtcdClientTest, KeyValueRequestsAndTransactions) {
  auto c = Timeout();
  auto put = client_->Put(c, "a/1", "one");
  ASSERT_TRUE(put.ok()) << put.error().message();
  ASSERT_TRUE(client_->Put(c, "a/2", "two").ok());
  ASSERT_TRUE(client_->Put(c, "b", "").ok());

  auto got = client_->Get(c, "a/1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Kvs.size(), 1u);
  EXPECT_EQ(got->Kvs[0].Value, "one");
  EXPECT_EQ(got->Kvs[0].CreateRevision, put->Header.Revision);

  auto empty = client_->Get(c, "b");
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->Kvs.size(), 1u);  // an empty value is still a key
  EXPECT_EQ(empty->Kvs[0].Value, "");

  // Prefix range, newest creation first, limited to one.
  auto newest = client_->Range(c, RangeOp{.Key = "a/", .RangeEnd = PrefixRangeEnd("a/"), .Limit = 1,
                                          .Order = SortOrder::kDescend, .Target = SortTarget::kCreate});
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->Kvs.size(), 1u);
  EXPECT_EQ(newest->Kvs[0].Key, "a/2");
  EXPECT_TRUE(newest->More);
  auto older = client_->Range(c, RangeOp{.Key = "a/", .RangeEnd = PrefixRangeEnd("a/"),
                                         .MaxCreateRevision = put->Header.Revision});
  ASSERT_TRUE(older.ok());
  ASSERT_EQ(older->Kvs.size(), 1u);
  EXPECT_EQ(older->Kvs[0].Key, "a/1");

  // Create-if-absent: the first transaction puts, the second takes the other branch.
  auto cmp = Compare::CreateRevision("t", Compare::Result::kEqual, 0);
  auto t1 = client_->Txn(c, {cmp}, {PutOp{"t", "x"}, RangeOp{.Key = "t"}}, {RangeOp{.Key = "t"}});
  ASSERT_TRUE(t1.ok()) << t1.error().message();
  EXPECT_TRUE(t1->Succeeded);
  ASSERT_EQ(t1->Responses.size(), 2u);
  EXPECT_EQ(std::get<RangeResponse>(t1->Responses[1]).Kvs.at(0).CreateRevision, t1->Header.Revision);
  auto t2 = client_->Txn(c, {cmp}, {PutOp{"t", "y"}}, {RangeOp{.Key = "t"}});
  ASSERT_TRUE(t2.ok());
  EXPECT_FALSE(t2->Succeeded);
  EXPECT_EQ(std::get<RangeResponse>(t2->Responses.at(0)).Kvs.at(0).Value, "x");

  auto del = client_->Delete(c, "a/1");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->Deleted, 1);
  auto again = client_->Delete(c, "a/1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Deleted, 0);

  // etcd's own errors keep their text.
  auto bad = client_->Put(c, PutOp{"x", "", 12345});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "etcdserver: requested lease not found");
}

TEST_F(EtcdClientTest, PrefixRangeEnd) {
  EXPECT_EQ(PrefixRangeEnd("a/"), "a0");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixRangeEnd(std::string("\xff", 1)), std::string(1, '\0'));
}

// A watch on its own thread, from the revision after `after`, whose events arrive on `events`
// (buffered, so the handler never waits for the test).
struct Watching {
  Watching(Client& client, const ctx::Context& c, const std::string& key, int64_t after) {
    done = std::async(std::launch::async, [&client, c, key, after, ev = events]() mutable {
      return client.Watch(c, key, WatchOptions{.StartRevision = after + 1}, [&](const WatchResponse& r) {
        for (const auto& e : r.Events) (void)ev.TrySend(e);
        return true;
      });
    });
  }
  channel::Channel<Event> events{1024};
  std::future<errors::Error> done;
};

TEST_F(EtcdClientTest, WatchDeliversEventsInOrderAndEndsWhenToldOrWithItsContext) {
  auto c = Timeout();
  auto p = client_->Put(c, "k", "v");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(client_->Put(c, "other", "v").ok());  // not watched
  auto d = client_->Delete(c, "k");
  ASSERT_TRUE(d.ok());

  // From a past revision etcd catches up in one response that holds both events; a handler that
  // returns false ends the watch with no error.
  std::vector<WatchResponse> seen;
  errors::Error told = client_->Watch(Timeout(), "k", WatchOptions{.StartRevision = p->Header.Revision},
                                      [&](const WatchResponse& r) {
                                        seen.push_back(r);
                                        return false;
                                      });
  EXPECT_FALSE(told) << told.message();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].Events.size(), 2u);
  EXPECT_EQ(seen[0].Events[0].type, Event::Type::kPut);
  EXPECT_EQ(seen[0].Events[0].Kv.Key, "k");
  EXPECT_EQ(seen[0].Events[1].type, Event::Type::kDelete);

  // Later changes arrive in order; cancelling the context ends the watch with its error.
  auto [wc, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  Watching w(*client_, wc, "k", d->Header.Revision);
  ASSERT_TRUE(client_->Put(c, "k", "v2").ok());
  ASSERT_TRUE(client_->Delete(c, "k").ok());
  auto first = w.events.Recv(Timeout());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, Event::Type::kPut);
  EXPECT_EQ(first->Kv.Value, "v2");
  auto second = w.events.Recv(Timeout());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, Event::Type::kDelete);
  cancel();
  ASSERT_EQ(w.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(w.done.get().Is(ctx::ErrCanceled()));

  // A deadline ends it too, with the time-limit error.
  errors::Error timedOut = client_->Watch(Timeout(200ms), "k", {}, [](const WatchResponse&) { return true; });
  EXPECT_TRUE(timedOut.Is(ctx::ErrDeadlineExceeded()));
  EXPECT_EQ(timedOut.message(), "context deadline exceeded");
}

TEST_F(EtcdClientTest, WatchResumesAfterEtcdRestarts) {
  auto head = client_->Put(Timeout(), "unwatched", "");
  ASSERT_TRUE(head.ok());
  auto [wc, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  Watching w(*client_, wc, "r", head->Header.Revision);
  ASSERT_TRUE(client_->Put(Timeout(), "r", "1").ok());
  auto first = w.events.Recv(Timeout());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kv.Value, "1");

  server_->Restart();
  // The first calls may meet the reconnecting channel, whose back-off (from 1 s, growing by 1.6)
  // began at the kill and may outlast etcd's start by seconds.
  ASSERT_TRUE(testwait::Eventually([&] { return client_->Put(Timeout(), "r", "2").ok(); }, 20s, 100ms));
  auto second = w.events.Recv(Timeout(10s));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Kv.Value, "2");
  EXPECT_NE(w.done.wait_for(0s), std::future_status::ready);  // still watching
  cancel();
  EXPECT_TRUE(w.done.get().Is(ctx::ErrCanceled()));
}

TEST_F(EtcdClientTest, CallsWithoutDeadlineWaitOnlyTheDialTimeoutForAConnection) {
  testing::SilentListener silent;
  auto cli = Client::New(Config{{silent.endpoint}, 300ms, server_->ClientTLS()});
  ASSERT_TRUE(cli.ok());
  auto del = std::async(std::launch::async, [&] { return (*cli)->Delete(ctx::Context::Background(), "k"); });
  ASSERT_EQ(del.wait_for(10s), std::future_status::ready);
  auto r = del.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ctx::ErrDeadlineExceeded()));
}

// One etcd behind two links, the first of which turns into a black hole after start (bytes taken,
// never answered, never reset): requests, watches and the session's renewals move to the second.
TEST_F(EtcdClientTest, ABlackHoledLinkFailsOverRequestsWatchesAndRenewals) {
  testinfra::TcpProxy first("127.0.0.1", server_->clientPort), second("127.0.0.1", server_->clientPort);
  ASSERT_FALSE(first.Start());
  ASSERT_FALSE(second.Start());
  auto cli = Client::New(Config{{first.address(), second.address()}, 5s, server_->ClientTLS(), 1s});
  ASSERT_TRUE(cli.ok());
  auto head = (*cli)->Put(Timeout(), "w", "0");
  ASSERT_TRUE(head.ok()) << head.error().message();
  auto session = Session::New(*cli, Timeout(), {.TTL = 6});
  ASSERT_TRUE(session.ok()) << session.error().message();
  ASSERT_TRUE((*cli)->Put(Timeout(), "on-lease", "", (*session)->LeaseID()).ok());
  auto [wc, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  Watching w(**cli, wc, "w", head->Header.Revision);
  ASSERT_TRUE((*cli)->Put(Timeout(), "w", "1").ok());
  ASSERT_TRUE(w.events.Recv(Timeout()));  // the watch stream is open on the first link
  EXPECT_EQ(second.accepted(), 0u);

  first.BlackHole(true);
  // A read or put answers within its caller's time: the first attempt ends at the request time
  // limit, the second goes to the other link.
  auto put = (*cli)->Put(Timeout(3s), "w", "2");
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_GT(second.accepted(), 0u);
  // The watch gives up its stream once the pings go unanswered and resumes on the other link.
  auto moved = w.events.Recv(Timeout(kKeepaliveTime + kKeepaliveTimeout + 5s));
  ASSERT_TRUE(moved) << "the watch stayed on the dead link";
  EXPECT_EQ(moved->Kv.Value, "2");
  // Renewals stuck on the dead link are given up in time: the lease outlives its TTL.
  std::this_thread::sleep_for(std::chrono::seconds((*session)->TTL()) + 1s);  // shows the lease survives
  EXPECT_FALSE((*session)->Lost());
  auto kept = (*cli)->Get(Timeout(), "on-lease");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Kvs.size(), 1u);
  cancel();
  EXPECT_TRUE(w.done.get().Is(ctx::ErrCanceled()));

  // What a second delivery could change is sent once: a compare on a version is not retried,
  // though its caller had time left; the client still moves on for the next call.
  auto other = Client::New(Config{{first.address(), second.address()}, 5s, server_->ClientTLS(), 1s});
  ASSERT_TRUE(other.ok());
  auto txn = (*other)->Txn(Timeout(3s), {Compare{"w", Compare::Target::kVersion, Compare::Result::kGreater, 0, {}}},
                           {PutOp{"w", "3", 0}}, {});
  ASSERT_FALSE(txn.ok());
  EXPECT_TRUE(txn.error().Is(ctx::ErrDeadlineExceeded())) << txn.error().message();
  auto after = (*other)->Get(Timeout(3s), "w");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->Kvs.at(0).Value, "2");
  (void)(*session)->Close(Timeout());
}

TEST_F(EtcdClientTest, StatusOfEachEndpoint) {
  auto st = client_->Status(Timeout(), server_->endpoint);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Version.substr(0, 2), "3.");
  EXPECT_NE(st->Leader, 0u);
  EXPECT_FALSE(client_->Status(Timeout(), "127.0.0.1:1").ok());  // not one of the client's
}

TEST_F(EtcdClientTest, NoEndpointsAndUntrustedServers) {
  auto none = Client::New(Config{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "etcdclient: no available endpoints");

  struct Case {
    const char* name;
    bool emptyRoots;
  };
  for (Case tc : {Case{"empty_root_pool", true}, Case{"foreign_ca", false}}) {
    SCOPED_TRACE(tc.name);
    TLSConfig tls = server_->ClientTLS();
    if (tc.emptyRoots) {
      tls.RootCAs.clear();
    } else {
      // The client's own certificate as the only root: it did not sign the server's.
      tls.RootCAs = tlsutil::CertificatesFromPEM(testing::ReadAll(server_->certFile));
    }
    auto cli = Client::New(Config{{server_->endpoint}, 2s, tls});
    ASSERT_TRUE(cli.ok());
    auto st = (*cli)->Status(Timeout(2s), server_->endpoint);
    EXPECT_FALSE(st.ok());
  }
}

TEST_F(EtcdClientTest, SessionKeepsItsLeaseAliveUntilRevoked) {
  auto s = Session::New(client_, Timeout(), SessionOptions{.TTL = 1});
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto c = Timeout();
  ASSERT_TRUE(client_->Put(c, PutOp{"leased", "", (*s)->LeaseID()}).ok());

  std::this_thread::sleep_for(2500ms);  // well past the TTL
  EXPECT_FALSE((*s)->Lost());
  EXPECT_EQ(client_->Get(Timeout(), "leased")->Kvs.size(), 1u);

  // Revoked elsewhere: the next renewal finds the lease gone.
  ASSERT_TRUE(client_->Revoke(Timeout(), (*s)->LeaseID()).ok());
  testwait::Eventually([&] { return (*s)->Lost(); }, 2s);
  EXPECT_TRUE((*s)->Lost());
  EXPECT_TRUE(client_->Get(Timeout(), "leased")->Kvs.empty());
}

TEST_F(EtcdClientTest, OrphanedSessionRunsOut) {
  auto s = Session::New(client_, Timeout(), SessionOptions{.TTL = 1});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(client_->Put(Timeout(), PutOp{"leased", "", (*s)->LeaseID()}).ok());
  (*s)->Orphan();
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    gone = client_->Get(Timeout(), "leased")->Kvs.empty();
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE((*s)->Lost());
}

TEST_F(EtcdClientTest, MutexKeyLayoutOrderAndExpiredSession) {
  auto s1 = Session::New(client_, Timeout());
  auto s2 = Session::New(server_->NewClient(), Timeout());
  ASSERT_TRUE(s1.ok() && s2.ok());
  Mutex m1(*s1, "locks/x");
  Mutex m2(*s2, "locks/x");
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>((*s1)->LeaseID()));
  EXPECT_EQ(m1.Key(), std::string("locks/x/") + hex);

  ASSERT_TRUE(m1.Lock(Timeout()).ok());
  auto held = client_->Get(Timeout(), m1.Key());
  ASSERT_EQ(held->Kvs.size(), 1u);
  EXPECT_EQ(held->Kvs[0].Lease, (*s1)->LeaseID());
  EXPECT_EQ(held->Kvs[0].Value, "");
  EXPECT_EQ(m1.Revision(), held->Kvs[0].CreateRevision);

  // A second holder times out and leaves no key behind.
  auto err = m2.Lock(Timeout(300ms));
  EXPECT_TRUE(err.Is(ctx::ErrDeadlineExceeded())) << err.message();
  EXPECT_TRUE(client_->Get(Timeout(), m2.Key())->Kvs.empty());

  // A waiter whose lease is revoked while it waits ends with the expired-session error once
  // the holder lets go.
  auto waiting = std::async(std::launch::async, [&] { return m2.Lock(Timeout(10s)); });
  testwait::Eventually([&] { return !client_->Get(Timeout(), m2.Key())->Kvs.empty(); }, 1s);
  ASSERT_FALSE(client_->Get(Timeout(), m2.Key())->Kvs.empty());
  ASSERT_TRUE(client_->Revoke(Timeout(), (*s2)->LeaseID()).ok());
  ASSERT_TRUE(m1.Unlock(Timeout()).ok());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto expired = waiting.get();
  EXPECT_TRUE(expired.Is(ErrSessionExpired())) << expired.message();
  EXPECT_EQ(expired.message(), "mutex: session is expired");

  // With the lease gone, a new attempt fails at the put.
  auto lost = m2.Lock(Timeout());
  EXPECT_EQ(lost.message(), "etcdserver: requested lease not found");
  EXPECT_TRUE(client_->Range(Timeout(), RangeOp{.Key = "locks/x/", .RangeEnd = PrefixRangeEnd("locks/x/")})
                  ->Kvs.empty());
}

// A server that answers with absurd numbers (no etcd needed): a lease TTL beyond etcd's own limit
// and a negative revision are refused before any arithmetic on them.
class AbsurdServer : public Client {
 public:
  int64_t grantTTL = 60;
  int64_t txnRevision = 1;
  int revoked = 0;

  const std::vector<std::string>& Endpoints() const override { return endpoints_; }
  errors::Result<RangeResponse> Range(const ctx::Context&, const RangeOp&) override { return RangeResponse{}; }
  errors::Result<PutResponse> Put(const ctx::Context&, const PutOp&) override { return PutResponse{}; }
  errors::Result<DeleteResponse> Delete(const ctx::Context&, const DeleteOp&) override { return DeleteResponse{}; }
  errors::Result<TxnResponse> Txn(const ctx::Context&, const std::vector<Compare>&, const std::vector<Op>&,
                                  const std::vector<Op>&) override {
    TxnResponse r;
    r.Header.Revision = txnRevision;
    r.Succeeded = true;
    RangeResponse holder;
    holder.Kvs.push_back(KeyValue{.Key = "other", .CreateRevision = 5});
    r.Responses = {RangeResponse{}, holder};
    return r;
  }
  errors::Error Watch(const ctx::Context&, const std::string&, const WatchOptions&, const WatchHandler&) override {
    return errors::New("no watch here");
  }
  errors::Result<LeaseGrantResponse> Grant(const ctx::Context&, int64_t) override {
    return LeaseGrantResponse{.ID = 7, .TTL = grantTTL};
  }
  errors::Error Revoke(const ctx::Context&, int64_t) override {
    ++revoked;
    return {};
  }
  errors::Result<std::unique_ptr<KeepAliveStream>> KeepAlive(const ctx::Context&) override {
    return errors::New("no keep-alive here");
  }
  errors::Result<StatusResponse> Status(const ctx::Context&, const std::string&) override { return StatusResponse{}; }

 private:
  std::vector<std::string> endpoints_{"127.0.0.1:1"};
};

TEST(EtcdServerValues, AbsurdTTLAndRevisionAreRefused) {
  for (int64_t ttl : {int64_t{0}, int64_t{-5}, int64_t{9'000'000'001}, std::numeric_limits<int64_t>::max()}) {
    auto server = std::make_shared<AbsurdServer>();
    server->grantTTL = ttl;
    auto s = Session::New(server, ctx::Context::Background(), {});
    ASSERT_FALSE(s.ok()) << ttl;
    EXPECT_NE(s.error().message().find("out of range"), std::string::npos) << s.error().message();
    EXPECT_EQ(server->revoked, 1);
  }
  for (int64_t rev : {int64_t{0}, std::numeric_limits<int64_t>::min()}) {
    auto server = std::make_shared<AbsurdServer>();
    auto s = Session::New(server, ctx::Context::Background(), {});
    ASSERT_TRUE(s.ok());
    server->txnRevision = rev;
    Mutex m(*s, "/lock");
    auto err = m.Lock(ctx::Context::Background());
    ASSERT_TRUE(err) << rev;
    EXPECT_NE(err.message().find("invalid revision"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace qv::etcd
