// The fault proxy in front of the test control plane: transparent without faults, and each
// kind of fault as a client sees it.
#include "test/faultproxy/fault_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"
#include "test/cluster/https_client.h"

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs without a cluster, so it passes or fails independently of the fixture below. The rows mix
// what can surround the resource in a target: a query, a trailing object name, a named API group,
// a `/watch/` prefix, and `namespaces` both as the resource itself and as the mere scope of
// another one.
TEST(FaultProxyResourceTest, ResourceOfRequestTargets) {
  struct Case {
    const char* target;
    const char* resource;
  } cases[] = {
      {"/api/v1/namespaces?watch=true", "namespaces"},
      {"/api/v1/namespaces/a", "namespaces"},
      {"/api/v1/namespaces/a/secrets?watch=1&resourceVersion=5", "secrets"},
      {"/api/v1/namespaces/a/serviceaccounts/default", "serviceaccounts"},
      {"/api/v1/secrets", "secrets"},
      {"/apis/coordination.k8s.io/v1/namespaces/kube-system/leases/x", "leases"},
      {"/api/v1/watch/namespaces/a/secrets", "secrets"},
      {"/healthz", ""},
  };
  // The target is streamed so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(FaultProxy::ResourceOf(c.target), c.resource) << c.target;
}

// One namespace and one ClusterEnv serve the whole suite, while each test gets a fresh proxy, so
// rules, counters and held requests do not leak between tests. Objects do stay in the namespace,
// so a new test must pick names that no other test uses for the same resource.
class FaultProxyTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. A failure is recorded in error_ and reported by SetUp(), so
  // every test fails with the reason instead of running into a null env_.
  static void SetUpTestSuite() {
    auto e = ClusterEnv::Load();
    if (!e.ok()) {
      error_ = e.error().message();
      return;
    }
    env_ = new ClusterEnv(*e);
    ns_ = UniqueName("qv-proxy");
    auto r = env_->Api("POST", "/api/v1/namespaces", json{{"metadata", {{"name", ns_}}}}.dump());
    if (!r.ok() || r->status != 201) error_ = "cannot create namespace " + ns_;
  }
  static void TearDownTestSuite() {
    // Best effort: deleting the namespace also removes the objects the tests left in it. env_ is
    // null here if loading failed.
    if (env_) (void)env_->Api("DELETE", "/api/v1/namespaces/" + ns_);
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // A null env_ means the cluster could not be loaded; a filled error_ with a valid env_ means
    // the namespace could not be created. A failed ASSERT here makes googletest skip the test
    // body, so tests use env_ and proxy_ unchecked.
    ASSERT_NE(env_, nullptr) << error_;
    ASSERT_TRUE(error_.empty()) << error_;
    proxy_ = std::make_unique<FaultProxy>(FaultProxy::ForCluster(*env_));
    // An Error is true when it holds a failure, hence ASSERT_FALSE for success here and below.
    ASSERT_FALSE(proxy_->Start());
  }
  void TearDown() override { proxy_.reset(); }

  // Uses the environment's client certificate with the proxy's address and CA. Its counterpart is
  // env_->Api(), which does not pass the proxy and so shows the server's real state whatever
  // faults are set.
  errors::Result<ApiResponse> ViaProxy(const std::string& method, const std::string& path, const std::string& body = "") {
    return ApiCall(proxy_->url(), TlsFiles{proxy_->ca_file(), env_->client_cert_file, env_->client_key_file}, method,
                   path, body);
  }
  std::unique_ptr<HttpStream> WatchViaProxy(const std::string& path_and_query) {
    HttpRequest req;
    req.url = proxy_->url() + path_and_query;
    // Longer than the 10s waits below, so that a stream seen ending is not just the client's own
    // time limit.
    req.timeout = 60s;
    auto s = std::make_unique<HttpStream>(
        req, TlsFiles{proxy_->ca_file(), env_->client_cert_file, env_->client_key_file});
    s->Start();
    return s;
  }
  std::string Secrets() const { return "/api/v1/namespaces/" + ns_ + "/secrets"; }
  std::string ConfigMaps() const { return "/api/v1/namespaces/" + ns_ + "/configmaps"; }
  // A list's version, for watches that should see only what follows.
  std::string ListVersion(const std::string& path) {
    auto r = env_->Api("GET", path);
    return r.ok() ? r->json["metadata"]["resourceVersion"].get<std::string>() : "";
  }

  // Static because SetUpTestSuite() runs without a fixture object.
  static ClusterEnv* env_;
  static std::string ns_;
  static std::string error_;
  std::unique_ptr<FaultProxy> proxy_;
};
ClusterEnv* FaultProxyTest::env_ = nullptr;
std::string FaultProxyTest::ns_;
std::string FaultProxyTest::error_;

