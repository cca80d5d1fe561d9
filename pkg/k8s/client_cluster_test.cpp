// The typed client against the test control plane: every catalogued operation and its error
// predicates, faithful updates, cancellation and deadlines, connection reuse, bad answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "test/cluster/cluster_test_util.h"
#include "pkg/k8s/codec.h"
#include "test/faultproxy/api_server_proxy.h"
#include "test/faultproxy/fault_proxy.h"
#include "test/wait/eventually.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// Gives each test a client for the shared test cluster and a helper that makes namespaces. Tests
// work in namespaces of their own, so fixed names such as "dorvo-auth" do not collide between
// them.
class ClientCluster : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, so the test body does not run with a null client. The namespace
  // helper comes last because it is built from the client.
  void SetUp() override {
    auto env = testinfra::ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    env_ = *env;
    client_ = testing::ClientFor(env_.kubeconfig);
    ASSERT_NE(client_, nullptr);
    ns_ = std::make_unique<testing::Namespaces>(client_);
  }
  // A client through a fault proxy in front of the API server.
  std::shared_ptr<RestClientset> ProxiedClient(testinfra::FaultProxy& proxy) {
    // Start and WriteKubeconfig return an error value, so false means success. The proxy has to
    // run before its kubeconfig is written and has to outlive the client returned here.
    EXPECT_FALSE(proxy.Start());
    std::string path = "/tmp/qv-k8s-proxy-" + testinfra::UniqueName("kc");
    EXPECT_FALSE(proxy.WriteKubeconfig(path));
    auto c = testing::ClientFor(path);
    // The kubeconfig is needed only while the client is built, so the file can go at once.
    std::remove(path.c_str());
    return c;
  }
  testinfra::ClusterEnv env_;
  std::shared_ptr<RestClientset> client_;
  // Declared after client_, so it is destroyed before the fixture lets go of the client.
  std::unique_ptr<testing::Namespaces> ns_;
  ctx::Context bg_ = ctx::Context::Background();
};

// Takes one secret through create, read, update and delete, and checks at each step that a failure
// matches its own predicate and not a neighbouring one.
TEST_F(ClientCluster, NamespacesAndSecrets) {
  const std::string ns = ns_->Make();
  auto list = client_->ListNamespaces(bg_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // The list covers the whole cluster, so the test looks for its own namespace instead of
  // comparing the full result.
  auto got = std::find_if(list->begin(), list->end(), [&](const Namespace& n) { return n.metadata.name == ns; });
  ASSERT_NE(got, list->end());
  EXPECT_EQ(got->phase, "Active");
  EXPECT_NE(got->metadata.creationTimestamp, Time{});

  EXPECT_TRUE(IsNotFound(client_->GetSecret(bg_, ns, "dorvo-auth").error()));
  // The explicit length is needed: the first byte is NUL, and a plain C string would end there.
  // Bytes that are not valid text show that the data passes through unchanged.
  const std::string binary("\x00\xff\x01 bytes", 8);
  auto created = client_->CreateSecret(bg_, ns, testing::OpaqueSecret("dorvo-auth", {{"bin", binary}, {"t", "x"}}));
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(created->metadata.uid.empty());
  EXPECT_FALSE(created->metadata.resourceVersion.empty());
  auto again = client_->CreateSecret(bg_, ns, testing::OpaqueSecret("dorvo-auth", {}));
  EXPECT_TRUE(IsAlreadyExists(again.error())) << again.error().message();
  // The API answers both an existing name and a stale version with HTTP 409, so the status alone
  // cannot tell them apart. This check and its mirror after the stale update keep the two
  // predicates separate.
  EXPECT_FALSE(IsConflict(again.error()));

  auto read = client_->GetSecret(bg_, ns, "dorvo-auth");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->data.at("bin"), binary);
  EXPECT_EQ(read->metadata.uid, created->metadata.uid);
  // The copy keeps the resourceVersion of the read. The first update with it succeeds and moves
  // the stored version on, which is why sending the same copy again must conflict.
  Secret changed = *read;
  changed.data["t"] = "y";
  changed.metadata.annotations["qv/mark"] = "true";
  auto updated = client_->UpdateSecret(bg_, ns, changed);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_NE(updated->metadata.resourceVersion, read->metadata.resourceVersion);
  EXPECT_EQ(updated->metadata.uid, read->metadata.uid);
  EXPECT_EQ(updated->metadata.annotations.at("qv/mark"), "true");
  auto stale = client_->UpdateSecret(bg_, ns, changed);  // still carries the old version
  EXPECT_TRUE(IsConflict(stale.error())) << stale.error().message();
  EXPECT_FALSE(IsAlreadyExists(stale.error()));

  // The server requires valid JSON under this key for this secret type. The refusal is neither a
  // missing object, a duplicate nor a conflict, so none of the three predicates may accept it.
  auto invalid = testing::OpaqueSecret("bad", {{".dockerconfigjson", "not json"}});
  invalid.type = "kubernetes.io/dockerconfigjson";
  auto rejected = client_->CreateSecret(bg_, ns, invalid);
  ASSERT_FALSE(rejected.ok());
  EXPECT_FALSE(IsNotFound(rejected.error()) || IsAlreadyExists(rejected.error()) || IsConflict(rejected.error()));

  // DeleteSecret returns an error value: false means deleted. The second delete must then report
  // not found, not succeed quietly.
  EXPECT_FALSE(client_->DeleteSecret(bg_, ns, "dorvo-auth"));
  EXPECT_TRUE(IsNotFound(client_->DeleteSecret(bg_, ns, "dorvo-auth")));
  EXPECT_TRUE(IsNotFound(client_->GetSecret(bg_, ns, "dorvo-auth").error()));
  // an empty name would address the collection: refused before any request
  EXPECT_TRUE(client_->DeleteSecret(bg_, ns, ""));
  // Not found can also refer to the namespace, so a create can return it too.
  EXPECT_TRUE(IsNotFound(client_->CreateSecret(bg_, "qv-no-such-namespace", testing::OpaqueSecret("s", {})).error()));
}

