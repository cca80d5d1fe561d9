// What the watcher costs and how fast it repairs.
//
// 1. The watcher at scale (default 10,000 namespaces): the watcher in this process, its informers
//    over an in-memory cluster (each namespace with its copy, its `default` service account and a
//    token secret, as a create leaves them), the coordination store on a real TLS etcd: the start
//    of watching (time, API and etcd requests, CPU), one steady-state resync (the same, from just
//    before it until every notification was handled; etcd requests from etcd's own metrics),
//    copies deleted every 50 ms from the start of the next resync, each timed until it is back,
//    and a mass repair: the copies of 1,000 namespaces deleted at once, timed until all are back,
//    with the number of holds of the mutex it took.
// 2. A slow lock (every lock takes 20 ms) over ten resync periods of 1 s: the names waiting and
//    this process's resident memory.
// 3. Repair latency, end to end: one replica of the built daemon (its own mount and UTS
//    namespaces: needs root) leads against the test control plane and a throwaway TLS etcd. A user
//    deletes a copy of the auth secret, or edits one data entry; the figure is the time from the
//    API's answer to that write until a read shows the copy as in "default" again.
// 4. --memory KUBECONFIG: peak resident memory of the watcher leading and watching a real control
//    plane (e.g. one filled by `informer_bench setup`), in a process of its own, after the
//    integration was created across it.
//
//   sudo build/bench/watcher_bench [--namespaces 10000] [--resync 30] [--deletions 40] [--mass 1000]
//        [--backlog-namespaces 1000] [--repairs 300] [--skip-scale] [--skip-backlog] [--skip-repairs]
//        [--accounts 5] [--all-accounts]
//   (--accounts: service accounts per namespace in 1, `default` among them; --all-accounts: the
//   scope "*", so every one of them gets the reference and the account informer lists them all)
//   build/bench/watcher_bench --memory KUBECONFIG
//   (3 reads the control plane from $QV_KUBE_STATE, as the tests do)
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/registryadm/registryadm.h"
#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/etcd/session.h"
#include "pkg/k8s/clientset.h"
#include "pkg/k8s/kubeconfig.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"
#include "test/cluster/mount_point.h"
#include "test/e2e_watcher/replica.h"
#include "test/etcd/etcd_fixture.h"
#include "test/fakes/fake_k8s_client.h"
#include "test/fakes/fake_resource_locker.h"
#include "test/watcher/watcher_access.h"

namespace {

using namespace std::chrono_literals;
using qv::testsupport::WatcherAccess;
using namespace qv;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:").
long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

void printDistribution(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-28s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))]; };
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%-28s n=%zu  p50=%.1f ms  p90=%.1f ms  p99=%.1f ms  max=%.1f ms  mean=%.1f ms\n", what, v.size(),
              at(0.50), at(0.90), at(0.99), v.back(), sum / double(v.size()));
}

// ---- 1. repair latency ------------------------------------------------------------------------

