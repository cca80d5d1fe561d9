// The service's long-lived objects and the three places where StartServer hands over to them:
// building them (before the gRPC server exists), registering the service implementation on the
// server (before it serves), and starting the watcher task (once signals are being caught).
#pragma once

#include <memory>

#include "internal/app/qvregistryadm/queue.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"

namespace qv::grpcutil {
class Server;
}
namespace qv::k8s {
class Client;
}
namespace qv::watcher {
class ResourceLocker;
class SecretsWatcher;
}  // namespace qv::watcher
namespace qv::kubernetes {
class RegistryAdm;
}
namespace qv::metrics {
class Metrics;
}

namespace qv::qvregistryadm {

// Start failures reported by the serve task and the watcher task; the run loop takes at most one.
using StartErrQueue = OneSlotQueue<errors::Error>;

// Built once per process and never torn down: the process ends right after StartServer returns.
// All hold the base logger of StartServer.
struct Assembly {
  std::shared_ptr<k8s::Client> k8sClient;                  // shared by the watcher and registryAdm
  std::shared_ptr<watcher::ResourceLocker> etcdResourceLocker;
  std::shared_ptr<watcher::SecretsWatcher> secretsWatcher;  // also runs the watcher task
  std::shared_ptr<kubernetes::RegistryAdm> registryAdm;     // what the RPC handlers call
  std::shared_ptr<void> watcherTask;  // the Lease election's task and its stop hook
  // Served on metrics.address; null when that is empty (no port is opened).
  std::shared_ptr<metrics::Metrics> metrics;
};

// Builds the objects, in order: the cluster API client, the etcd resource locker, the secrets
// watcher, RegistryAdm, and the metrics when metrics.address is set (served at once, so a taken
// port stops the start-up). Errors: "failed to create kubernetes client: ...", "failed to create
// etcd resource locker: ..." and "failed to serve metrics: ...".
errors::Error assembleService(const log::Logger& log, Assembly& a);
// Registers the service implementation (RegistryAdmServer over registryAdm) on `server`.
void registerServices(const log::Logger& log, grpcutil::Server& server, Assembly& a);
// Starts the watcher task with the watcher context; it reports a failure into `startErr`.
void startWatcherTask(Assembly& a, const ctx::Context& ctx, const ctx::CancelFunc& cancel,
                      const std::shared_ptr<StartErrQueue>& startErr);

// Tests of the run loop alone (no cluster, no etcd): the three functions above do nothing.
void SkipAssemblyForTesting(bool skip);

}  // namespace qv::qvregistryadm