TEST_F(ClientCluster, ServiceAccounts) {
  // The test counts on the "default" account being there once Make(true) returns, since it reads
  // it straight away.
  const std::string ns = ns_->Make(true);
  auto sa = client_->GetServiceAccount(bg_, ns, "default");
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  EXPECT_TRUE(sa->imagePullSecrets.empty());
  // withRef keeps the version that was read, so its first update passes and its second one
  // conflicts.
  ServiceAccount withRef = *sa;
  withRef.imagePullSecrets.push_back({"dorvo-auth"});
  auto updated = client_->UpdateServiceAccount(bg_, ns, withRef);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  ASSERT_EQ(updated->imagePullSecrets.size(), 1u);
  EXPECT_NE(updated->metadata.resourceVersion, sa->metadata.resourceVersion);
  EXPECT_TRUE(IsConflict(client_->UpdateServiceAccount(bg_, ns, withRef).error()));

  // a fresh object without a resource version replaces the stored one unconditionally
  ServiceAccount fresh;
  fresh.metadata.name = "default";
  fresh.metadata.labels["restored"] = "yes";
  fresh.imagePullSecrets = {{"a"}, {"b"}};
  auto forced = client_->UpdateServiceAccount(bg_, ns, fresh);
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  // The same uid shows that the stored account was updated in place, not deleted and created
  // again.
  EXPECT_EQ(forced->metadata.uid, sa->metadata.uid);
  EXPECT_EQ(forced->imagePullSecrets, (std::vector<LocalObjectReference>{{"a"}, {"b"}}));
  EXPECT_EQ(forced->metadata.labels.at("restored"), "yes");

  EXPECT_TRUE(IsNotFound(client_->GetServiceAccount(bg_, ns, "nobody").error()));
  // An update does not create: without a stored account of that name even an unconditional update
  // is not found.
  fresh.metadata.name = "nobody";
  EXPECT_TRUE(IsNotFound(client_->UpdateServiceAccount(bg_, ns, fresh).error()));
}

