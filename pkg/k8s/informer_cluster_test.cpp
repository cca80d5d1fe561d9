// Informers against the test control plane, through the fault proxy: delivery in order, resync,
// metadata-only secrets, outages with missed changes (tombstones), a real 410 after an etcd
// compaction, and an HTTP 410 answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "test/cluster/cluster_test_util.h"
#include "pkg/k8s/codec.h"
#include "test/faultproxy/fault_proxy.h"
#include "test/wait/eventually.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// Notifications about one namespace's objects, as text, in delivery order.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Searches all lines since the start, so one logged before the call satisfies it at once. It
  // says nothing about order; tests that care compare Lines().
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) {
    auto v = Lines();
    return static_cast<size_t>(std::count(v.begin(), v.end(), line));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Turns notifications into lines such as "add x" or "tombstone x", keeping only objects in
// namespace `ns` or the namespace itself, since the informers see the whole cluster. The handler
// keeps a reference to `log`, which must outlive the delivery threads.
template <class T>
ResourceEventHandler<T> Recording(Log& log, std::string ns) {
  // the token controller's secrets come and go on their own schedule: left out
  auto mine = [ns](const T& o) {
    // A Namespace object has an empty namespace_ and is matched by its own name.
    return (o.metadata.namespace_ == ns || o.metadata.name == ns) && o.metadata.name.rfind("default-token-", 0) != 0;
  };
  return {
      .OnAdd = [&log, mine](const T& o) { if (mine(o)) log.Add("add " + o.metadata.name); },
      .OnUpdate =
          [&log, mine](const T& o, const T& n) {
            if (!mine(n)) return;
            // An unchanged version marks a resync, because a real update reaches the handler only
            // when the versions differ.
            log.Add((o.metadata.resourceVersion == n.metadata.resourceVersion ? "resync " : "update ") + n.metadata.name);
          },
      .OnDelete =
          [&log, mine](const DeletedObject<T>& d) {
            if (auto* o = std::get_if<T>(&d)) {
              if (mine(*o)) log.Add("delete " + o->metadata.name);
            } else {
              auto& t = std::get<DeletedFinalStateUnknown<T>>(d);
              if (mine(t.obj)) log.Add("tombstone " + t.obj.metadata.name);
            }
          },
  };
}

// Gives the tests two clients: admin_ talks to the cluster directly and makes the changes, client_
// goes through the proxy and feeds the informers. Injected faults and the request log thus concern
// the informers alone.
class InformerCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testinfra::ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    env_ = *env;
    admin_ = testing::ClientFor(env_.kubeconfig);
    ASSERT_NE(admin_, nullptr);
    ns_ = std::make_unique<testing::Namespaces>(admin_);
    proxy_ = std::make_unique<testinfra::FaultProxy>(testinfra::FaultProxy::ForCluster(env_));
    // The result is true on failure, so ASSERT_FALSE is the check for success here and on the
    // similar calls below.
    ASSERT_FALSE(proxy_->Start());
    std::string path = "/tmp/qv-k8s-inf-" + testinfra::UniqueName("kc");
    ASSERT_FALSE(proxy_->WriteKubeconfig(path));
    client_ = testing::ClientFor(path);
    // The file is needed only while ClientFor reads it; removing it before the assertion cleans up
    // even when that fails.
    std::remove(path.c_str());
    ASSERT_NE(client_, nullptr);
    std::tie(stop_, cancel_) = ctx::Context::WithCancel(ctx::Context::Background());
  }
  // The factory goes before the proxy, so its threads are joined while their connections still
  // have a peer. cancel_ is empty when SetUp stopped early.
  void TearDown() override {
    if (cancel_) cancel_();
    factory_.reset();
    proxy_.reset();
  }
  // A resync of 0 starts no resync thread, which lets tests compare the log exactly. The short
  // back-off keeps repeated failures within the tests' waits. A second call destroys the previous
  // factory and invalidates its reference.
  InformerFactory& Factory(std::chrono::milliseconds resync = 0ms, const InformerScope& scope = {}) {
    InformerOptions o;
    o.resync = resync;
    o.backoffInitial = 50ms;
    o.backoffMax = 200ms;
    factory_ = client_->NewInformerFactory(o, scope);
    return *factory_;
  }
  size_t Lists(const std::string& resource) {
    size_t n = 0;
    for (auto& r : proxy_->RequestLog()) {
      // List requests begin with "?limit=" and watches with "?watch=1", so the prefix counts lists
      // only.
      if (r.rfind("GET /api/v1/" + resource + "?limit=", 0) == 0) ++n;
    }
    return n;
  }
  // Creates the secret when it cannot be read, otherwise changes its key "k", so the first call
  // for a name gives an add and a later one with another value an update. A failure is recorded,
  // and an empty Secret returned.
  Secret Put(const std::string& ns, const std::string& name, const std::string& value) {
    auto got = admin_->GetSecret(bg_, ns, name);
    if (!got.ok()) {
      auto c = admin_->CreateSecret(bg_, ns, testing::OpaqueSecret(name, {{"k", value}}));
      EXPECT_TRUE(c.ok()) << c.error().message();
      return c.ok() ? *c : Secret{};
    }
    got->data["k"] = value;
    auto u = admin_->UpdateSecret(bg_, ns, *got);
    EXPECT_TRUE(u.ok()) << u.error().message();
    return u.ok() ? *u : Secret{};
  }

  testinfra::ClusterEnv env_;
  std::shared_ptr<RestClientset> admin_, client_;
  std::unique_ptr<testing::Namespaces> ns_;
  std::unique_ptr<testinfra::FaultProxy> proxy_;
  Log logs_[3];  // outlive the factory, whose handlers write to them
  std::unique_ptr<InformerFactory> factory_;
  ctx::Context stop_;
  ctx::CancelFunc cancel_;
  ctx::Context bg_ = ctx::Context::Background();
};

