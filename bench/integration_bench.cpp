// Creating the registries integration across many namespaces (1,000 by default): RegistryAdm as the
// daemon runs it, against a baseline that sends the same API and etcd requests in a bare loop on
// one connection each (one libcurl handle to the API server, one etcd client). Rounds of the two
// alternate, so that both see the same machine; between rounds the integration is deleted again
// (not timed). Prints the time per namespace of each and their ratio (goal: within 15%).
//
// Needs root for nothing, but a control plane and etcd:
//   build/bench/integration_bench                      starts its own control plane
//       (scripts/kube-control-plane start, in a temporary directory; the binaries must be built:
//       scripts/kube-control-plane build) and its own TLS etcd, and stops both at the end
//   QV_KUBE_STATE=<state dir> build/bench/integration_bench
//       uses a running control plane (scripts/kube-control-plane start <state dir>); the bench
//       makes its namespaces there and deletes them at the end
// Environment: QV_BENCH_NAMESPACES (default 1000), QV_BENCH_ROUNDS (default 3).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/app/qvregistryadm/settings.h"
#include "internal/pkg/config/config.h"
#include "internal/pkg/kubernetes/connection.h"
#include "internal/pkg/registryadm/registryadm.h"
#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/etcd/client.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"
#include "test/cluster/cluster_env.h"
#include "test/etcd/etcd_fixture.h"

#ifndef QV_SOURCE_DIR
// Without a definition from the build, the control plane script is looked up relative to the
// working directory, so the bench must then be started from the source root.
#define QV_SOURCE_DIR "."
#endif

namespace {

using namespace qv;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Callers rely on this not returning: they use the result they have just checked on the next line.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "integration_bench: " << what << "\n";
  std::exit(1);
}

// Unset and empty both give the default. Text that is not a number becomes 0 through atoi; for the
// rounds main raises that to 1.
int envInt(const char* name, int def) {
  const char* s = std::getenv(name);
  return s && *s ? std::atoi(s) : def;
}

// The control plane: a running one, or one started (and stopped) here.
class ControlPlane {
 public:
  // Either path ends with env_ filled. started_ stays false for a control plane that was already
  // running, so the destructor leaves that one alone.
  ControlPlane() {
    const char* state = std::getenv("QV_KUBE_STATE");
    if (state && *state) {
      auto e = testinfra::ClusterEnv::LoadFrom(state);
      if (!e.ok()) fail(e.error().message());
      env_ = *e;
      return;
    }
    dir_ = std::make_unique<testinfra::TempDir>("qv-integration-bench");
    script_ = std::string(QV_SOURCE_DIR) + "/scripts/kube-control-plane";
    std::cerr << "starting a control plane in " << dir_->path() << " ...\n";
    testinfra::CommandOptions o;
    o.timeout = 300s;
    auto r = testinfra::RunCommand({script_, "start", dir_->path() + "/kube"}, o);
    // Two checks: r.ok() says whether the command could be run, r->ok() whether it succeeded. The
    // message comes from whichever failed.
    if (!r.ok() || !r->ok()) fail("cannot start the control plane: " + (r.ok() ? r->Describe() : r.error().message()));
    started_ = true;
    auto e = testinfra::ClusterEnv::LoadFrom(dir_->path() + "/kube");
    if (!e.ok()) fail(e.error().message());
    env_ = *e;
  }
  ~ControlPlane() {
    // The destructor body runs before the members are destroyed, so the temporary directory still
    // exists while the script stops what runs from it.
    if (started_) (void)testinfra::RunCommand({script_, "stop", dir_->path() + "/kube"});
  }
  const testinfra::ClusterEnv& env() const { return env_; }
  bool own() const { return started_; }

 private:
  std::unique_ptr<testinfra::TempDir> dir_;
  std::string script_;
  bool started_ = false;
  testinfra::ClusterEnv env_;
};

// ---- the baseline: the same requests, bare