TEST_F(FaultProxyTest, TransparentForRequestsBodiesAndKubectl) {
  std::string name = UniqueName("t");
  // A body above libcurl's Expect: 100-continue threshold, too.
  json secret = {{"metadata", {{"name", name}}}, {"data", {{"big", Base64(std::string(64 * 1024, 'x'))}}}};
  // Encoded, the 65536 bytes become 87384 characters. A TLS record carries at most 16384 bytes, so
  // the proxy must pass on a body that arrives in several pieces.
  auto created = ViaProxy("POST", Secrets(), secret.dump());
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_EQ(created->status, 201) << created->body;

  auto direct = env_->Api("GET", Secrets() + "/" + name);
  auto proxied = ViaProxy("GET", Secrets() + "/" + name);
  ASSERT_TRUE(direct.ok() && proxied.ok());
  EXPECT_EQ(proxied->status, 200);
  // Compares the parsed objects, including uid and resourceVersion; nothing writes to the secret
  // between the two reads.
  EXPECT_EQ(proxied->json, direct->json);

  // Server errors pass unchanged.
  auto conflict = ViaProxy("POST", Secrets(), secret.dump());
  ASSERT_TRUE(conflict.ok());
  EXPECT_EQ(conflict->status, 409);
  EXPECT_EQ(conflict->json["reason"], "AlreadyExists");

  TempDir dir;
  ASSERT_FALSE(proxy_->WriteKubeconfig(dir.File("kubeconfig")));
  // A real client checks that the kubeconfig works by itself. The private cache directory keeps
  // kubectl from using or changing the user's cache.
  auto k = RunCommand({"kubectl", "--kubeconfig=" + dir.File("kubeconfig"), "--cache-dir=" + dir.File("cache"), "-n",
                       ns_, "get", "secret", name, "-o", "jsonpath={.metadata.uid}"});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->out, direct->json["metadata"]["uid"]) << k->Describe();

  auto del = ViaProxy("DELETE", Secrets() + "/" + name);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(proxy_->faults_injected(), 0u);
  // Two POSTs, one GET, one DELETE and at least one request from kubectl make five. It is a lower
  // bound because kubectl may send discovery requests as well.
  EXPECT_GE(proxy_->requests(), 5u);
}

TEST_F(FaultProxyTest, TransparentForWatchStreams) {
  // Starting at the list's current version keeps objects of earlier tests out of the stream, so
  // the first line must be the first object created below.
  auto w = WatchViaProxy(ConfigMaps() + "?watch=true&resourceVersion=" + ListVersion(ConfigMaps()));
  ASSERT_EQ(w->WaitStatus(10s), 200);
  ASSERT_TRUE(proxy_->WaitForWatches(1, "configmaps", 10s));
  // Each event reaches the client while the stream stays open.
  for (int i = 0; i < 3; ++i) {
    std::string name = "cm" + std::to_string(i);
    ASSERT_EQ(env_->Api("POST", ConfigMaps(), json{{"metadata", {{"name", name}}}}.dump())->status, 201);
    auto line = w->NextLine(10s);
    ASSERT_TRUE(line) << w->transfer_error();
    json ev = json::parse(*line);
    EXPECT_EQ(ev["type"], "ADDED");
    EXPECT_EQ(ev["object"]["metadata"]["name"], name);
  }
  EXPECT_FALSE(w->finished());
  w->Stop();
  // Polled, because the proxy learns of the client's departure only some time after Stop().
  EXPECT_TRUE(Eventually([&] { return proxy_->ActiveWatches() == 0; }, 10s));
}

