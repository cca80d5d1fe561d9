// StartServer: the daemon's start-up and run loop. It serves gRPC on the configured address until
// SIGINT or SIGTERM arrives (then stops gracefully, by force after gracefulShutdownTimeout) or a
// task reports a start failure (then returns that failure). After a signal it returns within
// gracefulShutdownTimeout: the watcher's wait for its task runs beside the graceful stop, in the
// same window.
#pragma once

#include <chrono>
#include <string>

#include "internal/app/qvregistryadm/assembly.h"
#include "pkg/channel/channel.h"
#include "internal/app/qvregistryadm/signals.h"
#include "internal/pkg/config/config.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"

namespace qv::qvregistryadm {

inline constexpr std::chrono::seconds kGracefulShutdownTimeout{30};

// The run loop's own settings, given to StartServer; the daemon runs with the defaults.
struct StartOptions {
  // Directory of the mutual-TLS files; empty means "/etc/kubernetes/pki/mtls".
  std::string mtlsDir;
  std::chrono::nanoseconds gracefulShutdownTimeout = kGracefulShutdownTimeout;
};

// Returns only when the service has stopped (success) or failed to start (the error). Serves on
// cfg.Server; the daemon's service is built from `cfg`.
errors::Error StartServer(const log::Logger& log, SignalQueue& interrupt, const config::AppConfig& cfg);
// The run loop around `service`.
errors::Error StartServer(const log::Logger& log, SignalQueue& interrupt, const config::AppConfig& cfg,
                          std::shared_ptr<Service> service, const StartOptions& opts);

}  // namespace qv::qvregistryadm