TEST_F(ClientCluster, ListServiceAccountsGivesAccountsThatUpdateAsRead) {
  const std::string ns = ns_->Make(true);
  const std::string saPath = "/api/v1/namespaces/" + ns + "/serviceaccounts";
  testing::Raw(*client_, "POST", saPath,
               Json{{"metadata", {{"name", "builder"}, {"annotations", {{"qv.test/a", "1"}}}}},
                    {"automountServiceAccountToken", false}});
  auto listed = client_->ListServiceAccounts(bg_, ns);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& sa : *listed) names.push_back(sa.metadata.name);
  // This comparison also fixes the order, which the loop below needs: it takes the front of the
  // list as "builder".
  EXPECT_EQ(names, (std::vector<std::string>{"builder", "default"}));
  // A listed account carries its original: fields the records do not model survive the update.
  // The cluster's own controllers may change a new account meanwhile: a conflict reads it again.
  errors::Error updated;
  // The first attempt uses the list read above; later ones list again to get the new version. Only
  // a conflict leads to another attempt, at most five in all. Success or a different error ends
  // the loop, and the check after it reports what is left in updated.
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt > 0) listed = client_->ListServiceAccounts(bg_, ns);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ServiceAccount builder = listed->front();
    EXPECT_EQ(builder.metadata.annotations.at("qv.test/a"), "1");
    builder.imagePullSecrets.push_back({"dorvo-auth"});
    auto result = client_->UpdateServiceAccount(bg_, ns, builder);
    updated = result.ok() ? errors::Error() : result.error();
    if (!updated || !IsConflict(updated)) break;
  }
  ASSERT_FALSE(updated) << updated.message();
  // Read as raw JSON, because a field the typed record does not model can only be seen there.
  Json after = testing::Raw(*client_, "GET", saPath + "/builder");
  EXPECT_EQ(after["automountServiceAccountToken"], false);
  EXPECT_EQ(after["imagePullSecrets"], Json::array({{{"name", "dorvo-auth"}}}));
  // An empty namespace is refused, so the call must not turn into a list over all namespaces.
  EXPECT_TRUE(client_->ListServiceAccounts(bg_, "").error());
}

TEST_F(ClientCluster, Leases) {
  const std::string ns = ns_->Make();
  EXPECT_TRUE(IsNotFound(client_->GetLease(bg_, ns, "lock").error()));
  Lease l;
  l.metadata.name = "lock";
  l.holderIdentity = "host-a";
  l.leaseDurationSeconds = 15;
  l.renewTime = std::chrono::system_clock::now();
  auto created = client_->CreateLease(bg_, ns, l);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(IsAlreadyExists(client_->CreateLease(bg_, ns, l).error()));
  auto got = client_->GetLease(bg_, ns, "lock");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->holderIdentity, "host-a");
  // The API stores this time in microseconds, while the system clock may count nanoseconds:
  // 1.234567891 s comes back as 1.234567 s. Both sides are cut to microseconds before they are
  // compared.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(got->renewTime->time_since_epoch()),
            std::chrono::duration_cast<std::chrono::microseconds>(l.renewTime->time_since_epoch()));
  got->holderIdentity = "host-b";
  got->leaseTransitions = 1;
  auto updated = client_->UpdateLease(bg_, ns, *got);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->holderIdentity, "host-b");
  // The object in got still has the version from before the update, so sending it again conflicts.
  EXPECT_TRUE(IsConflict(client_->UpdateLease(bg_, ns, *got).error()));
}