TEST_F(FaultProxyTest, FailNextAnswersMatchingRequestsThenPassesThrough) {
  // Two rules with their own counts: the first is used up by the two GETs in the loop, the second
  // waits untouched for a PUT.
  ASSERT_FALSE(proxy_->FailNext("GET", "^/api/v1/namespaces/[^/]+/secrets", 2, 500));
  ASSERT_FALSE(proxy_->FailNext("PUT", "/configmaps/", 1, 409,
                                FaultProxy::StatusBody(409, "Conflict", "the object has been modified")));

  for (int i = 0; i < 2; ++i) {
    auto r = ViaProxy("GET", Secrets());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->json["kind"], "Status");
    EXPECT_EQ(r->json["code"], 500);
    EXPECT_EQ(r->json["reason"], "InternalError");
  }
  auto third = ViaProxy("GET", Secrets());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->json["kind"], "SecretList");

  // Other methods and paths are not touched; the PUT rule fires once.
  EXPECT_EQ(ViaProxy("GET", ConfigMaps())->status, 200);
  // The object does not exist, so a 409 can only come from the proxy; the server itself answers
  // 404, as the second PUT shows.
  auto put = ViaProxy("PUT", ConfigMaps() + "/nothing", json{{"metadata", {{"name", "nothing"}}}}.dump());
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->status, 409);
  EXPECT_EQ(put->json["message"], "the object has been modified");
  auto put2 = ViaProxy("PUT", ConfigMaps() + "/nothing", json{{"metadata", {{"name", "nothing"}}}}.dump());
  ASSERT_TRUE(put2.ok());
  EXPECT_EQ(put2->status, 404) << "the real server answers once the fault is used up";
  // Two 500s and one 409; the requests that passed through do not count.
  EXPECT_EQ(proxy_->faults_injected(), 3u);

  // Reset drops unused rules; a bad pattern is refused.
  ASSERT_FALSE(proxy_->FailNext("", "/secrets", 5, 503));
  // All five uses are still left, and the empty method would match the GET below, so without
  // Reset() it would get a 503.
  proxy_->Reset();
  EXPECT_EQ(ViaProxy("GET", Secrets())->status, 200);
  EXPECT_TRUE(proxy_->FailNext("GET", "([", 1, 500));
}

TEST_F(FaultProxyTest, FailNextOnWatchRequests) {
  // The pattern matches in the query, which is how a rule can pick out watches and leave plain
  // lists of the same path alone.
  ASSERT_FALSE(proxy_->FailNext("GET", "watch=true", 1, 410, FaultProxy::StatusBody(410, "Expired", "too old")));
  auto w = WatchViaProxy(ConfigMaps() + "?watch=true&resourceVersion=1");
  EXPECT_EQ(w->WaitStatus(10s), 410);
  // The made-up answer is a complete response, so the stream ends by itself, and its one-line body
  // can still be read afterwards.
  ASSERT_TRUE(w->WaitFinished(10s));
  auto line = w->NextLine(1s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["reason"], "Expired");
}

TEST_F(FaultProxyTest, DelayHoldsMatchingResponses) {
  const auto delay = 800ms;
  // Applies to one response only.
  ASSERT_FALSE(proxy_->Delay("GET", "/serviceaccounts", delay, 1));
  auto t0 = Clock::now();
  auto r = ViaProxy("GET", "/api/v1/namespaces/" + ns_ + "/serviceaccounts");
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // The request still reaches the server and gets its real answer, so only the elapsed time shows
  // the fault, and the fault counter below stays at zero.
  EXPECT_GE(took, delay);
  EXPECT_EQ(proxy_->faults_injected(), 0u);
}

// The stalled load balancer: requests the clients gave up on still reach the server on release,
// in the order they came; others pass meanwhile.
TEST_F(FaultProxyTest, HoldForwardsAbandonedRequestsInOrderOnRelease) {
  ASSERT_FALSE(proxy_->Hold("POST", "/secrets$"));
  EXPECT_TRUE(proxy_->Hold("POST", "(["));
  const TlsFiles tls{proxy_->ca_file(), env_->client_cert_file, env_->client_key_file};
  std::vector<std::string> names = {UniqueName("held-a"), UniqueName("held-b")};
  for (const auto& name : names) {
    HttpRequest req;
    req.method = "POST";
    req.url = proxy_->url() + Secrets();
    req.body = json{{"metadata", {{"name", name}}}}.dump();
    req.headers = {"Content-Type: application/json"};
    // The client gives up after a second, which makes the request an abandoned one. The requests
    // run one after the other, so held-a is certain to arrive before held-b.
    req.timeout = 1s;
    auto r = HttpsDo(req, tls);
    EXPECT_FALSE(r.ok()) << "a held request is not answered";
  }
  ASSERT_TRUE(proxy_->WaitForHeld(2, 10s));
  EXPECT_EQ(proxy_->Held(), 2u);
  // Same path as the held requests, but the rule names POST only.
  EXPECT_EQ(ViaProxy("GET", Secrets())->status, 200) << "other requests pass";
  // Both clients are gone; nothing reached the server yet.
  for (const auto& name : names) EXPECT_EQ(env_->Api("GET", Secrets() + "/" + name)->status, 404);

  proxy_->Release();
  std::vector<long long> versions;
  for (const auto& name : names) {
    // Polled, so the check does not rely on the server having stored the object by the time
    // Release() returns.
    ASSERT_TRUE(Eventually([&] { return env_->Api("GET", Secrets() + "/" + name)->status == 200; }, 10s)) << name;
    // The version grows with each write, so the smaller one was stored first. It is compared as a
    // number because as text "999" would sort after "1000".
    versions.push_back(std::stoll(env_->Api("GET", Secrets() + "/" + name)->json["metadata"]["resourceVersion"].get<std::string>()));
  }
  EXPECT_LT(versions[0], versions[1]) << "forwarded in the order they came";
  EXPECT_EQ(proxy_->Held(), 0u);
  // Release removed the rule.
  auto again = ViaProxy("POST", Secrets(), json{{"metadata", {{"name", UniqueName("after")}}}}.dump());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 201);
}

