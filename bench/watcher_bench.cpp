// What the watcher costs and how fast it repairs.
//
// 1. Repair latency, end to end: one replica of the built daemon (its own mount and UTS namespaces:
//    needs root) leads against the test control plane and a throwaway TLS etcd. A user deletes a
//    copy of the auth secret, or edits one data entry; the figure is the time from the API's answer
//    to that write until a read shows the copy as in "default" again (polled every 2 ms).
// 2. One periodic resync with N copies: the watcher in this process, its informers over an
//    in-memory cluster of N namespaces (each with its copy and `default` service account, as a
//    create leaves them), the coordination store on a real TLS etcd. Counted: etcd requests by
//    method (from etcd's own metrics), locker calls, and this process's CPU time from the resync's
//    start until every notification has been handled.
//
//   sudo build/bench/watcher_bench [--repairs 300] [--copies 1000] [--skip-repairs] [--skip-resync]
//   (part 1 reads the control plane from $QV_KUBE_STATE, as the tests do)
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "internal/pkg/config/config.h"
#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/kubernetes/registryadm.h"
#include "internal/pkg/watcher/etcd.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/etcd/session.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"
#include "test/e2e_watcher/replica.h"
#include "test/etcd/etcd_fixture.h"
#include "test/fakes/fake_k8s_client.h"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  e2ewatcher::MountPoint mp;
  e2ewatcher::Cluster cluster(*env);
  testinfra::EtcdServer etcd;
  if (auto err = etcd.Start()) {
    std::printf("repair latency: etcd did not start: %s\n", err.what());
    return 1;
  }
  cluster.RemoveIntegrationEverywhere();

  std::vector<std::string> namespaces;
  for (int i = 0; i < 10; ++i) {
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
class CountingLocker : public watcher::ResourceLocker {
 public:
  explicit CountingLocker(std::shared_ptr<watcher::ResourceLocker> inner) : inner_(std::move(inner)) {}
  errors::Error CreateKey(const std::string& k) override { return count("CreateKey"), inner_->CreateKey(k); }
  errors::Error DeleteKey(const std::string& k) override { return count("DeleteKey"), inner_->DeleteKey(k); }
  errors::Result<std::string> GetResourceVersion(const std::string& id) override {
    count("GetResourceVersion");
    gets_++;
    return inner_->GetResourceVersion(id);
  }
  errors::Result<bool> IsKeyExists(const std::string& k) override { return count("IsKeyExists"), inner_->IsKeyExists(k); }
  errors::Error LockDistributedMutex() override { return count("Lock"), inner_->LockDistributedMutex(); }
  errors::Error SetResourceVersion(const std::string& id, const std::string& v) override {
    return count("SetResourceVersion"), inner_->SetResourceVersion(id, v);
  }
  errors::Error UnlockDistributedMutex() override { return count("Unlock"), inner_->UnlockDistributedMutex(); }
  void WatchKeyExists(const ctx::Context& c, const std::string& k, watcher::HandoverQueue<bool>& ch) override {
    inner_->WatchKeyExists(c, k, ch);
  }
  errors::Result<KeyExistence> IsKeyExistsAtRevision(const std::string& k) override {
    return count("IsKeyExists"), inner_->IsKeyExistsAtRevision(k);
  }
  errors::Error WatchKeyExistsAfter(const ctx::Context& c, const std::string& k, int64_t rev,
                                    watcher::HandoverQueue<bool>& ch) override {
    return inner_->WatchKeyExistsAfter(c, k, rev, ch);
  }
  errors::Result<int64_t> CurrentRevision() override { return count("CurrentRevision"), inner_->CurrentRevision(); }
  errors::Result<bool> SetResourceVersionUnlessNewer(const std::string& id, const std::string& v, int64_t rev) override {
    return count("SetResourceVersionUnlessNewer"), inner_->SetResourceVersionUnlessNewer(id, v, rev);
  }

  std::map<std::string, long> Snapshot() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  long Gets() const { return gets_.load(); }

 private:
  void count(const char* op) {
    std::lock_guard<std::mutex> l(mu_);
    calls_[op]++;
  }
  std::shared_ptr<watcher::ResourceLocker> inner_;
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

int resyncCost(int copies) {
  testinfra::EtcdServer etcd;
  if (auto err = etcd.Start()) {
    std::printf("resync: etcd did not start: %s\n", err.what());
    return 1;
  }
  watcher::EtcdTLSFiles files{etcd.ca_file(), etcd.cert_file(), etcd.key_file()};
  auto tls = watcher::getTLSConfig(files);
  if (!tls.ok()) return std::printf("resync: %s\n", tls.error().what()), 1;
  auto client = etcd::Client::New({.Endpoints = etcd.endpoints(), .DialTimeout = 5s, .TLS = *tls});
  if (!client.ok()) return std::printf("resync: %s\n", client.error().what()), 1;
  auto session = etcd::Session::New(*client, ctx::Context::WithTimeout(ctx::Context::Background(), 10s).first);
  if (!session.ok()) return std::printf("resync: %s\n", session.error().what()), 1;
  auto locker = std::make_shared<CountingLocker>(std::make_shared<watcher::EtcdResourceLocker>(
      *client, 10s, watcher::newEtcdMutex(*session, watcher::DistributedMutexPrefix)));

  config::initFromString("dorvo_integration: {host: registry.bench}\nkubernetes:\n  event_handler:\n    resync_period: 30\n");
  auto k8s = std::make_shared<testing::FakeK8sClient>();
  const auto created = std::chrono::system_clock::now() - 1h;  // not new: no provisioning at start
  for (int i = 0; i < copies; ++i) {
    const std::string ns = i == 0 ? "default" : "ns-" + std::to_string(i);
    k8s->AddNamespace(ns, "Active", created);
    k8s::ServiceAccount sa;
    sa.metadata.name = "default";
    k8s->PutServiceAccount(ns, sa);
  }
  const auto resync = 20s;
  k8s->informerResync = std::chrono::duration_cast<std::chrono::milliseconds>(resync);
  auto w = std::make_shared<watcher::SecretsWatcher>(log::Logger(), k8s, locker, 120s);

  // As a create leaves the cluster: every copy and service account written, every version recorded.
  auto adm = kubernetes::NewRegistryAdm(log::Logger(), k8s, w);
  qvclusteradm::CreateRegistriesIntegrationTask task;
  task.set_token_id("tid");
  task.set_token_value("tok");
  task.add_registry_ids("r1");
  auto e0 = etcdRequests(etcd);
  auto t0 = Clock::now();
  if (auto err = adm->CreateRegistriesIntegration(ctx::Context::Background(), log::Logger(), task)) {
    std::printf("resync: create failed: %s\n", err.what());
    return 1;
  }
  auto e1 = etcdRequests(etcd);
  std::printf("== create with %d namespaces (in-memory cluster, TLS etcd): %.0f ms\n", copies, ms(Clock::now() - t0));
  printDelta("etcd requests", e0, e1);

  auto [leader, endLeader] = ctx::Context::WithCancel(ctx::Context::Background());
  auto s0 = locker->Snapshot();
  e1 = etcdRequests(etcd);
  const double c0 = cpuSeconds();
  t0 = Clock::now();
  if (auto err = w->startWatching(leader)) {
    std::printf("resync: start failed: %s\n", err.what());
    return 1;
  }
  const auto started = Clock::now();
  auto s1 = locker->Snapshot();
  auto e2 = etcdRequests(etcd);
  const double c1 = cpuSeconds();
  std::printf("== start of the informers with %d copies: %.0f ms, CPU %.3f s\n", copies, ms(started - t0), c1 - c0);
  printDelta("etcd requests", e1, e2);
  printDelta("locker calls ", s0, s1);

  // The first resync comes one period after the informers started; each copy and each `default`
  // service account is delivered again, every one at its recorded version.
  const long gets0 = locker->Gets();
  const long want = gets0 + 2L * copies;
  while (Clock::now() - t0 < resync - 1s) std::this_thread::sleep_for(50ms);
  auto s2 = locker->Snapshot();
  auto e3 = etcdRequests(etcd);
  const double c2 = cpuSeconds();
  Clock::time_point first{}, last{};
  while (locker->Gets() < want && Clock::now() - t0 < resync + 120s) {
    if (first == Clock::time_point{} && locker->Gets() > gets0) first = Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  last = Clock::now();
  auto s3 = locker->Snapshot();
  auto e4 = etcdRequests(etcd);
  const double c3 = cpuSeconds();
  std::printf("== one resync with %d copies and %d default service accounts: handled in %.0f ms, CPU %.3f s\n", copies,
              copies, ms(last - first), c3 - c2);
  printDelta("etcd requests", e3, e4);
  printDelta("locker calls ", s2, s3);
  if (locker->Gets() < want) std::printf("resync incomplete: %ld of %ld lookups\n", locker->Gets() - gets0, want - gets0);
  endLeader();
  w->stopWatching();
  return locker->Gets() < want ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int repairs = 300, copies = 1000;
  bool doRepairs = true, doResync = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repairs") && i + 1 < argc) repairs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--copies") && i + 1 < argc) copies = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--skip-repairs")) doRepairs = false;
    else if (!std::strcmp(argv[i], "--skip-resync")) doResync = false;
  }
  int rc = 0;
  if (doResync) rc |= resyncCost(copies);
  if (doRepairs) rc |= repairLatency(repairs);
  return rc;
}