size_t collect(char* p, size_t size, size_t n, void* out) {
  // libcurl may deliver one answer in several pieces, so each is appended. Returning anything but
  // the full byte count would make it abort the transfer.
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

class BareApi {
 public:
  // Everything that stays the same between requests is set once here. Reusing the one handle is
  // what lets libcurl keep the connection open from request to request.
  explicit BareApi(const testinfra::ClusterEnv& env) : server_(env.server) {
    curl_ = curl_easy_init();
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, env.ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLCERT, env.client_cert_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLKEY, env.client_key_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "gzip");  // as the daemon's client asks
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // libcurl keeps the pointer to this list and does not copy it, so headers_ must live as long
    // as the handle is in use; the destructor frees it.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }
  // The object owns the handle, and the handle holds the address of body_. A copy would free the
  // handle twice and write into the wrong buffer.
  BareApi(const BareApi&) = delete;
  BareApi& operator=(const BareApi&) = delete;
  ~BareApi() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // One request on the kept-alive connection; the parsed answer.
  json Do(const char* method, const std::string& path, const std::string& body = "", long want = 200) {
    // collect only appends, so the previous answer has to go first.
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, (server_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    if (body.empty()) {
      // The handle remembers the last request. This turns it back into one without a body after a
      // POST or PUT.
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl reads the body from the caller's string without copying it, which holds because
      // the transfer ends before Do returns. This option alone implies POST; the custom method
      // lets a PUT carry its body the same way.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    if (CURLcode rc = curl_easy_perform(curl_); rc != CURLE_OK) fail(std::string("curl: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // Exactly one status is accepted, 200 unless the caller names another. A 409 for an object
    // that already exists therefore ends the bench too.
    if (status != want) fail(std::string(method) + " " + path + ": HTTP " + std::to_string(status) + " " + body_);
    return json::parse(body_);
  }

 private:
  std::string server_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// An aggregate that main fills with braces, so the order of the members is the order of the values
// there.
struct Baseline {
  BareApi api;
  std::shared_ptr<etcd::Client> etcd;
  int64_t lease = 0;
  std::string secretBody;

  // A new 5 s limit for each etcd request, so a long round over many namespaces does not use up a
  // common deadline.
  ctx::Context limit() { return ctx::Context::WithTimeout(ctx::Context::Background(), 5s).first; }

  // What CreateRegistriesIntegration sends on a cluster without the integration.
  void Create() {
    const std::string pfx = std::string(coordination::DistributedMutexPrefix) + "/";
    char own[64];
    // The lock key is the prefix, a slash and the lease ID in lower-case hex: lease 255 gives a
    // key ending in "/ff".
    std::snprintf(own, sizeof own, "%s%llx", pfx.c_str(), static_cast<unsigned long long>(lease));
    etcd::RangeOp lowest{.Key = pfx, .RangeEnd = etcd::PrefixRangeEnd(pfx), .Limit = 1,
                         .Order = etcd::SortOrder::kAscend, .Target = etcd::SortTarget::kCreate};
    // Creates the key only if it is absent, and in either case reads the oldest key under the
    // prefix, all in one round trip.
    auto t = etcd->Txn(limit(), {etcd::Compare::CreateRevision(own, etcd::Compare::Result::kEqual, 0)},
                       {etcd::PutOp{own, "", lease}, lowest}, {etcd::RangeOp{.Key = own}, lowest});
    if (!t.ok()) fail(t.error().message());

    json list = api.Do("GET", "/api/v1/namespaces");
    // Each namespace costs five requests: create the secret, store its version, read the account,
    // update it, store its version. With the four outside the loop, 1000 namespaces make 5004
    // requests, sent strictly one after another.
    for (const auto& item : list["items"]) {
      const std::string ns = item["metadata"]["name"];
      // 201 is demanded, so the secret must not exist yet; main deletes the integration before
      // each round for this reason.
      json s = api.Do("POST", "/api/v1/namespaces/" + ns + "/secrets", secretBody, 201);
      if (auto r = etcd->Put(limit(), s["metadata"]["uid"], s["metadata"]["resourceVersion"]); !r.ok())
        fail(r.error().message());
      const std::string saPath = "/api/v1/namespaces/" + ns + "/serviceaccounts/default";
      json sa = api.Do("GET", saPath);
      // On an account without this field, [] inserts a null and push_back turns it into an array,
      // so both cases work.
      sa["imagePullSecrets"].push_back({{"name", "dorvo-auth"}});
      // The account goes back with the resourceVersion it was read with, so the API server refuses
      // the update if someone changed it in between.
      json updated = api.Do("PUT", saPath, sa.dump());
      // The version is taken from the answer to the PUT, since the update has made the one read
      // before it out of date.
      if (auto r = etcd->Put(limit(), updated["metadata"]["uid"], updated["metadata"]["resourceVersion"]); !r.ok())
        fail(r.error().message());
    }
    if (auto r = etcd->Put(limit(), watcher::SecretsWatcherEnabledKey, ""); !r.ok()) fail(r.error().message());
    // Removing the key lets the transaction of the next baseline round find it absent again.
    if (auto r = etcd->Delete(limit(), own); !r.ok()) fail(r.error().message());
  }
};

// Takes a copy because sorting reorders it. {3, 1, 2} gives 2; {4, 1, 2, 3} gives the mean of the
// middle two, 2.5. The input must not be empty, which main ensures by running at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  const int wantNamespaces = envInt("QV_BENCH_NAMESPACES", 1000);
  const int rounds = std::max(1, envInt("QV_BENCH_ROUNDS", 3));
  // Comes before the first curl handle and before other threads can be using libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Declared ahead of the clients below, and so destroyed after them: the control plane and etcd
  // outlast their users.
  ControlPlane cp;
  const auto& env = cp.env();
  testinfra::EtcdServer etcdServer;
  if (auto err = etcdServer.Start()) fail("etcd: " + err.message());

  // Namespaces, each with its `default` service account in its final state.
  std::cerr << "making " << wantNamespaces << " namespaces ...\n";
  // The process ID keeps apart the names of runs that share a control plane; process 4711 makes
  // bench-4711-00000 and onwards.
  const std::string prefix = "bench-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> made;
  for (int i = 0; i < wantNamespaces; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "%s%05d", prefix.c_str(), i);
    auto r = env.Api("POST", "/api/v1/namespaces", json{{"metadata", {{"name", name}}}}.dump());
    if (!r.ok() || r->status != 201) fail(std::string("cannot create namespace ") + name);
    made.push_back(name);
  }
  size_t total = 0;
  // An account counts as ready once it lists a secret. Starting earlier would let that late change
  // collide with the account updates being timed. Polls each second for up to 15 minutes.
  const bool ready = testinfra::Eventually(
      [&] {
        auto r = env.Api("GET", "/api/v1/serviceaccounts?fieldSelector=metadata.name%3Ddefault");
        if (!r.ok() || r->status != 200) return false;
        auto ns = env.Api("GET", "/api/v1/namespaces");
        if (!ns.ok() || ns->status != 200) return false;
        total = ns->json["items"].size();
        size_t done = 0;
        for (const auto& sa : r->json["items"]) done += sa.contains("secrets") && !sa["secrets"].empty();
        // The total is read again on each poll, after the accounts, so a namespace that appears in
        // between delays readiness. More accounts than namespaces is accepted, as one may vanish
        // between the two requests.
        return done >= total;
      },
      900s, 1s);
  if (!ready) fail("service accounts not ready");
  std::cerr << total << " namespaces ready\n";

  // The daemon's objects, built as the service assembly builds them.
  std::ostringstream y;
  y << "kubernetes:\n  admin_config_path: " << env.kubeconfig << "\n"
    << "dorvo_integration:\n  host: registry.bench.test\n"
    << "etcd:\n  endpoints: [\"127.0.0.1:" << etcdServer.client_port() << "\"]\n  request_timeout: 10\n  dial_timeout: 5\n";
  auto cfg = config::initFromString(y.str());
  if (!cfg.ok()) fail(cfg.error().message());
  const auto settings = qvregistryadm::SettingsFromConfig(*cfg);
  testinfra::TempDir logDir("qv-integration-bench-log");
  // The daemon's log goes to a file so that it does not mix with the table on standard output.
  auto logger = log::InitLogger({.File = logDir.File("daemon.log"), .UseStdout = false, .Debug = false});
  if (!logger.ok()) fail(logger.error().message());
  auto k8sClient = kubernetes::NewKubernetesClient(*logger, settings.Connection);
  if (!k8sClient.ok()) fail(k8sClient.error().message());
  coordination::EtcdResourceLockerOptions lo = settings.Etcd;
  // The configuration text above names no certificates, so the files of the etcd server started
  // here are filled in.
  lo.Files = {etcdServer.ca_file(), etcdServer.cert_file(), etcdServer.key_file()};
  auto locker = coordination::NewEtcdResourceLocker(lo);
  if (!locker.ok()) fail(locker.error().message());
  auto adm = registryadm::NewRegistryAdm(*logger, *k8sClient, *locker, settings.RegistryAdm);

  // These values must match the secret built for the baseline below, or the two sides would send
  // different payloads.
  qvclusteradm::CreateRegistriesIntegrationTask task;
  task.set_task_id("bench");
  task.set_token_id("bench-token");
  task.set_token_value("bench-token-value");
  task.add_registry_ids("registry-1");
  task.add_registry_ids("registry-2");

  // The baseline's own connections and the secret as the daemon builds it.
  auto tls = coordination::getTLSConfig(lo.Files);
  if (!tls.ok()) fail(tls.error().message());
  auto etcdClient = etcd::Client::New({.Endpoints = {"127.0.0.1:" + std::to_string(etcdServer.client_port())},
                                       .DialTimeout = 5s,
                                       .TLS = *tls});
  if (!etcdClient.ok()) fail(etcdClient.error().message());
  // BareApi cannot be copied or moved. The temporary is built directly inside the member, so the
  // address of body_ given to libcurl stays valid.
  Baseline base{BareApi(env), *etcdClient, 0, ""};
  // The lock key hangs on this lease and takes its name from the lease ID. It is granted once,
  // ahead of the rounds, so it is not part of the measured time.
  auto grant = base.etcd->Grant(base.limit(), 600);
  if (!grant.ok()) fail(grant.error().message());
  base.lease = grant->ID;
  // Encoded twice: the credentials are base64 inside this JSON, and the whole JSON is base64 again
  // as a value of the secret's data.
  const std::string docker = "{\"auths\":{\"registry.bench.test\":{\"auth\":\"" +
                             testinfra::Base64("token:bench-token-value") + "\"}}}";
  // Serialised once and sent unchanged to each namespace, whose name appears only in the request
  // path.
  base.secretBody = json{{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "dorvo-auth"}}},
                         {"type", "kubernetes.io/dockerconfigjson"},
                         {"data",
                          {{".dockerconfigjson", testinfra::Base64(docker)},
                           {"token_id", testinfra::Base64("bench-token")},
                           {"registry_ids", testinfra::Base64("registry-1,registry-2")}}}}
                        .dump();

  // Both sides are undone by the same call, so each round starts from the same state whoever ran
  // before it.
  auto reset = [&] {
    if (auto err = adm->DeleteRegistriesIntegration(ctx::Context::Background(), *logger)) fail(err.message());
  };
  auto timed = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  reset();  // also warms both connections' caches on the server side
  std::vector<double> product, baseline;
  std::printf("%-6s %14s %14s\n", "round", "product ms", "baseline ms");
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so neither always meets a freshly cleaned cluster first.
    auto runProduct = [&] {
      // Only the creation is inside the timer; the reset follows outside it.
      product.push_back(timed([&] {
        if (auto err = adm->CreateRegistriesIntegration(ctx::Context::Background(), *logger, task)) fail(err.message());
      }));
      reset();
    };
    auto runBaseline = [&] {
      baseline.push_back(timed([&] { base.Create(); }));
      reset();
    };
    // Round 1 starts with the product, round 2 with the baseline, and so on.
    if (r % 2 == 0) {
      runProduct();
      runBaseline();
    } else {
      runBaseline();
      runProduct();
    }
    std::printf("%-6d %14.1f %14.1f\n", r + 1, product.back(), baseline.back());
    // Shows each round as it ends even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }

  const double p = median(product), b = median(baseline);
  std::printf("\nnamespaces: %zu (%d made by the bench), rounds: %d\n", total, wantNamespaces, rounds);
  // Divided by all namespaces in the cluster, not just those made here, since both sides visit
  // them all: 12000 ms over 1000 namespaces is 12.000 ms.
  std::printf("per namespace (median): product %.3f ms, baseline %.3f ms\n", p / total, b / total);
  // 11500 ms against 10000 ms is exactly the limit of 1.15. The verdict is only printed and does
  // not change the exit status.
  std::printf("ratio product/baseline: %.3f (goal: at most 1.15) -> %s\n", p / b, p / b <= 1.15 ? "met" : "NOT met");

  // A control plane started here is stopped as a whole when cp is destroyed, so only a borrowed
  // one needs its namespaces removed.
  if (!cp.own()) {
    for (const auto& n : made) (void)env.Api("DELETE", "/api/v1/namespaces/" + n);
  }
  return 0;
}