TEST_F(InformerCluster, DeliversInOrderWithResyncAndSecretsInDigestForm) {
  const std::string ns = ns_->Make(true);
  Put(ns, "before", "1");
  auto& f = Factory(1500ms);
  Log &nsLog = logs_[0], &secLog = logs_[1], &saLog = logs_[2];
  // Added before Start, so the handlers get the initial objects from the first listing and not
  // from a replay of the cache.
  auto r1 = f.Namespaces().AddEventHandler(Recording<Namespace>(nsLog, ns));
  auto r2 = f.Secrets().AddEventHandler(Recording<Secret>(secLog, ns));
  auto r3 = f.ServiceAccounts().AddEventHandler(Recording<ServiceAccount>(saLog, ns));
  ASSERT_TRUE(r1.ok() && r2.ok() && r3.ok());
  f.Start(stop_);
  ASSERT_TRUE(f.Namespaces().WaitForCacheSync(stop_));
  ASSERT_TRUE(f.Secrets().WaitForCacheSync(stop_));
  ASSERT_TRUE(f.ServiceAccounts().WaitForCacheSync(stop_));
  // A filled cache does not mean the handlers have run, as they are called on threads of their
  // own; hence this second wait.
  for (auto* r : {&r1, &r2, &r3}) ASSERT_TRUE(r->value()->WaitForSync(stop_));
  EXPECT_EQ(nsLog.Lines(), std::vector<std::string>{"add " + ns});  // the initial listing
  EXPECT_EQ(secLog.Count("add before"), 1u);

  Put(ns, "s", "1");
  Put(ns, "s", "2");
  ASSERT_FALSE(admin_->DeleteSecret(bg_, ns, "s"));
  ASSERT_TRUE(secLog.WaitFor("delete s"));
  std::vector<std::string> mine;
  for (auto& l : secLog.Lines()) {
    // Lines end with the object's name, so the suffix with its space picks out the secret "s" and
    // not another name that merely ends in that letter.
    if (l.size() > 2 && l.substr(l.size() - 2) == " s") mine.push_back(l);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"add s", "update s", "delete s"}));

  auto sa = admin_->GetServiceAccount(bg_, ns, "default");
  ASSERT_TRUE(sa.ok());
  sa->imagePullSecrets.push_back({"dorvo-auth"});
  ASSERT_TRUE(admin_->UpdateServiceAccount(bg_, ns, *sa).ok());
  ASSERT_TRUE(saLog.WaitFor("update default"));

  // the cache holds secrets with a digest in place of their data, service accounts with their
  // original JSON
  auto cachedSecret = f.Secrets().Get(ns + "/before");
  ASSERT_NE(cachedSecret, nullptr);
  EXPECT_TRUE(cachedSecret->data.empty());
  auto read = admin_->GetSecret(bg_, ns, "before");
  ASSERT_TRUE(read.ok());
  // The digest is checked against data read directly from the API, since the cached secret has
  // none to compute it from.
  EXPECT_EQ(cachedSecret->dataDigest, DataDigest(read->data));
  EXPECT_TRUE(cachedSecret->original.metadataOnly());
  EXPECT_FALSE(cachedSecret->metadata.uid.empty());
  auto cachedSA = f.ServiceAccounts().Get(ns + "/default");
  ASSERT_NE(cachedSA, nullptr);
  EXPECT_NE(Codec::OriginalJSON(cachedSA->original), nullptr);

  // resync: every cached object again, old == new
  ASSERT_TRUE(secLog.WaitFor("resync before", 10s));
  ASSERT_TRUE(saLog.WaitFor("resync default", 10s));
  ASSERT_TRUE(nsLog.WaitFor("resync " + ns, 10s));
}

