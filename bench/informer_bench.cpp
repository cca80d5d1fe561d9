// Informer sync against a control plane: how long the three informers (namespaces, secrets in
// digest form, service accounts) take to sync, the peak resident memory of the syncing
// process and the memory per cached object.
//
//   informer_bench setup  KUBECONFIG [namespaces=10000] [secrets-per-ns=10] [secret-bytes=8192]
//   informer_bench sync   KUBECONFIG [all|namespaces|secrets|serviceaccounts]
//                         (run in a fresh process: the peak is its own; one kind gives its own cost)
//
// `setup` is idempotent: it adds what is missing ("bench-<i>" namespaces, "s-<j>" secrets).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/k8s/clientset.h"
#include "pkg/k8s/kubeconfig.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// Returns the number after the first line that starts with key, or -1 if no line does. The key
// includes the colon, and atol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives
// 5120.
long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// The value, or the error on standard error and exit status 1.
template <class T>
T OrExit(errors::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().what());
    std::exit(1);
  }
  return std::move(*r);
}

// The inner OrExit runs first, so a bad file is reported as "kubeconfig" and only a failure to
// build the client as "client".
std::shared_ptr<k8s::RestClientset> Connect(const std::string& kubeconfig) {
  return OrExit(k8s::RestClientset::New(OrExit(k8s::LoadKubeconfig(kubeconfig), "kubeconfig")), "client");
}

// The namespaces are made by raw requests: the typed client has no create for them.
std::shared_ptr<k8s::RestClient> ConnectRaw(const std::string& kubeconfig) {
  return OrExit(k8s::RestClient::New(OrExit(k8s::LoadKubeconfig(kubeconfig), "kubeconfig")), "client");
}

