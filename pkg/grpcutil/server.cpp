#include "pkg/grpcutil/server.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <mutex>

#include "grpc/health/v1/health.pb.h"
#include "pkg/backoff/backoff.h"
#include "pkg/grpcutil/listener.h"
#include "pkg/grpcutil/tls.h"
#include "pkg/file/read_file.h"
#include "pkg/sync/mutex.h"

namespace qv::grpcutil {

const std::string& healthServiceName() {
  static const std::string name = grpc::health::v1::HealthCheckRequest::descriptor()->file()->service(0)->full_name();
  return name;
}

const errors::Error& errAppendClientCACert() {
  static const errors::Error e = errors::New("failed to append client CA certificate");
  return e;
}

namespace {

// The health service's Watch calls never end by themselves, so an open one would hold a graceful
// stop until it is forced. Once a stop has begun, each Watch call is cancelled right after it
// has sent a status that it began to send after the stop began (the NOT_SERVING that the stop
// announces): the watcher sees the change, then its stream ends. A SERVING begun before the stop
// may finish sending after it began; it must not end the stream.
struct WatchEnder {
  std::atomic<bool> stopping{false};
};

class WatchInterceptor final : public grpc::experimental::Interceptor {
 public:
  WatchInterceptor(grpc::experimental::ServerRpcInfo* info, std::shared_ptr<WatchEnder> ender)
      : info_(info), ender_(std::move(ender)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    using grpc::experimental::InterceptionHookPoints;
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE) && ender_->stopping.load()) {
      endAfterSend_ = true;
    }
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE) && endAfterSend_) {
      info_->server_context()->TryCancel();
    }
    m->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* info_;
  std::shared_ptr<WatchEnder> ender_;
  bool endAfterSend_ = false;  // a call's batches run one after another: no lock needed
};

class WatchInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit WatchInterceptorFactory(std::shared_ptr<WatchEnder> ender) : ender_(std::move(ender)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    if (std::string_view(info->method()) != "/grpc.health.v1.Health/Watch") return nullptr;
    return new WatchInterceptor(info, ender_);
  }

 private:
  std::shared_ptr<WatchEnder> ender_;
};

}  // namespace

struct Server::Impl {
  std::shared_ptr<grpc::ServerCredentials> creds;
  bool secure = false;
  std::vector<ServerOption> options;
  std::vector<std::shared_ptr<void>> keepAlive;

  mutable sync::Mutex mu;
  // Services are destroyed after the gRPC server (declared before it).
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Service>>> services QV_GUARDED_BY(mu);
  std::unique_ptr<grpc::Server> server QV_GUARDED_BY(mu);
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor QV_GUARDED_BY(mu);
  bool health QV_GUARDED_BY(mu) = false;
  int maxReceiveBytes QV_GUARDED_BY(mu) = 0;  // 0: gRPC's default (4 MiB)
  std::shared_ptr<WatchEnder> watchEnder = std::make_shared<WatchEnder>();
  bool serving QV_GUARDED_BY(mu) = false;
  bool stopRequested QV_GUARDED_BY(mu) = false;
  bool gracefulRunning QV_GUARDED_BY(mu) = false;
  int wakeFd = -1;              // eventfd: readable once a stop was requested

  Impl() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Impl() {
    acceptor.reset();
    // Without a stop before, shut down at once: gRPC's own default would wait for every call.
    if (server) server->Shutdown(std::chrono::system_clock::now());
    server.reset();
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Marks the stop and wakes the accept loop; returns the running gRPC server, if any.
  grpc::Server* requestStop(bool graceful) {
    sync::MutexLock l(mu);
    // Probes see the stop before gRPC starts refusing calls; open Watch streams get it too.
    if (server && health && !stopRequested) {
      watchEnder->stopping = true;
      if (auto* hc = server->GetHealthCheckService()) hc->SetServingStatus(false);
    }
    stopRequested = true;
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
    if (graceful && server) gracefulRunning = true;
    return server.get();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

bool Server::Secure() const { return impl_->secure; }

void Server::RegisterService(std::shared_ptr<grpc::Service> service, std::string fullName) {
  sync::MutexLock l(impl_->mu);
  impl_->services.emplace_back(std::move(fullName), std::move(service));
}

void Server::KeepAlive(std::shared_ptr<void> obj) {
  sync::MutexLock l(impl_->mu);
  impl_->keepAlive.push_back(std::move(obj));
}

void Server::SetMaxReceiveMessageBytes(size_t bytes) {
  sync::MutexLock l(impl_->mu);
  impl_->maxReceiveBytes = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
}

void Server::EnableHealthService() {
  sync::MutexLock l(impl_->mu);
  impl_->health = true;
}

std::vector<std::string> Server::ServiceNames() const {
  sync::MutexLock l(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, svc] : impl_->services) out.push_back(name);
  if (impl_->health) out.push_back(healthServiceName());
  return out;
}

namespace {

// gRPC builds its health service only while this process-wide switch is on; servers without one
// opt out per server with a null HealthCheckServiceServerBuilderOption.
void enableHealthSwitchOnce() {
  static const bool done = [] {
    grpc::EnableDefaultHealthCheckService(true);
    return true;
  }();
  (void)done;
}

bool temporaryAcceptError(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

bool retryAcceptError(int e) {
  // The connection went away before we took it, or a signal interrupted the call.
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO || e == EPERM;
}

}  // namespace

errors::Error Server::Serve(Listener& listener) {
  Impl& s = *impl_;
  {
    sync::MutexLock l(s.mu);
    if (s.stopRequested) return {};  // stopped before it started: nothing to serve
    if (s.serving) return errors::New("grpc: Server.Serve called more than once");
    enableHealthSwitchOnce();
    grpc::ServerBuilder b;
    for (auto& [name, svc] : s.services) b.RegisterService(svc.get());
    if (s.health) {
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
      interceptors.push_back(std::make_unique<WatchInterceptorFactory>(s.watchEnder));
      b.experimental().SetInterceptorCreators(std::move(interceptors));
    } else {
      b.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(nullptr));
    }
    // gRPC gets the connections we accept; it never binds a port itself.
    s.acceptor = b.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, s.creds);
    if (s.maxReceiveBytes > 0) b.SetMaxReceiveMessageSize(s.maxReceiveBytes);
    for (auto& opt : s.options) opt(b);
    s.server = b.BuildAndStart();
    if (!s.server) {
      s.acceptor.reset();
      return errors::New("grpc: failed to start the server");
    }
    if (s.health) {
      if (auto* hc = s.server->GetHealthCheckService()) {
        hc->SetServingStatus("", true);
        for (auto& [name, svc] : s.services) hc->SetServingStatus(name, true);
      }
    }
    s.serving = true;
  }

  const std::string where = "accept " + listener.Network() + " " + listener.Addr();
  // 5 ms doubling to 1 s; the next accepted connection starts it over.
  backoff::Backoff retry(std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Wrap(where, errors::FromErrno("poll", errno));
    }
    if (fds[1].revents != 0) return {};
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (retryAcceptError(e)) continue;
      if (temporaryAcceptError(e)) {
        // Out of descriptors or memory: wait a little unless a stop comes.
        pollfd w{s.wakeFd, POLLIN, 0};
        if (::poll(&w, 1, static_cast<int>(retry.Next().count())) > 0) return {};
        continue;
      }
      return errors::Wrap(where, errors::FromErrno("accept", e));
    }
    retry.Reset();
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sync::MutexLock l(s.mu);
    if (s.stopRequested) {
      ::close(fd);
      return {};
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listener.fd();
    p.fd = fd;
    s.acceptor->HandleNewConnection(&p);  // gRPC owns fd from here on
  }
}

