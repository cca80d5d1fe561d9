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

namespace qv::qvregistryadm {

// Start failures reported by the serve task and the watcher task; the run loop takes at most one.
using StartErrQueue = OneSlotQueue<errors::Error>;

// Built once per process and never torn down: the process ends right after StartServer returns.
struct Assembly {};

// Builds the objects, in order; an error ends the start-up unchanged.
errors::Error assembleService(const log::Logger& log, Assembly& a);
// Registers the service implementation on `server`.
void registerServices(const log::Logger& log, grpcutil::Server& server, Assembly& a);
// Starts the watcher task with the watcher context; it reports a failure into `startErr`.
void startWatcherTask(Assembly& a, const ctx::Context& ctx, const ctx::CancelFunc& cancel,
                      const std::shared_ptr<StartErrQueue>& startErr);

}  // namespace qv::qvregistryadm
