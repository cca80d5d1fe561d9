#include "internal/app/qvregistryadm/assembly.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/pkg/config/config.h"
#include "internal/pkg/grpc/qvregistryadm.h"
#include "internal/pkg/kubernetes/connection.h"
#include "internal/pkg/kubernetes/registryadm.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/watcher/etcd.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/k8s/clientset.h"
#include "pkg/version/version.h"
#include "pkg/sync/mutex.h"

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

  // First, so that every component can report into it.
  const auto cfg = config::Config();
  if (cfg && !cfg->Metrics.Address.empty()) {
    auto m = metrics::Metrics::New({version::Version(), version::Commit()});
    if (auto err = m->Serve(cfg->Metrics.Address)) return err;
    log.Info("serving metrics at " + cfg->Metrics.Address);
    a.metrics = std::move(m);
  }
  // Every informer factory the watcher makes from this client reports what its handlers throw,
  // and its relists and resyncs when metrics are on.
  if (auto rest = std::dynamic_pointer_cast<k8s::RestClientset>(a.k8sClient)) {
    k8s::InformerHooks hooks;
    hooks.onHandlerException = [log](std::string_view kind, std::string_view what) {
      log.Error("event handler threw", log::String("resource", std::string(kind)),
                log::String("exception", std::string(what)));
    };
    if (auto m = a.metrics) {
      hooks.onRelist = [m](std::string_view kind) { m->IncInformerRelists(kind); };
      hooks.onResync = [m](std::string_view kind) { m->IncInformerResyncs(kind); };
    }
    rest->SetInformerHooks(std::move(hooks));
  }

  watcher::EtcdResourceLockerOptions lockerOpts;
  lockerOpts.Log = log;
  if (auto m = a.metrics) lockerOpts.OnSessionRecreated = [m] { m->IncSessionRecreations(); };
  auto locker = watcher::NewEtcdResourceLocker(lockerOpts);
  if (!locker.ok()) return errors::Wrap("failed to create etcd resource locker", locker.error());
  a.etcdResourceLocker = *locker;

  a.secretsWatcher = watcher::NewAuthSecretsWatcher(log, a.k8sClient, a.etcdResourceLocker, a.metrics);
  a.registryAdm = kubernetes::NewRegistryAdm(log, a.k8sClient, a.secretsWatcher);
  return {};
}

void registerServices(const log::Logger& log, grpcutil::Server& server, Assembly& a) {
  if (skipAssembly) return;
  rpc::RegisterQVRegistryAdmServer(server, rpc::NewRegistryAdmServer(log, a.registryAdm), a.metrics);
}

namespace {

// The watcher task with its own context under the watcher context. Cancelling the watcher context
// ends the election and then waits, for at most one lease duration, until the task has ended: a
// leader has then stopped its informers and given its Lease up, and no watcher thread is still at
// work while the process ends and tears its static objects down.
struct watcherTask {
  sync::Mutex mu;
  std::condition_variable cv;
  bool ended QV_GUARDED_BY(mu) = false;
  std::jthread thread;
  ctx::Context::Registration waitOnStop;

  void markEnded() {
    {
      sync::MutexLock l(mu);
      ended = true;
    }
    cv.notify_all();
  }
  void waitEnded(std::chrono::seconds limit) {
    sync::MutexLock l(mu);
    l.WaitFor(cv, limit, [&]() QV_REQUIRES(mu) { return ended; });
  }
};

}  // namespace

void startWatcherTask(Assembly& a, const ctx::Context& ctx, const ctx::CancelFunc&,
                      const std::shared_ptr<StartErrQueue>& startErr) {
  if (!a.secretsWatcher) return;  // run-loop tests without the service
  std::chrono::seconds limit{0};
  if (auto cfg = config::Config()) limit = std::chrono::seconds(cfg->Kubernetes.LeaderElection.LeaseDuration);

  auto task = std::make_shared<watcherTask>();
  // The child's cancellation is registered on `ctx` first, so it has run when the wait below starts.
  auto [watcherCtx, stopWatcher] = ctx::Context::WithCancel(ctx);
  // A failing leader cancels only its own election; the daemon goes on serving RPCs.
  task->thread = std::jthread([w = a.secretsWatcher, watcherCtx, stopWatcher, startErr, task = task.get()] {
    if (auto err = w->StartWatcherWithLeaderElection(watcherCtx, stopWatcher)) {
      startErr->TryPut(errors::Wrap("failed to start watcher with leader election", err));
    }
    task->markEnded();
  });
  task->waitOnStop = ctx.OnCancel([t = task.get(), limit] { t->waitEnded(limit); });
  a.watcherTask = task;
}

}  // namespace qv::qvregistryadm
