#include "internal/app/qvregistryadm/assembly.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/app/qvregistryadm/settings.h"
#include "internal/pkg/rpc/qvregistryadm.h"
#include "internal/pkg/kubernetes/connection.h"
#include "internal/pkg/registryadm/registryadm.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/version/version.h"
#include "pkg/sync/mutex.h"

namespace qv::qvregistryadm {

namespace {

// The service's long-lived objects. All hold the base logger of StartServer.
struct Assembly {
  std::shared_ptr<k8s::Client> k8sClient;                  // shared by the watcher and registryAdm
  // shared by the watcher and registryAdm, each holding it directly
  std::shared_ptr<coordination::ResourceLocker> etcdResourceLocker;
  std::shared_ptr<watcher::SecretsWatcher> secretsWatcher;  // also runs the watcher task
  std::shared_ptr<registryadm::RegistryAdm> registryAdm;     // what the RPC handlers call
  std::shared_ptr<void> watcherTask;  // the Lease election's task and its stop hook
  // Served on metrics.address; null when that is empty (no port is opened).
  std::shared_ptr<metrics::Metrics> metrics;
};

class DaemonService final : public Service {
 public:
  explicit DaemonService(ServiceSettings settings) : settings_(std::move(settings)) {}
  errors::Error Assemble(const log::Logger& log) override;
  void RegisterServices(const log::Logger& log, grpcutil::Server& server) override;
  void StartWatcherTask(const ctx::Context& ctx, const std::shared_ptr<StartErrQueue>& startErr) override;
  errors::Error ReleaseCoordination(const ctx::Context& c) override {
    return a_.etcdResourceLocker ? a_.etcdResourceLocker->CloseSession(c) : errors::Error();
  }

 private:
  const ServiceSettings settings_;
  Assembly a_;
};

}  // namespace

std::shared_ptr<Service> NewService(const config::AppConfig& cfg) {
  return std::make_shared<DaemonService>(SettingsFromConfig(cfg));
}

errors::Error DaemonService::Assemble(const log::Logger& log) {
  Assembly& a = a_;
  // First, so that every component can report into it.
  if (!settings_.MetricsAddress.empty()) {
    auto m = metrics::Metrics::New({version::Version(), version::Commit()});
    if (auto err = m->Serve(settings_.MetricsAddress)) return err;
    log.Info("serving metrics at " + settings_.MetricsAddress);
    a.metrics = std::move(m);
  }

  // What a configured scope writes, and the rules of the cluster role it needs (the default scope
  // is deploy/rbac.yaml as shipped).
  if (const scope::Scope& s = settings_.Watcher.Scope; !s.IsDefault()) {
    log.Info("namespace and service account scope", log::String("scope", s.Describe()),
             log::String("rbac", s.ServiceAccountRules()));
  }

  // Every informer factory the watcher makes from this client reports what its handlers throw,
  // and its relists and resyncs when metrics are on.
  kubernetes::ConnectionOptions connection = settings_.Connection;
  connection.InformerHooks.onHandlerException = [log](std::string_view kind, std::string_view what) {
    log.Error("event handler threw", log::String("resource", std::string(kind)),
              log::String("exception", std::string(what)));
  };
  if (auto m = a.metrics) {
    connection.InformerHooks.onRelist = [m](std::string_view kind) { m->IncInformerRelists(kind); };
    connection.InformerHooks.onResync = [m](std::string_view kind) { m->IncInformerResyncs(kind); };
  }
  auto k8sClient = kubernetes::NewKubernetesClient(log, connection);
  if (!k8sClient.ok()) return errors::Wrap("failed to create kubernetes client", k8sClient.error());
  a.k8sClient = *k8sClient;

  coordination::EtcdResourceLockerOptions resourceLockerOpts = settings_.Etcd;
  resourceLockerOpts.Log = log;
  if (auto m = a.metrics) {
    resourceLockerOpts.OnSessionRecreated = [m] { m->IncSessionRecreations(); };
    resourceLockerOpts.OnLock = [m](std::chrono::duration<double> waited, bool failed) {
      m->ObserveLockWait(waited.count());
      if (failed) m->IncLockFailures();
    };
  }
  auto resourceLocker = coordination::NewEtcdResourceLocker(resourceLockerOpts);
  if (!resourceLocker.ok()) return errors::Wrap("failed to create etcd resource locker", resourceLocker.error());
  a.etcdResourceLocker = *resourceLocker;

  a.secretsWatcher =
      watcher::NewAuthSecretsWatcher(log, a.k8sClient, a.etcdResourceLocker, settings_.Watcher, a.metrics);
  // The operations and the watcher share the ResourceLocker; neither reaches it through the other.
  a.registryAdm = registryadm::NewRegistryAdm(log, a.k8sClient, a.etcdResourceLocker, settings_.RegistryAdm);
  return {};
}

void DaemonService::RegisterServices(const log::Logger& log, grpcutil::Server& server) {
  rpc::RegisterQVRegistryAdmServer(server, rpc::NewRegistryAdmServer(log, a_.registryAdm), a_.metrics,
                                   rpc::CallerPolicy{settings_.AllowedClients, log});
}

namespace {

// The watcher task with its own context under the watcher context. Cancelling the watcher context
// ends the election and then waits, for at most one write's time limit (a repair on its way is
// answered first) and one lease duration, until the task has ended: a leader has then stopped its
// informers and given its Lease up, and no watcher thread is still at work while the process ends
// and tears its static objects down.
struct WatcherTask {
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
  void waitEnded(std::chrono::milliseconds limit) {
    sync::MutexLock l(mu);
    l.WaitFor(cv, limit, [&]() QV_REQUIRES(mu) { return ended; });
  }
};

}  // namespace

void DaemonService::StartWatcherTask(const ctx::Context& ctx, const std::shared_ptr<StartErrQueue>& startErr) {
  Assembly& a = a_;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Watcher.LeaderElection.LeaseDuration) +
                     settings_.Watcher.Writes.timeout;

  auto task = std::make_shared<WatcherTask>();
  auto [watcherCtx, cancelWatcher] = ctx::Context::WithCancel(ctx);
  task->thread = std::jthread([w = a.secretsWatcher, watcherCtx, startErr, task = task.get()] {
    if (auto err = w->StartWatcherWithLeaderElection(watcherCtx)) {
      startErr->TrySend(errors::Wrap("failed to start watcher with leader election", err));
    }
    task->markEnded();
  });
  // The watcher's context ends before the wait starts, whatever order `ctx` runs its callbacks in.
  task->waitOnStop = ctx.OnCancel([t = task.get(), cancelWatcher, limit] {
    cancelWatcher();
    t->waitEnded(limit);
  });
  a.watcherTask = task;
}

}  // namespace qv::qvregistryadm