// Informers scoped by name: the API server filters, so other secrets and service accounts are
// neither cached nor delivered, across the list, the watch and a resync.
TEST_F(InformerCluster, ScopedByNameCachesAndDeliversOnlyThatName) {
  const std::string ns = ns_->Make(true);
  Put(ns, "picked", "1");
  Put(ns, "other", "1");
  // Both secrets exist before the start, so the first listing already has something to filter out.
  auto& f = Factory(1500ms, InformerScope{.secretName = "picked", .serviceAccountName = "default"});
  Log &secLog = logs_[1], &saLog = logs_[2];
  auto r2 = f.Secrets().AddEventHandler(Recording<Secret>(secLog, ns));
  auto r3 = f.ServiceAccounts().AddEventHandler(Recording<ServiceAccount>(saLog, ns));
  ASSERT_TRUE(r2.ok() && r3.ok());
  f.Start(stop_);
  ASSERT_TRUE(f.Secrets().WaitForCacheSync(stop_));
  ASSERT_TRUE(f.ServiceAccounts().WaitForCacheSync(stop_));
  ASSERT_TRUE(r2.value()->WaitForSync(stop_) && r3.value()->WaitForSync(stop_));
  EXPECT_NE(f.Secrets().Get(ns + "/picked"), nullptr);
  EXPECT_EQ(f.Secrets().Get(ns + "/other"), nullptr);
  for (const auto& s : f.Secrets().List()) EXPECT_EQ(s->metadata.name, "picked");
  for (const auto& a : f.ServiceAccounts().List()) EXPECT_EQ(a->metadata.name, "default");

  // Written before "picked": on an unfiltered watch its event would come first, so once "update
  // picked" is logged, a line about "other" would be there too.
  Put(ns, "other", "2");
  Put(ns, "picked", "2");
  ASSERT_TRUE(secLog.WaitFor("update picked"));
  ASSERT_TRUE(secLog.WaitFor("resync picked", 10s));
  for (const auto& line : secLog.Lines()) EXPECT_EQ(line.find("other"), std::string::npos) << line;
  bool listed = false, watched = false;
  for (const auto& r : proxy_->RequestLog()) {
    if (r.rfind("GET /api/v1/secrets?", 0) != 0) continue;
    // The equals sign inside the selector is percent-encoded in the URL, so metadata.name=picked
    // appears with %3D.
    EXPECT_NE(r.find("fieldSelector=metadata.name%3Dpicked"), std::string::npos) << r;
    (r.find("watch=1") != std::string::npos ? watched : listed) = true;
  }
  // Without this the loop could pass having seen no list or no watch at all.
  EXPECT_TRUE(listed && watched);
}

TEST_F(InformerCluster, OutageWithMissedChangesIsRepairedOnce) {
  const std::string ns = ns_->Make();
  Put(ns, "keep", "1");
  Put(ns, "change", "1");
  Put(ns, "vanish", "1");
  auto& f = Factory();
  Log& log = logs_[0];
  auto reg = f.Secrets().AddEventHandler(Recording<Secret>(log, ns));
  f.Start(stop_);
  ASSERT_TRUE((*reg)->WaitForSync(stop_));
  ASSERT_TRUE(proxy_->WaitForWatches(1, "secrets", 10s));
  auto before = log.Lines();

  // a stream cut mid-flight: the informer comes back and sees later changes once
  EXPECT_EQ(proxy_->CutWatches("secrets"), 1);
  Put(ns, "keep", "2");
  ASSERT_TRUE(log.WaitFor("update keep"));

  // an outage: watches refused while objects change
  ASSERT_TRUE(proxy_->WaitForWatches(1, "secrets", 10s));
  ASSERT_FALSE(proxy_->FailNext("GET", "^/api/v1/secrets\\?watch=1", -1, 503));
  proxy_->CutWatches("secrets");
  Put(ns, "change", "2");
  ASSERT_FALSE(admin_->DeleteSecret(bg_, ns, "vanish"));
  Put(ns, "new", "1");
  ASSERT_TRUE(log.WaitFor("tombstone vanish"));
  ASSERT_TRUE(log.WaitFor("update change"));
  ASSERT_TRUE(log.WaitFor("add new"));
  proxy_->Reset();
  ASSERT_TRUE(proxy_->WaitForWatches(1, "secrets", 10s));
  Put(ns, "new", "2");
  // One handler's notifications come in order, and a relist delivers before the watch after it:
  // whatever a relist repeated came before this last change.
  ASSERT_TRUE(log.WaitFor("update new"));
  for (const char* l : {"update keep", "update change", "tombstone vanish", "add new", "update new"}) {
    EXPECT_EQ(log.Count(l), 1u) << l;
  }
  EXPECT_EQ(log.Count("add keep"), 1u);  // relists do not repeat unchanged objects
  EXPECT_EQ(log.Lines().size(), before.size() + 5);
}