// Fields the records do not model survive an update of an object read with Get and of one
// delivered by the informer.
TEST_F(ClientCluster, UpdatesKeepUnmodelledFields) {
  const std::string ns = ns_->Make(true);
  const std::string cm = "/api/v1/namespaces/" + ns + "/configmaps";
  Json owner = testing::Raw(*client_, "POST", cm, Json{{"metadata", {{"name", "owner"}}}});
  // The reference carries the uid of a real object, because the cluster's garbage collector
  // removes objects whose owner does not exist.
  Json ownerRef = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"}, {"uid", owner["metadata"]["uid"]}};
  const std::string saPath = "/api/v1/namespaces/" + ns + "/serviceaccounts";
  testing::Raw(*client_, "POST", saPath,
               Json{{"metadata", {{"name", "rich"}, {"labels", {{"l", "1"}}}, {"annotations", {{"a", "2"}}},
                                  {"finalizers", {"qv.test/keep"}}, {"ownerReferences", {ownerRef}}}},
                    {"secrets", {{{"name", "s1"}}, {{"name", "s2"}}}},
                    {"automountServiceAccountToken", false},
                    {"imagePullSecrets", {{{"name", "pull-1"}}}}});
  const std::string secPath = "/api/v1/namespaces/" + ns + "/secrets";
  testing::Raw(*client_, "POST", secPath,
               Json{{"metadata", {{"name", "dorvo-auth"}, {"labels", {{"l", "1"}}}, {"finalizers", {"qv.test/keep"}},
                                  {"ownerReferences", {ownerRef}}}},
                    {"type", "Opaque"}, {"immutable", false}, {"data", {{"k", "dg=="}}}});

  // Checks that an update changed what was meant and nothing else: the raw object from before,
  // with the expected change applied, must equal the raw object now. Both sides drop
  // resourceVersion and managedFields, which the server itself rewrites on a write. The earlier
  // state is taken by value, so the caller's copy stays as it was.
  auto compare = [&](const std::string& path, Json before, const std::function<void(Json&)>& expectChange) {
    Json after = testing::Raw(*client_, "GET", path);
    expectChange(before);
    for (Json* j : {&before, &after}) {
      (*j)["metadata"].erase("resourceVersion");
      (*j)["metadata"].erase("managedFields");
    }
    EXPECT_EQ(after, before);
  };

  // the token controller adds its token to `secrets` once: wait for that write to settle
  testwait::Eventually([&] { return testing::Raw(*client_, "GET", saPath + "/rich")["secrets"].size() >= 3; }, 10s);
  // Two secrets from the request plus the controller's token make three. Were that write still to
  // come, it could fall between the read and the update below and cause a conflict or a false
  // difference.
  ASSERT_EQ(testing::Raw(*client_, "GET", saPath + "/rich")["secrets"].size(), 3u);

  // service account read with Get
  Json saBefore = testing::Raw(*client_, "GET", saPath + "/rich");
  auto sa = client_->GetServiceAccount(bg_, ns, "rich");
  ASSERT_TRUE(sa.ok());
  sa->imagePullSecrets.push_back({"dorvo-auth"});
  ASSERT_TRUE(client_->UpdateServiceAccount(bg_, ns, *sa).ok());
  // The list grows from pull-1 to pull-1, dorvo-auth; all other fields must be as before.
  compare(saPath + "/rich", saBefore, [](Json& j) { j["imagePullSecrets"].push_back({{"name", "dorvo-auth"}}); });

  // service account as the informer delivers it
  auto factory = client_->NewInformerFactory(std::chrono::seconds(0));
  auto& inf = factory->ServiceAccounts();
  auto [stop, cancel] = ctx::Context::WithCancel(bg_);
  factory->Start(stop);
  ASSERT_TRUE(inf.WaitForCacheSync(stop));
  // Read again after the first update: this is both the new base for compare and the version the
  // cache has to reach. An update from an older cached object would conflict.
  saBefore = testing::Raw(*client_, "GET", saPath + "/rich");
  std::shared_ptr<const ServiceAccount> cached;
  testwait::Eventually([&] {  // the cache catches up with the update above
    cached = inf.Get(ns + "/rich");
    return cached && cached->metadata.resourceVersion == saBefore["metadata"]["resourceVersion"];
  }, 4s);
  ASSERT_NE(cached, nullptr);
  ASSERT_EQ(cached->metadata.resourceVersion, saBefore["metadata"]["resourceVersion"]);
  // The cache hands out a shared const object, so the change is made on a copy.
  ServiceAccount notified = *cached;
  // Removes pull-1 and leaves dorvo-auth, the same change that the callback below makes to the raw
  // JSON.
  notified.imagePullSecrets.erase(notified.imagePullSecrets.begin());
  ASSERT_TRUE(client_->UpdateServiceAccount(bg_, ns, notified).ok());
  compare(saPath + "/rich", saBefore, [](Json& j) { j["imagePullSecrets"].erase(0); });
  cancel();

  // secret
  Json secBefore = testing::Raw(*client_, "GET", secPath + "/dorvo-auth");
  auto sec = client_->GetSecret(bg_, ns, "dorvo-auth");
  ASSERT_TRUE(sec.ok());
  sec->data["k"] = "w";
  sec->metadata.annotations["qv/mark"] = "true";
  ASSERT_TRUE(client_->UpdateSecret(bg_, ns, *sec).ok());
  // The record holds plain bytes while the raw JSON holds base64, so the "w" set above appears as
  // "dw==". The annotations object did not exist before; indexing creates it.
  compare(secPath + "/dorvo-auth", secBefore, [](Json& j) {
    j["data"]["k"] = "dw==";
    j["metadata"]["annotations"]["qv/mark"] = "true";
  });

  // let the namespace go
  for (const std::string& p : {saPath + "/rich", secPath + "/dorvo-auth"}) {
    // A finalizer keeps its object, and with it the namespace, from being deleted. The lambda runs
    // at once and returns the current object without its finalizers, so the PUT carries a fresh
    // version.
    testing::Raw(*client_, "PUT", p, [&] {
      Json j = testing::Raw(*client_, "GET", p);
      j["metadata"].erase("finalizers");
      return j;
    }());
  }
}

