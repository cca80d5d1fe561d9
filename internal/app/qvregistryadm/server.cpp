#include "internal/app/qvregistryadm/server.h"

#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/grpcutil/listener.h"
#include "pkg/grpcutil/reflection.h"
#include "pkg/grpcutil/server.h"
#include "pkg/proto/protocol.h"
#include "pkg/sync/mutex.h"

namespace qv::qvregistryadm {

namespace {

// Keeps objects that threads StartServer does not wait for may still use (a forced stop, a start
// failure, the watcher). The process ends right after StartServer returns, so they are never
// torn down; deliberately outside static destruction.
void keepUntilExit(std::shared_ptr<void> obj) {
  static auto* mu = new sync::Mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  sync::MutexLock l(*mu);
  kept->push_back(std::move(obj));
}

// "ip:port", or "[ip]:port" when the text has a colon; the IP is not otherwise checked here.
std::string listenAddress(const config::ServerConfig& s) {
  const std::string port = std::to_string(s.Port);
  if (s.IP.find(':') != std::string::npos) return "[" + s.IP + "]:" + port;
  return s.IP + ":" + port;
}

void serveTask(const log::Logger log, const std::shared_ptr<grpcutil::Server> server, const std::string protocol,
               const std::string addr, const std::shared_ptr<StartErrQueue> startErr) {
  auto lis = grpcutil::Listen(protocol, addr);
  if (!lis.ok()) {
    log.Error("failed to listen", lis.error());
    startErr->TrySend(errors::Wrap("failed to listen", lis.error()));
    return;
  }
  log.Info("starting GRPC-server at " + addr);
  if (auto err = server->Serve(**lis)) {
    log.Error("failed to serve", err);
    startErr->TrySend(err);
  }
  (*lis)->Close();
}

// The server and the tasks around it.
struct Running {
  std::shared_ptr<grpcutil::Server> server;
  std::jthread serve;
  std::jthread gracefulStop;
  std::jthread cancelWatcher;  // cancels the watcher context and waits for the watcher task
};

constexpr std::chrono::nanoseconds kReleaseReserve = std::chrono::seconds(3);

// The gRPC server over the mutual-TLS files, or in the clear when they are missing.
errors::Result<std::shared_ptr<grpcutil::Server>> newGRPCServer(const log::Logger& log, const config::AppConfig& cfg,
                                                                const StartOptions& opts) {
  auto mtlsPath = [&](const char* name) {
    return opts.mtlsDir.empty() ? file::PathToFileInMTLSDir(name) : file::Join({opts.mtlsDir, name});
  };
  const grpcutil::MTLSServerConfig mtls{mtlsPath("mtls-ca-bundle.crt"), mtlsPath("mtls-server-masters.crt"),
                                        mtlsPath("mtls-server-masters.key")};
  auto built = grpcutil::NewTLSServerWithFallback(log, mtls);
  if (!built.ok()) return errors::Wrap("failed to create GRPC-server", built.error());
  // Names can only be checked on client certificates: never serve open to everyone instead.
  if (!(*built)->Secure() && !cfg.Server.AllowedClients.empty()) {
    return errors::Wrap("failed to create GRPC-server",
                        errors::New("\"server.allowed_clients\" is set, but mTLS certificates were not found (" +
                                    mtls.CertPath + ")"));
  }
  return std::move(*built);
}

// Blocks until a signal arrives (returned) or a task reports a start failure (put in `report`).
std::optional<Signal> waitForSignalOrFailure(SignalQueue& interrupt, StartErrQueue& startErr, errors::Error& report) {
  auto waiter = std::make_shared<channel::Waiter>();
  interrupt.Attach(waiter);
  startErr.Attach(waiter);
  std::optional<Signal> sig;
  for (;;) {
    const uint64_t seen = waiter->Epoch();
    if (auto e = startErr.TryRecv()) {
      report = *e;
      break;
    }
    if (auto s = interrupt.TryRecv()) {
      sig = *s;
      break;
    }
    waiter->WaitPast(seen);
  }
  interrupt.Detach(waiter);
  startErr.Detach(waiter);
  return sig;
}

// The stop after a signal: the watcher's wait for its task and the graceful stop side by side,
// then the coordination session given back, all within opts.gracefulShutdownTimeout.
void stopWithinWindow(const log::Logger& log, Running& running, Service& service, const StartOptions& opts,
                      const ctx::CancelFunc& cancel, const std::function<void()>& unregister) {
  // One window for the whole stop: the watcher's wait for its task (up to a lease duration, run by
  // cancel) and the graceful stop run side by side, so the process ends within the window
  // whatever the lease duration is.
  const auto stopDeadline = std::chrono::steady_clock::now() + opts.gracefulShutdownTimeout;
  auto watcherStopped = std::make_shared<channel::Channel<bool>>(1);
  running.cancelWatcher = std::jthread([cancel, watcherStopped] {
    cancel();
    watcherStopped->TrySend(true);
  });
  auto stopped = std::make_shared<channel::Channel<bool>>(1);
  running.gracefulStop = std::jthread([server = running.server, stopped] {
    server->GracefulStop();
    stopped->TrySend(true);
  });
  // The drain leaves the end of the window to giving the coordination session back.
  const auto drain = opts.gracefulShutdownTimeout - std::min(opts.gracefulShutdownTimeout / 10, kReleaseReserve);
  const bool graceful = stopped->RecvFor(drain).has_value();
  if (graceful) {
    log.Debug("GRPC-server has been stopped");
  } else {
    log.Debug("force stop GRPC-server");
    running.server->Stop();
  }
  log.Warn("server has been stopped");
  unregister();
  const bool watcherDone = watcherStopped->RecvFor(stopDeadline - std::chrono::steady_clock::now()).has_value();
  cancel();  // done already, or still running its wait on the other thread: no further effect

  if (graceful) {
    // Both tasks are done or leaving at once.
    running.gracefulStop.join();
    running.serve.join();
  }
  if (watcherDone) running.cancelWatcher.join();
  // Once every holder has returned (or the window runs out), the session goes, and with it any
  // lock key of this replica.
  auto [releaseCtx, release] = ctx::Context::WithDeadline(ctx::Context::Background(), stopDeadline);
  if (auto err = service.ReleaseCoordination(releaseCtx)) log.Warn("failed to release etcd session", err);
  release();
}

}  // namespace

errors::Error StartServer(const log::Logger& log, SignalQueue& interrupt, const config::AppConfig& cfg) {
  return StartServer(log, interrupt, cfg, NewService(cfg), StartOptions{});
}

errors::Error StartServer(const log::Logger& log, SignalQueue& interrupt, const config::AppConfig& cfg,
                          std::shared_ptr<Service> service, const StartOptions& opts) {
  keepUntilExit(service);
  if (auto err = service->Assemble(log)) return err;
  auto built = newGRPCServer(log, cfg, opts);
  if (!built.ok()) return built.error();

  auto running = std::make_shared<Running>();
  running->server = std::move(*built);
  proto::RegistryAdmProtocolFile();  // both protocol files in the descriptor pool, for reflection
  grpcutil::RegisterReflection(*running->server);
  service->RegisterServices(log, *running->server);
  running->server->EnableHealthService();

  auto grpcStartErr = std::make_shared<StartErrQueue>(1);
  running->serve = std::jthread(serveTask, log, running->server, cfg.Server.Protocol, listenAddress(cfg.Server),
                                grpcStartErr);

  auto [ctx, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  auto signals = NotifySignals(interrupt, {SIGINT, SIGTERM});
  if (!signals.ok()) grpcStartErr->TrySend(signals.error());  // cannot be stopped by a signal: give up
  auto unregister = [&] {
    if (signals.ok()) (*signals)->Stop();
  };

  service->StartWatcherTask(ctx, grpcStartErr);
  log.Info("wait for signal");
  errors::Error report;
  const std::optional<Signal> sig = waitForSignalOrFailure(interrupt, *grpcStartErr, report);
  if (!sig) {
    log.Error("error starting GRPC-server", report);
    unregister();
    cancel();
    keepUntilExit(running);  // neither stopped nor drained: the process ends now
    return errors::Wrap("error starting GRPC-server", report);
  }

  log.Debug("got a signal", log::Stringer("sig", *sig));
  stopWithinWindow(log, *running, *service, opts, cancel, unregister);
  // The server and its handler threads stay: a handler of a call that its client cancelled may
  // still be running, and after a forced stop the graceful stop finishes by itself.
  keepUntilExit(running);
  return {};
}

}  // namespace qv::qvregistryadm