int repairLatency(int repairs) {
  auto env = testinfra::ClusterEnv::Load();
  if (!env.ok()) {
    std::printf("repair latency: no control plane (%s)\n", env.error().what());
    return 1;
  }
  testinfra::EtcKubernetesMountPoint mp;
  e2ewatcher::Cluster cluster(*env);
  testinfra::EtcdServer etcd;
  if (auto err = etcd.Start()) {
    std::printf("repair latency: etcd did not start: %s\n", err.what());
    return 1;
  }
  cluster.RemoveIntegrationEverywhere();

  // One namespace per repair: a namespace repaired again and again within seconds is a fight, and
  // the watcher slows its repairs on purpose; this measures the repair itself.
  std::vector<std::string> namespaces;
  for (int i = 0; i < repairs; ++i) {
    namespaces.push_back(testinfra::UniqueName("qvw-bench"));
    cluster.CreateNamespace(namespaces.back());
  }
  e2ewatcher::ReplicaConfig cfg;
  cfg.name = "bench-replica";
  cfg.kubeconfig = env->kubeconfig;
  cfg.etcdCA = etcd.ca_file();
  cfg.etcdCert = etcd.cert_file();
  cfg.etcdKey = etcd.key_file();
  cfg.etcdEndpoint = "127.0.0.1:" + std::to_string(etcd.client_port());
  cfg.leaseName = testinfra::UniqueName("qvw-bench-lease");
  cfg.resyncPeriod = 30;
  cfg.debug = false;
  e2ewatcher::Replica replica(cfg);
  int rc = 0;
  auto cleanup = [&] {
    e2ewatcher::DeleteIntegration(replica.target());
    replica.Signal(SIGTERM);
    replica.WaitExit(30s);
    cluster.RemoveIntegrationEverywhere();
    for (const auto& ns : namespaces) cluster.DeleteNamespace(ns);
    cluster.WaitNamespacesGone(namespaces, 120s);
    cluster.DeleteLease("default", cfg.leaseName);
  };

  if (replica.Start() || !replica.WaitFor("start leading...", 60s) || !cluster.WaitSettled(180s)) {
    std::printf("repair latency: the replica did not lead\n%s\n", replica.Output().c_str());
    cleanup();
    return 1;
  }
  e2ewatcher::Outcome o;
  for (int i = 0; i < 30 && (o = e2ewatcher::CreateIntegration(replica.target(), "tid", "tok", {"r1"})).code != 0; ++i) {
    std::this_thread::sleep_for(1s);
  }
  if (o.code != 0 || !replica.WaitFor("start watching for new namespaces", 30s)) {
    std::printf("repair latency: create failed: %s\n", o.message.c_str());
    cleanup();
    return 1;
  }
  const json reference = e2ewatcher::DataOf(cluster.Secret("default"));
  auto waitRestored = [&](const std::string& ns, Clock::time_point from) -> std::optional<double> {
    for (auto end = from + 30s; Clock::now() < end;) {
      if (e2ewatcher::DataOf(cluster.Secret(ns)) == reference) return ms(Clock::now() - from);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  };

  std::vector<double> deletions, edits;
  int failures = 0;
  for (int i = 0; i < repairs; ++i) {
    const std::string& ns = namespaces[i % namespaces.size()];
    if (!cluster.DeleteSecret(ns)) {
      failures++;
      continue;
    }
    auto t = waitRestored(ns, Clock::now());
    t ? deletions.push_back(*t) : void(failures++);
    std::this_thread::sleep_for(10ms);  // the echo of the repair is handled before the next one
  }
  for (int i = 0; i < repairs; ++i) {
    const std::string& ns = namespaces[i % namespaces.size()];
    if (!cluster.EditSecret(ns, "token_id", "edited-" + std::to_string(i))) {
      failures++;
      continue;
    }
    auto t = waitRestored(ns, Clock::now());
    t ? edits.push_back(*t) : void(failures++);
    std::this_thread::sleep_for(10ms);
  }
  std::printf("== repair latency (1 leader, %zu namespaces, real control plane and TLS etcd)\n", namespaces.size());
  printDistribution("deleted copy -> restored", deletions);
  printDistribution("edited data  -> restored", edits);
  std::printf("repairs not seen within 30 s: %d\n", failures);
  if (failures) rc = 1;
  cleanup();
  return rc;
}

// ---- 2. one resync ----------------------------------------------------------------------------

// Counts the watcher's calls into the coordination store.
class CountingLocker : public coordination::ResourceLocker {
 public:
  explicit CountingLocker(std::shared_ptr<coordination::ResourceLocker> inner) : inner_(std::move(inner)) {}
  errors::Error CreateKey(const ctx::Context& c, const std::string& k) override {
    return count("CreateKey"), inner_->CreateKey(c, k);
  }
  errors::Error DeleteKey(const ctx::Context& c, const std::string& k) override {
    return count("DeleteKey"), inner_->DeleteKey(c, k);
  }
  errors::Result<std::string> GetResourceVersion(const ctx::Context& c, const std::string& id) override {
    count("GetResourceVersion");
    gets_++;
    return inner_->GetResourceVersion(c, id);
  }
  errors::Error LockDistributedMutex(const ctx::Context& c) override { return count("Lock"), inner_->LockDistributedMutex(c); }
  errors::Error CheckHold() override { return inner_->CheckHold(); }
  void Settle(const std::string& write, std::chrono::milliseconds wait) override { inner_->Settle(write, wait); }
  errors::Error CloseSession(const ctx::Context& c) override { return inner_->CloseSession(c); }
  errors::Error SetResourceVersion(const ctx::Context& c, const std::string& id, const std::string& v) override {
    return count("SetResourceVersion"), inner_->SetResourceVersion(c, id, v);
  }
  errors::Error UnlockDistributedMutex(const ctx::Context& c) override {
    return count("Unlock"), inner_->UnlockDistributedMutex(c);
  }
  errors::Result<KeyExistence> IsKeyExists(const ctx::Context& c, const std::string& k) override {
    return count("IsKeyExists"), inner_->IsKeyExists(c, k);
  }
  errors::Error WatchKeyExists(const ctx::Context& c, const std::string& k, int64_t rev,
                               const coordination::KeyChangeHandler& onChange) override {
    return inner_->WatchKeyExists(c, k, rev, onChange);
  }

  std::map<std::string, long> Snapshot() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  long Gets() const { return gets_.load(); }
  long Locks() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_["Lock"];
  }

 private:
  void count(const char* op) {
    std::lock_guard<std::mutex> l(mu_);
    calls_[op]++;
  }
  std::shared_ptr<coordination::ResourceLocker> inner_;
  std::mutex mu_;
  std::map<std::string, long> calls_;  // guarded by mu_
  std::atomic<long> gets_{0};
};