// The proxy holds secret reads back for 5 s, so a call that returns in a fraction of that was
// ended by its context and not by an answer.
TEST_F(ClientCluster, DeadlineAndCancellationEndAPendingCall) {
  testinfra::FaultProxy proxy(testinfra::FaultProxy::ForCluster(env_));
  auto client = ProxiedClient(proxy);
  ASSERT_NE(client, nullptr);
  const std::string ns = ns_->Make();
  ASSERT_FALSE(proxy.Delay("GET", "/secrets/", 5s));

  auto [dl, cancelDl] = ctx::Context::WithTimeout(bg_, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = client->GetSecret(dl, ns, "dorvo-auth");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrDeadlineExceeded())) << r.error().message();
  // The lower limit leaves 10 ms for timer differences and shows that the call did wait for its
  // 300 ms deadline. The upper one is far below the 5 s delay.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1s);

  auto [cc, cancel] = ctx::Context::WithCancel(bg_);
  // The thread keeps its own copy of the cancel function and calls it while GetSecret below is
  // pending.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  t0 = std::chrono::steady_clock::now();
  r = client->GetSecret(cc, ns, "dorvo-auth");
  took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT: an early return would destroy a thread that is still joinable,
  // which ends the whole process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled())) << r.error().message();
  EXPECT_LT(took, 700ms);

  // an already cancelled context sends nothing
  auto before = proxy.requests();
  // cc was cancelled above. The request count at the proxy shows that the call failed before
  // anything was sent, which the error alone would not prove.
  EXPECT_TRUE(errors::Is(client->GetSecret(cc, ns, "x").error(), ctx::ErrCanceled()));
  EXPECT_EQ(proxy.requests(), before);

  proxy.Reset();  // the client is usable afterwards
  EXPECT_TRUE(IsNotFound(client->GetSecret(bg_, ns, "dorvo-auth").error()));
}