void Server::GracefulStop() {
  grpc::Server* srv = impl_->requestStop(true);
  if (srv != nullptr) srv->Shutdown();  // waits for the calls in progress
}

void Server::Stop() {
  bool graceful;
  grpc::Server* srv;
  {
    srv = impl_->requestStop(false);
    sync::MutexLock l(impl_->mu);
    graceful = impl_->gracefulRunning;
  }
  if (srv == nullptr) return;
  if (graceful) {
    // A graceful shutdown is waiting for calls: cancel them and drop the connections.
    grpc_server_cancel_all_calls(srv->c_server());
  } else {
    srv->Shutdown(std::chrono::system_clock::now());  // no grace: cancels every call at once
  }
}

namespace {

std::shared_ptr<Server> makeServer(std::shared_ptr<grpc::ServerCredentials> creds, bool secure,
                                   std::vector<ServerOption> opts) {
  auto impl = std::make_unique<Server::Impl>();
  impl->creds = std::move(creds);
  impl->secure = secure;
  impl->options = std::move(opts);
  return std::make_shared<Server>(std::move(impl));
}

}  // namespace

std::shared_ptr<Server> NewInsecureServer(std::vector<ServerOption> opts) {
  return makeServer(grpc::InsecureServerCredentials(), false, std::move(opts));
}

errors::Result<std::shared_ptr<Server>> NewMTLSServer(const MTLSServerConfig& cfg, std::vector<ServerOption> opts) {
  auto caPEM = file::ReadFile(cfg.ClientsCACertPath);
  if (!caPEM.ok()) {
    return errors::Wrap("failed to read clients CA certificate from " + errors::Quote(cfg.ClientsCACertPath),
                        caPEM.error());
  }
  const std::vector<std::string> certs = tlsutil::CertificatesFromPEM(*caPEM);
  if (certs.empty()) {
    return errors::Wrap("failed to append client CA certificate from " + errors::Quote(cfg.ClientsCACertPath),
                        errAppendClientCACert());
  }
  std::string pool;
  for (const auto& cert : certs) pool += cert;
  auto pair = tlsutil::LoadX509KeyPair(cfg.CertPath, cfg.KeyPath);
  if (!pair.ok()) {
    return errors::Wrap("failed to load server certificate or key pair from " + errors::Quote(cfg.CertPath) + " or " +
                            errors::Quote(cfg.KeyPath),
                        pair.error());
  }
  auto creds = tls::newMTLSCredentials(pool, **pair);
  if (!creds.ok()) return creds.error();
  return makeServer(std::move(*creds), true, std::move(opts));
}

errors::Result<std::shared_ptr<Server>> NewTLSServerWithFallback(const log::Logger& log, const MTLSServerConfig& cfg) {
  struct stat st;
  if (::stat(cfg.CertPath.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) {
      log.Info("mTLS certificates not found, starting insecure GRPC-server");
      return NewInsecureServer();
    }
    return errors::Wrap("failed to stat mTLS server certificate", errors::FromErrno("stat " + cfg.CertPath, e));
  }
  log.Info("mTLS certificates found, starting secure GRPC-server");
  auto srv = NewMTLSServer(cfg);
  if (!srv.ok()) return errors::Wrap("failed to create mTLS GRPC-server", srv.error());
  return srv;
}

}  // namespace qv::grpcutil