TEST_F(InformerCluster, CompactionMakesTheResumedWatchRelist) {
  const std::string ns = ns_->Make();
  Put(ns, "a", "1");
  auto& f = Factory();
  Log& log = logs_[0];
  auto reg = f.Secrets().AddEventHandler(Recording<Secret>(log, ns));
  f.Start(stop_);
  ASSERT_TRUE((*reg)->WaitForSync(stop_));
  ASSERT_TRUE(proxy_->WaitForWatches(1, "secrets", 10s));
  ASSERT_EQ(Lists("secrets"), 1u);
  // Move etcd's revision past the informer's version without touching secrets, compact, and end
  // the stream as at its timeout: the informer resumes from its old version and gets 410. Secret
  // events elsewhere in the cluster (namespaces of earlier tests going away) can move the
  // informer past the compaction point; then the round is repeated.
  for (int round = 0; round < 5 && Lists("secrets") < 2; ++round) {
    std::string rev;
    for (int i = 0; i < 3; ++i) {
      Json cm = testing::Raw(*admin_, "POST", "/api/v1/namespaces/" + ns + "/configmaps",
                             Json{{"metadata", {{"generateName", "bump-"}}}});
      rev = cm["metadata"]["resourceVersion"];
    }
    auto compact = env_.Etcdctl({"compact", rev});
    ASSERT_TRUE(compact.ok() && compact->ok()) << (compact.ok() ? compact->Describe() : compact.error().message());
    ASSERT_TRUE(proxy_->WaitForWatches(1, "secrets", 10s));
    EXPECT_EQ(proxy_->CutWatches("secrets", true), 1);
    testwait::Eventually([&] { return Lists("secrets") >= 2; }, 2s);
  }
  EXPECT_EQ(Lists("secrets"), 2u);
  Put(ns, "a", "2");
  Put(ns, "b", "1");
  ASSERT_TRUE(log.WaitFor("add b"));  // in order: a repeat from the relist would have come before
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"add a", "update a", "add b"}));
}

TEST_F(InformerCluster, HttpGoneAnswerRelistsAtOnce) {
  auto& f = Factory();
  // Only a name so far. The namespace is created after the relist, so its add shows that the new
  // watch works.
  const std::string ns = testinfra::UniqueName("k8s");
  Log& log = logs_[0];
  auto reg = f.Namespaces().AddEventHandler(Recording<Namespace>(log, ns));
  f.Start(stop_);
  ASSERT_TRUE((*reg)->WaitForSync(stop_));
  ASSERT_TRUE(proxy_->WaitForWatches(1, "namespaces", 10s));
  // One answer of 410, after which watches succeed again; a lasting fault would cause relist after
  // relist.
  ASSERT_FALSE(proxy_->FailNext("GET", "^/api/v1/namespaces\\?watch=1", 1, 410));
  proxy_->CutWatches("namespaces", true);
  testwait::Eventually([&] { return Lists("namespaces") >= 2; }, 2s);
  EXPECT_EQ(Lists("namespaces"), 2u);
  // Confirms that the relist came from the injected answer.
  EXPECT_EQ(proxy_->faults_injected(), 1u);
  testing::Raw(*admin_, "POST", "/api/v1/namespaces", Json{{"metadata", {{"name", ns}}}});
  ASSERT_TRUE(log.WaitFor("add " + ns));
  long st = 0;
  testing::Raw(*admin_, "DELETE", "/api/v1/namespaces/" + ns, nullptr, &st);
}

TEST_F(InformerCluster, StopEndsWatchesAndSyncWaits) {
  auto& f = Factory();
  // With each listing refused, the cache cannot sync, and the waits below can end only through
  // `stop`.
  ASSERT_FALSE(proxy_->FailNext("GET", "^/api/v1/serviceaccounts\\?limit=", -1, 503));
  // A handler without callbacks would still get its synced mark, so the failed wait below is due
  // to the missing listing and not to the empty handler.
  auto reg = f.ServiceAccounts().AddEventHandler({});
  f.Start(stop_);
  // Cancels from another thread, because the test's own thread is blocked in the wait.
  std::thread stopper([c = cancel_] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  EXPECT_FALSE(f.ServiceAccounts().WaitForCacheSync(stop_));  // fails only because stop fired
  EXPECT_FALSE((*reg)->WaitForSync(stop_));
  stopper.join();
  factory_.reset();  // joins: no watch remains
  EXPECT_EQ(proxy_->ActiveWatches(), 0u);
}

}  // namespace
}  // namespace qv::k8s