// etcd's own count of handled requests by method (unary calls, and messages received on streams).
std::map<std::string, long> etcdRequests(const testinfra::EtcdServer& etcd) {
  std::map<std::string, long> out;
  auto r = testinfra::ApiCall(etcd.endpoint(), {etcd.ca_file(), etcd.cert_file(), etcd.key_file()}, "GET", "/metrics",
                              "", {"Accept: text/plain"});
  if (!r.ok()) return out;
  std::istringstream in(r->body);
  for (std::string line; std::getline(in, line);) {
    const bool unary = line.rfind("grpc_server_handled_total{", 0) == 0 && line.find("grpc_type=\"unary\"") != std::string::npos;
    const bool stream = line.rfind("grpc_server_msg_received_total{", 0) == 0 &&
                        line.find("grpc_type=\"unary\"") == std::string::npos;
    if (!unary && !stream) continue;
    auto m = line.find("grpc_method=\"");
    if (m == std::string::npos) continue;
    m += 13;
    std::string method = line.substr(m, line.find('"', m) - m) + (stream ? " (stream msgs)" : "");
    out[method] += std::stol(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class M>
void printDelta(const char* title, const M& before, const M& after) {
  long total = 0;
  std::printf("%s:", title);
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    const long d = v - (it == before.end() ? 0 : it->second);
    if (d == 0) continue;
    total += d;
    std::printf("  %s=%ld", k.c_str(), d);
  }
  std::printf("  (total %ld)\n", total);
}

// ---- 1. the watcher at scale ----------------------------------------------------------------------

struct Sample {
  long api = 0;   // API requests (calls and full lists; watch streams are not counted)
  long etcd = 0;  // etcd requests (unary calls and stream messages)
  double cpu = 0;
  Clock::time_point at = Clock::now();
};

long sum(const std::map<std::string, long>& m) {
  long n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

struct Cluster {
  std::shared_ptr<testfakes::FakeK8sClient> k8s = std::make_shared<testfakes::FakeK8sClient>();
  std::atomic<int> secretResyncs{0};
  std::mutex mu;
  std::condition_variable cv;

  // `n` namespaces ("default" and ns-1...), each with its `default` service account (and
  // `accounts` - 1 more) and the token secret the controllers of this Kubernetes give it.
  Cluster(int n, int accounts) {
    const auto created = std::chrono::system_clock::now() - 1h;  // not new: no provisioning by the add handler
    for (int i = 0; i < n; ++i) {
      const std::string ns = i == 0 ? "default" : "ns-" + std::to_string(i);
      k8s->AddNamespace(ns, "Active", created);
      k8s::ServiceAccount sa;
      sa.metadata.name = "default";
      k8s->PutServiceAccount(ns, sa);
      for (int a = 1; a < accounts; ++a) {
        k8s::ServiceAccount more;
        more.metadata.name = "sa-" + std::to_string(a);
        more.metadata.labels = {{"app.kubernetes.io/name", "bench"}, {"team", "t" + std::to_string(a)}};
        more.imagePullSecrets = {{"registry-mirror"}};
        k8s->PutServiceAccount(ns, more);
      }
      k8s::Secret token;
      token.metadata.name = "default-token-x1y2z";
      token.type = "kubernetes.io/service-account-token";
      token.data["token"] = std::string(900, 't');
      k8s->PutSecret(ns, token);
    }
    k8s->informerHooks = k8s::InformerHooks{.onResync = [this](std::string_view kind) {
      if (kind != "secrets") return;
      std::lock_guard<std::mutex> l(mu);
      secretResyncs++;
      cv.notify_all();
    }};
  }
  long apiRequests() { return long(k8s->Calls().size()) + k8s->Lists(); }
  bool waitResync(int n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return secretResyncs.load() >= n; });
  }
};

bool createIntegration(std::shared_ptr<k8s::Client> k8s, std::shared_ptr<coordination::ResourceLocker> store,
                       const scope::Scope& sc = {}) {
  auto adm = registryadm::NewRegistryAdm(log::Logger(), k8s, std::move(store),
                                         {.RegistryHost = "registry.bench", .Scope = sc});
  qvclusteradm::CreateRegistriesIntegrationTask task;
  task.set_token_id("tid");
  task.set_token_value("tok");
  task.add_registry_ids("r1");
  if (auto err = adm->CreateRegistriesIntegration(ctx::Context::Background(), log::Logger(), task)) {
    std::printf("create failed: %s\n", err.what());
    return false;
  }
  return true;
}

struct ScaleFigures {
  double startS = 0, startCpu = 0;
  long startApi = 0, startEtcd = 0;
  double resyncS = 0, resyncCpu = 0;
  long resyncApi = 0, resyncEtcd = 0;
  bool resyncDone = false;
  std::vector<double> repairs;
  int repairsMissed = 0;
  double massS = -1;
  long massHolds = 0;
  int massMissed = 0;
};

// The start of watching, one steady-state resync, deleted copies repaired while the next resync
// is delivered, and a mass repair.
std::optional<ScaleFigures> scaleRun(int n, std::chrono::seconds resync, int deletions, int mass, int accounts,
                                     const scope::Scope& sc) {
  testinfra::EtcdServer etcd;
  if (auto err = etcd.Start()) return std::printf("etcd did not start: %s\n", err.what()), std::nullopt;
  coordination::EtcdTLSFiles files{etcd.ca_file(), etcd.cert_file(), etcd.key_file()};
  auto tls = coordination::getTLSConfig(files);
  if (!tls.ok()) return std::printf("%s\n", tls.error().what()), std::nullopt;
  auto client = etcd::Client::New({.Endpoints = etcd.endpoints(), .DialTimeout = 5s, .TLS = *tls});
  if (!client.ok()) return std::printf("%s\n", client.error().what()), std::nullopt;
  auto session = etcd::Session::New(*client, ctx::Context::WithTimeout(ctx::Context::Background(), 10s).first);
  if (!session.ok()) return std::printf("%s\n", session.error().what()), std::nullopt;
  auto locker = std::make_shared<CountingLocker>(std::make_shared<coordination::EtcdResourceLocker>(
      *client, 10s, coordination::newEtcdMutex(*session, coordination::DistributedMutexPrefix)));

  Cluster cluster(n, accounts);
  watcher::WatcherOptions wopts{.ResyncPeriod = resync};
  wopts.Scope = sc;
  auto w = std::make_shared<watcher::SecretsWatcher>(log::Logger(), cluster.k8s, locker, wopts);
  if (!createIntegration(cluster.k8s, locker, sc)) return std::nullopt;

  auto sample = [&] { return Sample{cluster.apiRequests(), sum(etcdRequests(etcd)), cpuSeconds(), Clock::now()}; };
  ScaleFigures f;
  auto [leader, endLeader] = ctx::Context::WithCancel(ctx::Context::Background());
  // From the start of the informers until the caches are filled and the worker runs.
  Sample s0 = sample();
  if (auto err = WatcherAccess::StartWatching(*w, leader)) return std::printf("start failed: %s\n", err.what()), std::nullopt;
  Sample s1 = sample();
  f.startS = std::chrono::duration<double>(s1.at - s0.at).count();
  f.startCpu = s1.cpu - s0.cpu;
  f.startApi = s1.api - s0.api;
  f.startEtcd = s1.etcd - s0.etcd;

  // 1. The first resync, from just before it until every notification was handled.
  auto drained = [&](std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      if (WatcherAccess::Pending(*w) == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  while (Clock::now() - s0.at < resync - 2s) std::this_thread::sleep_for(50ms);
  drained(60s);  // whatever the start left to do
  Sample r0 = sample();
  if (!cluster.waitResync(1, resync + 30s)) return std::printf("no resync came\n"), std::nullopt;
  const auto resyncAt = Clock::now();
  for (auto end = Clock::now() + 600s; Clock::now() < end;) {
    if (WatcherAccess::Pending(*w) == 0) {
      f.resyncDone = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  Sample r1 = sample();
  f.resyncS = std::chrono::duration<double>(r1.at - resyncAt).count();
  f.resyncCpu = r1.cpu - r0.cpu;
  f.resyncApi = r1.api - r0.api;
  f.resyncEtcd = r1.etcd - r0.etcd;

  // 2. Copies deleted every 50 ms from the start of the next resync on; each timed until the
  // copy is back.
  if (cluster.waitResync(2, resync + 600s)) {
    struct Pending {
      std::string ns;
      Clock::time_point at;
    };
    std::vector<Pending> open;
    auto collectRestored = [&] {  // times each copy that is back
      for (auto it = open.begin(); it != open.end();) {
        if (cluster.k8s->Secret(it->ns, "dorvo-auth")) {
          f.repairs.push_back(ms(Clock::now() - it->at));
          it = open.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(500us);
    };
    for (int i = 0; i < deletions; ++i) {
      const std::string ns = "ns-" + std::to_string(1 + (i * 7919) % (n - 1));
      cluster.k8s->RemoveSecret(ns, "dorvo-auth");
      open.push_back({ns, Clock::now()});
      for (auto next = Clock::now() + 50ms; Clock::now() < next;) collectRestored();
    }
    for (auto end = Clock::now() + 600s; !open.empty() && Clock::now() < end;) collectRestored();
    f.repairsMissed = int(open.size());
  }

  // A mass repair: `mass` copies deleted at once.
  if (mass > 0 && mass < n) {
    const long holds0 = locker->Locks();
    const auto t0 = Clock::now();
    for (int i = 1; i <= mass; ++i) cluster.k8s->RemoveSecret("ns-" + std::to_string(i), "dorvo-auth");
    int missing = mass;
    for (auto end = Clock::now() + 600s; missing > 0 && Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
      missing = 0;
      for (int i = 1; i <= mass; ++i) missing += !cluster.k8s->Secret("ns-" + std::to_string(i), "dorvo-auth");
    }
    f.massS = std::chrono::duration<double>(Clock::now() - t0).count();
    f.massHolds = locker->Locks() - holds0;
    f.massMissed = missing;
  }
  endLeader();
  WatcherAccess::StopWatching(*w);
  return f;
}

int scaleBench(int n, std::chrono::seconds resync, int deletions, int mass, int accounts, bool allAccounts) {
  std::printf("== the watcher with %d namespaces (in-memory cluster, each namespace with its copy, %d service\n"
              "   account(s) and a token secret; TLS etcd on loopback; resync period %lld s; account scope %s)\n",
              n, accounts, static_cast<long long>(resync.count()), allAccounts ? "\"*\"" : "default");
  std::fflush(stdout);
  scope::Scope sc;
  if (allAccounts) {
    auto all = scope::Scope::New({.serviceAccounts = {scope::kAllAccounts}});
    if (!all.ok()) return std::printf("%s\n", all.error().what()), 1;
    sc = *all;
  }
  auto fig = scaleRun(n, resync, deletions, mass, accounts, sc);
  if (!fig) return 1;
  const ScaleFigures& b = *fig;
  std::printf("%-58s %17.2fs\n", "start of watching: time", b.startS);
  std::printf("%-58s %18ld\n", "   API requests", b.startApi);
  std::printf("%-58s %18ld\n", "   etcd requests", b.startEtcd);
  std::printf("%-58s %17.3fs\n", "   CPU time", b.startCpu);
  std::printf("%-58s %17.2fs\n", "one steady-state resync: handled in", b.resyncS);
  std::printf("%-58s %18ld\n", "   API requests", b.resyncApi);
  std::printf("%-58s %18ld\n", "   etcd requests", b.resyncEtcd);
  std::printf("%-58s %17.3fs\n", "   CPU time", b.resyncCpu);
  auto q = [](std::vector<double> v, double p) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
  };
  std::printf("%-58s %15.1fms\n", "deleted copy -> restored during a resync: p50", q(b.repairs, 0.5));
  std::printf("%-58s %15.1fms\n", "   p99", q(b.repairs, 0.99));
  std::printf("%-58s %18zu\n", "   samples", b.repairs.size());
  if (b.repairsMissed) std::printf("   missed: %d\n", b.repairsMissed);
  std::printf("%-58s %17.2fs\n", ("mass repair of " + std::to_string(mass) + " copies: all back in").c_str(), b.massS);
  std::printf("%-58s %18ld\n", "   holds of the mutex", b.massHolds);
  if (b.massMissed) std::printf("   missed: %d\n", b.massMissed);
  std::printf("%-58s %15.1f MB\n", "peak resident memory of this process", statusKB("VmHWM:") / 1024.0);
  return b.resyncDone && !b.repairsMissed && !b.massMissed ? 0 : 1;
}

// ---- 2. a slow lock: the backlog over ten resync periods -----------------------------------------

// Every lock takes `delay`.
class SlowLocker : public testfakes::FakeResourceLocker {
 public:
  explicit SlowLocker(std::chrono::milliseconds delay) : delay_(delay) {}
  errors::Error LockDistributedMutex(const ctx::Context& c) override {
    std::this_thread::sleep_for(delay_);
    return FakeResourceLocker::LockDistributedMutex(c);
  }

 private:
  std::chrono::milliseconds delay_;
};

int backlogBench(int n) {
  const auto resync = 1s;
  std::printf("== a slow lock (each lock 20 ms) with %d namespaces, resync every %lld s\n", n,
              static_cast<long long>(resync.count()));
  std::vector<std::pair<size_t, long>> rows;
  Cluster cluster(n, 1);
  cluster.k8s->informerResync = std::chrono::duration_cast<std::chrono::milliseconds>(resync);
  auto locker = std::make_shared<SlowLocker>(20ms);
  auto w = std::make_shared<watcher::SecretsWatcher>(
      log::Logger(), cluster.k8s, locker, watcher::WatcherOptions{.ResyncPeriod = resync});
  if (!createIntegration(cluster.k8s, locker)) return 1;
  auto [leader, endLeader] = ctx::Context::WithCancel(ctx::Context::Background());
  if (auto err = WatcherAccess::StartWatching(*w, leader)) return std::printf("start failed: %s\n", err.what()), 1;
  for (int period = 1; period <= 10; ++period) {
    cluster.waitResync(period, 10s);
    std::this_thread::sleep_for(resync / 2);
    rows.emplace_back(WatcherAccess::Pending(*w), statusKB("VmRSS:"));
  }
  endLeader();
  WatcherAccess::StopWatching(*w);
  std::printf("%-8s %24s\n", "period", "queued / RSS");
  for (size_t i = 0; i < rows.size(); ++i) {
    std::printf("%-8zu %14zu / %5.1f MB\n", i + 1, rows[i].first, rows[i].second / 1024.0);
  }
  return 0;
}

// ---- 4. memory against a control plane with 10,000 namespaces ---------------------------------

// A child process, so that the peak is the watcher's own: the watcher of the daemon against the
// API server of $1, its records in the etcd given, until one resync was handled.
int memoryChild(const std::string& kubeconfig, const coordination::EtcdTLSFiles& files,
                const std::string& endpoint, std::chrono::seconds resync) {
  const long before = statusKB("VmRSS:");
  auto cfg = k8s::LoadKubeconfig(kubeconfig);
  if (!cfg.ok()) return std::printf("kubeconfig: %s\n", cfg.error().what()), 1;
  auto k8sClient = k8s::RestClientset::New(*cfg);
  if (!k8sClient.ok()) return std::printf("client: %s\n", k8sClient.error().what()), 1;
  auto tls = coordination::getTLSConfig(files);
  if (!tls.ok()) return std::printf("%s\n", tls.error().what()), 1;
  auto client = etcd::Client::New({.Endpoints = {endpoint}, .DialTimeout = 5s, .TLS = *tls});
  if (!client.ok()) return std::printf("%s\n", client.error().what()), 1;
  auto session = etcd::Session::New(*client, ctx::Context::WithTimeout(ctx::Context::Background(), 10s).first);
  if (!session.ok()) return std::printf("%s\n", session.error().what()), 1;
  auto locker = std::make_shared<coordination::EtcdResourceLocker>(*client, 10s,
                                                              coordination::newEtcdMutex(*session, coordination::DistributedMutexPrefix));
  auto w = std::make_shared<watcher::SecretsWatcher>(
      log::Logger(), *k8sClient, locker, watcher::WatcherOptions{.ResyncPeriod = resync});
  auto [leader, endLeader] = ctx::Context::WithCancel(ctx::Context::Background());
  const auto t0 = Clock::now();
  if (auto err = WatcherAccess::StartWatching(*w, leader)) return std::printf("start failed: %s\n", err.what()), 1;
  const double startS = std::chrono::duration<double>(Clock::now() - t0).count();
  const long afterStart = statusKB("VmHWM:");
  // Through the first resync, and up to a minute for its notifications.
  std::this_thread::sleep_for(resync + 2s);
  for (auto end = Clock::now() + 60s; WatcherAccess::Pending(*w) > 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  std::printf("%s %.1f %.1f %.1f %.1f %.2f %zu\n", "watcher", before / 1024.0, afterStart / 1024.0,
              statusKB("VmRSS:") / 1024.0, statusKB("VmHWM:") / 1024.0, startS, WatcherAccess::Pending(*w));
  std::fflush(stdout);
  endLeader();
  WatcherAccess::StopWatching(*w);
  return 0;
}

int memoryBench(const std::string& self, const std::string& kubeconfig) {
  testinfra::EtcdServer etcd;
  if (auto err = etcd.Start()) return std::printf("etcd did not start: %s\n", err.what()), 1;
  {
    // The integration as a create leaves it, with its records in this etcd.
    auto cfg = k8s::LoadKubeconfig(kubeconfig);
    if (!cfg.ok()) return std::printf("kubeconfig: %s\n", cfg.error().what()), 1;
    auto k8sClient = k8s::RestClientset::New(*cfg);
    if (!k8sClient.ok()) return std::printf("client: %s\n", k8sClient.error().what()), 1;
    coordination::EtcdTLSFiles files{etcd.ca_file(), etcd.cert_file(), etcd.key_file()};
    auto tls = coordination::getTLSConfig(files);
    auto client = etcd::Client::New({.Endpoints = etcd.endpoints(), .DialTimeout = 5s, .TLS = *tls});
    auto session = etcd::Session::New(*client, ctx::Context::WithTimeout(ctx::Context::Background(), 10s).first);
    if (!session.ok()) return std::printf("%s\n", session.error().what()), 1;
    auto locker = std::make_shared<coordination::EtcdResourceLocker>(
        *client, 10s, coordination::newEtcdMutex(*session, coordination::DistributedMutexPrefix));
    auto w = std::make_shared<watcher::SecretsWatcher>(log::Logger(), *k8sClient, locker,
                                                       watcher::WatcherOptions{});
    // Once: later runs find the copies (their records, in this new etcd, are then made by the walk).
    if (!k8sClient.value()->GetSecret(ctx::Context::Background(), kubernetes::kDefaultNamespace, kubernetes::kAuthSecretName).ok()) {
      const auto t0 = Clock::now();
      if (!createIntegration(*k8sClient, locker)) return 1;
      std::printf("create across the control plane's namespaces: %.0f s\n",
                  std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  std::printf("== peak resident memory of the watcher leading and watching (%s)\n", kubeconfig.c_str());
  std::printf("%-6s %12s %16s %14s %12s %10s %10s\n", "paths", "RSS before", "peak at watching", "RSS after", "peak",
              "start", "queued");
  std::fflush(stdout);
  {
    std::string cmd = self + " --memory-child " + kubeconfig + " " + etcd.endpoint() + " " + etcd.ca_file() +
                      " " + etcd.cert_file() + " " + etcd.key_file();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      char name[16];
      double before, atStart, after, peak, start;
      size_t queued;
      if (std::sscanf(line, "%15s %lf %lf %lf %lf %lf %zu", name, &before, &atStart, &after, &peak, &start, &queued) == 7) {
        std::printf("%-6s %9.1f MB %13.1f MB %11.1f MB %9.1f MB %9.2fs %10zu\n", name, before, atStart, after, peak,
                    start, queued);
      } else {
        std::printf("   %s", line);
      }
      std::fflush(stdout);
    }
    if (::pclose(p) != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int repairs = 300, namespaces = 10000, deletions = 40, backlogNamespaces = 1000, mass = 1000, accounts = 1;
  long resync = 30;
  bool doRepairs = true, doScale = true, doBacklog = true, allAccounts = false;
  std::string memory;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--memory-child") && i + 5 < argc) {
      return memoryChild(argv[i + 1], {argv[i + 3], argv[i + 4], argv[i + 5]}, argv[i + 2], 30s);
    }
    if (!std::strcmp(argv[i], "--repairs") && i + 1 < argc) repairs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--namespaces") && i + 1 < argc) namespaces = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--resync") && i + 1 < argc) resync = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--deletions") && i + 1 < argc) deletions = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--mass") && i + 1 < argc) mass = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--backlog-namespaces") && i + 1 < argc) backlogNamespaces = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--memory") && i + 1 < argc) memory = argv[++i];
    else if (!std::strcmp(argv[i], "--skip-repairs")) doRepairs = false;
    else if (!std::strcmp(argv[i], "--skip-scale")) doScale = false;
    else if (!std::strcmp(argv[i], "--skip-backlog")) doBacklog = false;
    else if (!std::strcmp(argv[i], "--accounts") && i + 1 < argc) accounts = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--all-accounts")) allAccounts = true;
  }
  if (!memory.empty()) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    return memoryBench(self, memory);
  }
  int rc = 0;
  if (doScale) rc |= scaleBench(namespaces, std::chrono::seconds(resync), deletions, mass, accounts, allAccounts);
  if (doBacklog) rc |= backlogBench(backlogNamespaces);
  if (doRepairs) rc |= repairLatency(repairs);
  return rc;
}