// Twelve workers share one counter of namespace indices and fill each namespace they claim with
// its secrets. Returns 1 if any request failed, though the other namespaces are still attempted.
int Setup(const std::string& kubeconfig, int namespaces, int perNs, int bytes) {
  auto client = Connect(kubeconfig);
  auto raw = ConnectRaw(kubeconfig);
  auto bg = ctx::Context::Background();
  std::atomic<int> next{0}, failures{0}, created{0};
  auto t0 = Clock::now();
  auto worker = [&] {
    // Each worker has its own generator and buffer, since the standard engines may not be shared
    // between threads without a lock.
    std::mt19937_64 rng(std::random_device{}());
    std::string blob(static_cast<size_t>(bytes), '\0');
    // The atomic increment hands each index to exactly one worker. Every worker ends on a claim
    // past the limit, so with 100 namespaces the counter stops at 112.
    for (int i; (i = next++) < namespaces;) {
      std::string ns = "bench-" + std::to_string(i);
      k8s::HttpRequest req;
      req.method = "POST";
      req.path = "/api/v1/namespaces";
      req.body = R"({"metadata":{"name":")" + ns + R"("}})";
      auto resp = raw->Do(bg, req);
      // 409 means the namespace is already there, and its missing secrets are still added. Any
      // other outcome counts as one failure and skips all its secrets.
      if (!resp.ok() || (resp->status != 201 && resp->status != 409)) {
        ++failures;
        continue;
      }
      for (int j = 0; j < perNs; ++j) {
        // The buffer is refilled for every secret, so the secrets do not repeat one another's
        // content.
        for (auto& ch : blob) ch = static_cast<char>(rng());
        k8s::Secret s;
        s.metadata.name = "s-" + std::to_string(j);
        s.type = "Opaque";
        s.data["blob"] = blob;
        auto r = client->CreateSecret(bg, ns, s);
        // A secret that already exists counts as neither created nor failed and keeps its old
        // data, so a rerun with another secret-bytes does not resize it.
        if (r.ok()) ++created;
        else if (!k8s::IsAlreadyExists(r.error())) ++failures;
      }
      // The index is the one this worker has just finished, while the secret count is the total
      // over all workers.
      if (i % 500 == 0) {
        std::fprintf(stderr, "setup: %d namespaces, %d secrets created, %.0f s\n", i, created.load(),
                     std::chrono::duration<double>(Clock::now() - t0).count());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) threads.emplace_back(worker);
  // The workers hold references to this function's locals, so they must be joined before the
  // totals are read and the locals go away.
  for (auto& t : threads) t.join();
  std::printf("setup: %d namespaces, %d secrets created, %d failures, %.1f s\n", namespaces, created.load(),
              failures.load(), std::chrono::duration<double>(Clock::now() - t0).count());
  return failures.load() == 0 ? 0 : 1;
}

int Sync(const std::string& kubeconfig, const std::string& only) {
  const bool ns = only == "all" || only == "namespaces";
  const bool sec = only == "all" || only == "secrets";
  const bool sas = only == "all" || only == "serviceaccounts";
  auto client = Connect(kubeconfig);
  // Taken once the client exists, so its own memory is not counted as growth caused by the sync.
  long rssBefore = StatusKB("VmRSS:");
  auto [stop, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  auto factory = client->NewInformerFactory(std::chrono::seconds(0));
  std::atomic<size_t> adds{0};
  // the handlers the watcher registers: namespace adds, secret and service-account updates/deletes
  std::vector<std::shared_ptr<k8s::HandlerRegistration>> regs;
  // Only the chosen kinds are requested from the factory, here and below. The handlers are
  // registered before Start.
  if (ns) regs.push_back(*factory->Namespaces().AddEventHandler({.OnAdd = [&](const k8s::Namespace&) { ++adds; }}));
  if (sec) {
    regs.push_back(*factory->Secrets().AddEventHandler(
        {.OnUpdate = [](const k8s::Secret&, const k8s::Secret&) {}, .OnDelete = [](const auto&) {}}));
  }
  if (sas) {
    regs.push_back(*factory->ServiceAccounts().AddEventHandler(
        {.OnUpdate = [](const k8s::ServiceAccount&, const k8s::ServiceAccount&) {}, .OnDelete = [](const auto&) {}}));
  }
  auto t0 = Clock::now();
  factory->Start(stop);
  // A kind that was not chosen counts as synced. The waits run in turn, and the first failure
  // skips the rest.
  bool ok = (!ns || factory->Namespaces().WaitForCacheSync(stop)) && (!sec || factory->Secrets().WaitForCacheSync(stop)) &&
            (!sas || factory->ServiceAccounts().WaitForCacheSync(stop));
  // The handlers are waited for separately from the caches, and the measured time covers both.
  for (auto& r : regs) ok = ok && r->WaitForSync(stop);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) {
    std::fprintf(stderr, "sync failed\n");
    return 1;
  }
  size_t nNs = ns ? factory->Namespaces().List().size() : 0;
  size_t nSec = sec ? factory->Secrets().List().size() : 0;
  size_t nSA = sas ? factory->ServiceAccounts().List().size() : 0;
  long rssAfter = StatusKB("VmRSS:");
  // The kernel's high-water mark also covers memory used during the sync and released since, so it
  // can exceed rssAfter.
  long peak = StatusKB("VmHWM:");
  size_t objects = nNs + nSec + nSA;
  std::printf("objects cached: %zu namespaces, %zu secrets (digest form), %zu service accounts\n", nNs, nSec, nSA);
  std::printf("sync time: %.2f s (%zu namespace adds delivered)\n", secs, adds.load());
  std::printf("resident memory: %.1f MB before, %.1f MB after sync, peak %.1f MB\n", rssBefore / 1024.0,
              rssAfter / 1024.0, peak / 1024.0);
  // Growth is in kB, hence the factor 1024: 51200 kB over 10000 objects prints 5243 bytes. With
  // several kinds this is their average, and with no objects it prints 0.
  std::printf("memory per cached object: %.0f bytes (resident growth / objects)\n",
              objects ? (rssAfter - rssBefore) * 1024.0 / double(objects) : 0.0);
  cancel();
  factory.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 marks a wrong command line, and 1 a run that failed.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s setup|sync KUBECONFIG [namespaces] [secrets-per-ns] [secret-bytes]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "setup") {
    int n = argc > 3 ? std::atoi(argv[3]) : 10000;
    int per = argc > 4 ? std::atoi(argv[4]) : 10;
    int bytes = argc > 5 ? std::atoi(argv[5]) : 8192;
    return Setup(argv[2], n, per, bytes);
  }
  if (mode == "sync") return Sync(argv[2], argc > 3 ? argv[3] : "all");
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