// Connections are counted where they arrive: at a TCP proxy in front of the API server.
TEST_F(ClientCluster, ConcurrentCallsReuseConnections) {
  const std::string ns = ns_->Make();
  auto cfg = LoadKubeconfig(env_.kubeconfig);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto proxy = testinfra::ProxyAPIServer(*cfg);
  ASSERT_NE(proxy, nullptr);
  auto made = RestClientset::New(*cfg);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto client = *made;
  // Twenty calls one after the other; the not found answers are complete responses, so the
  // connection can be used again after each.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(IsNotFound(client->GetSecret(bg_, ns, "x").error()));
  EXPECT_EQ(proxy->accepted(), 1u);  // kept alive
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads each make ten creates and ten reads, 160 calls in all. The thread number is
  // captured by value because the loop goes on changing t while the threads run.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto s = testing::OpaqueSecret("s-" + std::to_string(t) + "-" + std::to_string(i), {{"k", "v"}});
        // Failures are counted in an atomic and checked on the main thread after the joins.
        if (!client->CreateSecret(bg_, ns, s).ok()) ++failures;
        if (!client->GetSecret(bg_, ns, s.metadata.name).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight callers need at most eight connections at once, so ten leaves a little room, while a
  // connection for each call would give well over a hundred.
  EXPECT_LE(proxy->accepted(), 10u);  // at most one per concurrent caller
}

TEST_F(ClientCluster, ListsPageThroughContinueTokensAndRefuseMoreThanTheBound) {
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) made.push_back(ns_->Make());
  auto cfg = LoadKubeconfig(env_.kubeconfig);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Builds a client with its own list limits. ASSERT cannot be used in a lambda that returns a
  // value, so a failure gives null and the callers assert on that.
  auto withList = [&](ListOptions opts) {
    auto c = RestClientset::New(*cfg, opts);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  };
  // Two a page: the cluster's own four namespaces and these three take four pages or more.
  auto paged = withList({.pageSize = 2, .maxItems = kMaxListItems});
  ASSERT_NE(paged, nullptr);
  auto list = paged->ListNamespaces(bg_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (auto& n : *list) names.push_back(n.metadata.name);
  // A lower limit, not an exact count, because other namespaces may exist in the shared cluster.
  EXPECT_GE(names.size(), 7u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));  // the API's order, each once
  // In a sorted list equal names stand next to each other, so this finds an entry that two pages
  // both returned.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const auto& want : made) EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  for (const char* want : {"default", "kube-system"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // The informers list through a path of their own, which must follow the pages too. Its
  // resourceVersion is where the watch that follows a list starts.
  auto lw = paged->NewListerWatchers();
  auto informerList = lw.namespaces->List(bg_);
  ASSERT_TRUE(informerList.ok()) << informerList.error().message();
  EXPECT_GE(informerList->items.size(), 7u);
  EXPECT_FALSE(informerList->resourceVersion.empty());

  // The bound counts over all pages, whether it falls inside a page or at its end.
  for (size_t bound : {3u, 4u}) {
    // With two items a page, a bound of 3 is passed in the middle of the second page. A bound of 4
    // is met exactly at the end of that page, and the list must still be refused because more
    // pages follow, not returned cut short.
    auto bounded = withList({.pageSize = 2, .maxItems = bound});
    ASSERT_NE(bounded, nullptr);
    const std::string want =
        "failed to list namespaces: more than " + std::to_string(bound) + " items, the bound of one list";
    auto refused = bounded->ListNamespaces(bg_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), want);
    // The informers' list must refuse with the same message, so a cache is not filled from a
    // partial list.
    auto refusedInformer = bounded->NewListerWatchers().namespaces->List(bg_);
    ASSERT_FALSE(refusedInformer.ok());
    EXPECT_EQ(refusedInformer.error().message(), want);
  }
  // The same bound in one page (the server sends everything at once).
  auto onePage = withList({.pageSize = 500, .maxItems = 3});
  ASSERT_NE(onePage, nullptr);
  auto refused = onePage->ListNamespaces(bg_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to list namespaces: more than 3 items, the bound of one list");

  // Bytes count over all pages as well: one namespace a page, a bound that holds any one page of
  // them but not the whole list.
  auto first = env_.Api("GET", "/api/v1/namespaces?limit=1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // A bound of one byte is passed by the first page. The other is passed only by adding pages up:
  // if the first page has 900 bytes the bound is 2700, while seven pages of that size have 6300.
  for (size_t maxBytes : {size_t(1), 3 * first->body.size()}) {
    SCOPED_TRACE(maxBytes);
    auto byBytes = withList({.pageSize = 1, .maxItems = kMaxListItems, .maxBytes = maxBytes});
    ASSERT_NE(byBytes, nullptr);
    const std::string want = "failed to list namespaces: more than " + std::to_string(maxBytes) +
                             " bytes over all pages, the bound of one list";
    auto refusedBytes = byBytes->ListNamespaces(bg_);
    ASSERT_FALSE(refusedBytes.ok());
    EXPECT_EQ(refusedBytes.error().message(), want);
    auto refusedInformer = byBytes->NewListerWatchers().namespaces->List(bg_);
    ASSERT_FALSE(refusedInformer.ok());
    EXPECT_EQ(refusedInformer.error().message(), want);
  }
}

// Feeds the client answers it cannot use and expects an error from each, not a half-filled record.
TEST_F(ClientCluster, MalformedAnswersAreErrors) {
  testinfra::FaultProxy proxy(testinfra::FaultProxy::ForCluster(env_));
  auto client = ProxiedClient(proxy);
  ASSERT_NE(client, nullptr);
  // In order: text that is not JSON, metadata of the wrong type, data that is not base64, a second
  // JSON value after a complete one, and an error status whose body is not JSON.
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, "this is not json"},
      {200, R"({"kind":"Secret","metadata":"wrong"})"},
      {200, R"({"kind":"Secret","metadata":{"name":"s"},"data":{"k":"%%%"}})"},
      {200, R"({"kind":"Secret","metadata":{"name":"s"}})" "\n{}"},
      {503, "<html>busy</html>"},
  };
  for (const auto& c : cases) {
    // The rule is set for one request, so each case sets its own. The pattern ends in $ to match
    // just the secret named "s".
    ASSERT_FALSE(proxy.FailNext("GET", "/secrets/s$", 1, c.status, c.body));
    auto r = client->GetSecret(bg_, "default", "s");
    // EXPECT lets the remaining cases run after a failure, and the body in the message tells which
    // one it was.
    EXPECT_FALSE(r.ok()) << c.body;
  }
  // The question mark in brackets is a literal one: the pattern matches the list request with its
  // query, not paths below a namespace. The name is a number where a string belongs, so one bad
  // item must fail the whole list.
  ASSERT_FALSE(proxy.FailNext("GET", "^/api/v1/namespaces[?]", 1, 200, R"({"items":[{"metadata":{"name":1}}]})"));
  EXPECT_FALSE(client->ListNamespaces(bg_).ok());
}

}  // namespace
}  // namespace qv::k8s
