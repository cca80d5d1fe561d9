#include "internal/app/qvregistryadm/assembly.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "internal/pkg/config/config.h"
#include "internal/pkg/grpc/qvregistryadm.h"
#include "internal/pkg/kubernetes/connection.h"
#include "internal/pkg/kubernetes/registryadm.h"
#include "internal/pkg/watcher/etcd.h"
#include "internal/pkg/watcher/watcher.h"

namespace qv::qvregistryadm {

namespace {
std::atomic<bool> skipAssembly{false};
}  // namespace

void SkipAssemblyForTesting(bool skip) { skipAssembly = skip; }

errors::Error assembleService(const log::Logger& log, Assembly& a) {
  if (skipAssembly) return {};
  auto k8sClient = kubernetes::NewKubernetesClient(log);
  if (!k8sClient.ok()) return errors::Wrap("failed to create kubernetes client", k8sClient.error());
  a.k8sClient = *k8sClient;

  auto locker = watcher::NewEtcdResourceLocker();
  if (!locker.ok()) return errors::Wrap("failed to create etcd resource locker", locker.error());
  a.etcdResourceLocker = *locker;

  a.secretsWatcher = watcher::NewAuthSecretsWatcher(log, a.k8sClient, a.etcdResourceLocker);
  a.registryAdm = kubernetes::NewRegistryAdm(log, a.k8sClient, a.secretsWatcher);
  return {};
}

void registerServices(const log::Logger& log, grpcutil::Server& server, Assembly& a) {
  if (skipAssembly) return;
  rpc::RegisterQVRegistryAdmServer(server, rpc::NewRegistryAdmServer(log, a.registryAdm));
}

namespace {

// The process ends right after StartServer returns, while a leading watcher may still be giving
// its Lease up. A normal exit waits for the watcher task for at most one lease duration (by then
// the Lease has run out anyway), so that the other replicas can take over at once.
struct watcherTaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // guarded by mu
  std::chrono::seconds exitWait{0};
};
watcherTaskState& watcherTaskAtExit() {
  static auto* s = new watcherTaskState;  // outlives static destruction
  return *s;
}
void waitForWatcherTask() {
  auto& s = watcherTaskAtExit();
  std::unique_lock<std::mutex> l(s.mu);
  s.cv.wait_for(l, s.exitWait, [&] { return !s.running; });
}

}  // namespace

void startWatcherTask(Assembly& a, const ctx::Context& ctx, const ctx::CancelFunc& cancel,
                      const std::shared_ptr<StartErrQueue>& startErr) {
  if (!a.secretsWatcher) return;  // run-loop tests without the service
  auto& state = watcherTaskAtExit();
  {
    std::lock_guard<std::mutex> l(state.mu);
    state.running = true;
    if (auto cfg = config::Config()) state.exitWait = std::chrono::seconds(cfg->Kubernetes.LeaderElection.LeaseDuration);
  }
  static const bool registered = std::atexit(waitForWatcherTask) == 0;
  (void)registered;
  a.watcherTask = std::jthread([w = a.secretsWatcher, ctx, cancel, startErr] {
    if (auto err = w->StartWatcherWithLeaderElection(ctx, cancel)) {
      startErr->TryPut(errors::Wrap("failed to start watcher with leader election", err));
    }
    auto& s = watcherTaskAtExit();
    {
      std::lock_guard<std::mutex> l(s.mu);
      s.running = false;
    }
    s.cv.notify_all();
  });
}

}  // namespace qv::qvregistryadm