// Held at Stop: dropped, never forwarded.
TEST_F(FaultProxyTest, StopDropsHeldRequests) {
  // The empty method matches any, and '$' limits the rule to the collection itself, not single
  // objects or targets with a query.
  ASSERT_FALSE(proxy_->Hold("", "/configmaps$"));
  const std::string name = UniqueName("dropped");
  HttpRequest req;
  req.method = "POST";
  req.url = proxy_->url() + ConfigMaps();
  req.body = json{{"metadata", {{"name", name}}}}.dump();
  req.headers = {"Content-Type: application/json"};
  req.timeout = 1s;
  EXPECT_FALSE(HttpsDo(req, TlsFiles{proxy_->ca_file(), env_->client_cert_file, env_->client_key_file}).ok());
  ASSERT_TRUE(proxy_->WaitForHeld(1, 10s));
  // Stopped explicitly, while the request is held; the fixture's later reset of proxy_ stops it
  // again.
  proxy_->Stop();
  std::this_thread::sleep_for(500ms);  // shows that nothing arrives late
  // Asks the server directly, since the proxy is down.
  EXPECT_EQ(env_->Api("GET", ConfigMaps() + "/" + name)->status, 404);
}

TEST_F(FaultProxyTest, CutWatchesAbruptlyOrGracefullyByResource) {
  auto secrets = WatchViaProxy(Secrets() + "?watch=true&resourceVersion=" + ListVersion(Secrets()));
  auto cms = WatchViaProxy(ConfigMaps() + "?watch=true&resourceVersion=" + ListVersion(ConfigMaps()));
  // Both streams must be registered before the cut, as CutWatches() affects only those open at
  // that moment.
  ASSERT_TRUE(proxy_->WaitForWatches(2, "", 10s));
  EXPECT_EQ(proxy_->ActiveWatches("secrets"), 1u);

  // Only the secrets stream breaks, mid-stream, as a broken connection.
  EXPECT_EQ(proxy_->CutWatches("secrets"), 1);
  ASSERT_TRUE(secrets->WaitFinished(10s));
  // The chunked body lacks its terminating chunk, which the client reports as a transfer error. A
  // watch client may treat the two endings differently, so the proxy must keep them apart.
  EXPECT_NE(secrets->transfer_error(), "") << "an abrupt cut must not look like a clean end";
  EXPECT_EQ(proxy_->ActiveWatches("configmaps"), 1u);
  // An event arriving after the cut proves that the other stream still works, not merely that it
  // is still counted.
  ASSERT_EQ(env_->Api("POST", ConfigMaps(), json{{"metadata", {{"name", "after-cut"}}}}.dump())->status, 201);
  auto line = cms->NextLine(10s);
  ASSERT_TRUE(line) << cms->transfer_error();
  EXPECT_EQ(json::parse(*line)["object"]["metadata"]["name"], "after-cut");

  // A graceful cut ends the stream as the server does at its timeout.
  EXPECT_EQ(proxy_->CutWatches("", true), 1);
  ASSERT_TRUE(cms->WaitFinished(10s));
  EXPECT_EQ(cms->transfer_error(), "");
  EXPECT_EQ(proxy_->ActiveWatches(), 0u);
  EXPECT_EQ(proxy_->CutWatches(), 0);

  // New watches work after cuts.
  auto again = WatchViaProxy(Secrets() + "?watch=true&resourceVersion=" + ListVersion(Secrets()));
  ASSERT_TRUE(proxy_->WaitForWatches(1, "secrets", 10s));
  ASSERT_EQ(env_->Api("POST", Secrets(), json{{"metadata", {{"name", "after-cut"}}}}.dump())->status, 201);
  EXPECT_TRUE(again->NextLine(10s));
}

TEST_F(FaultProxyTest, RefusesClientsWithoutCertificateLikeTheServer) {
  // Empty file names mean no client certificate. The call itself must succeed: the proxy completes
  // the TLS handshake and refuses over HTTP, so the client gets a readable Status rather than a
  // broken connection.
  auto anon = ApiCall(proxy_->url(), TlsFiles{proxy_->ca_file(), "", ""}, "GET", "/api/v1/namespaces");
  ASSERT_TRUE(anon.ok()) << anon.error().message();
  EXPECT_EQ(anon->status, 401);
  EXPECT_EQ(anon->json["reason"], "Unauthorized");
}

}  // namespace
}  // namespace qv::testinfra
