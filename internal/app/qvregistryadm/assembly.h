// The service behind the gRPC server and the three places where StartServer hands over to it:
// building its objects (before the gRPC server exists), registering the service implementation
// on the server (before it serves), and starting the watcher task (once signals are being caught).
#pragma once

#include <memory>

#include "pkg/channel/channel.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"

namespace qv::config {
struct AppConfig;
}
namespace qv::grpcutil {
class Server;
}

namespace qv::qvregistryadm {

// Start failures reported by the serve task and the watcher task; the run loop takes at most one.
using StartErrQueue = channel::Channel<errors::Error>;  // one slot

// Built once per process and never torn down: the process ends right after StartServer returns.
class Service {
 public:
  virtual ~Service() = default;
  // Builds the objects, in order: the cluster API client, the etcd resource locker, the secrets
  // watcher, RegistryAdm, and the metrics when metrics.address is set (served at once, so a taken
  // port stops the start-up). All hold `log`, the base logger of StartServer. Errors: "failed to
  // create kubernetes client: ...", "failed to create etcd resource locker: ..." and "failed to
  // serve metrics: ...".
  virtual errors::Error Assemble(const log::Logger& log) = 0;
  // Registers the service implementation (RegistryAdmServer over RegistryAdm) on `server`.
  virtual void RegisterServices(const log::Logger& log, grpcutil::Server& server) = 0;
  // Starts the watcher task with the watcher context; it reports a failure into `startErr`.
  virtual void StartWatcherTask(const ctx::Context& ctx, const std::shared_ptr<StartErrQueue>& startErr) = 0;
  // At a stop, after the RPCs drained and the watcher stopped: gives the coordination session back
  // within `c`, so that no lock key of this replica outlives the process.
  virtual errors::Error ReleaseCoordination(const ctx::Context& c) = 0;
};

// The daemon's service; every component's settings are taken from `cfg` here, once.
std::shared_ptr<Service> NewService(const config::AppConfig& cfg);

}  // namespace qv::qvregistryadm
