// The gRPC server of the daemon: mutual TLS when the server certificate exists, plain gRPC when it
// does not, served on a listener that the caller opened (see listener.h).
//
//   auto srv = grpcutil::NewTLSServerWithFallback(log, mtls);   // nothing listens yet
//   srv->RegisterService(svc, "pkg.Service");
//   srv->Serve(*listener);                                      // blocks until a stop
//   srv->GracefulStop();  /  srv->Stop();                       // from another thread
//
// This header stays free of gRPC headers: it is included by the service start-up code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/log/log.h"

namespace grpc {
class Service;
class ServerBuilder;
class ServerCredentials;
}  // namespace grpc

namespace qv::grpcutil {

class Listener;

// The three PEM files of the mutual-TLS server.
struct MTLSServerConfig {
  std::string ClientsCACertPath;  // CA certificates that client certificates must chain to
  std::string CertPath;           // server certificate, intermediates after it
  std::string KeyPath;            // private key of CertPath
};

// "failed to append client CA certificate": the CA file holds no usable certificate.
const errors::Error& errAppendClientCACert();

// "grpc.health.v1.Health". Referencing it also links the health protocol's descriptors in, so
// reflection can describe the service.
const std::string& healthServiceName();

// A further setting applied to the underlying gRPC builder (tests and benchmarks).
using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// Thread rules: RegisterService, KeepAlive, SetMaxReceiveMessageBytes and EnableHealthService before
// Serve, from the thread that sets the server up. Serve blocks its thread; GracefulStop and Stop may
// come from any other thread, also both at once. The services' handlers run on gRPC's threads, never
// under the server's lock.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // True when the server speaks mutual TLS.
  bool Secure() const;

  // Adds a service; only before Serve. The server keeps `service` alive. `fullName` is the
  // service's full protocol name ("qvregistryadm.QVRegistryAdm"), as reflection lists it.
  void RegisterService(std::shared_ptr<grpc::Service> service, std::string fullName);
  // Keeps `obj` alive as long as the server (handlers' helpers, such as their thread pool).
  void KeepAlive(std::shared_ptr<void> obj);
  // The largest request message any service of this server accepts; only before Serve. A larger
  // one ends its call with RESOURCE_EXHAUSTED before a handler sees it.
  void SetMaxReceiveMessageBytes(size_t bytes);
  // Adds the standard health service ("grpc.health.v1.Health", gRPC's own implementation); only
  // before Serve. While serving, "" and every registered service answer SERVING; from the start of
  // GracefulStop or Stop they answer NOT_SERVING.
  void EnableHealthService();
  // The registered services' full names, in registration order; the health service last.
  std::vector<std::string> ServiceNames() const;

  // Starts gRPC and hands it every connection accepted on `listener` until GracefulStop or Stop.
  // Returns success after a stop (also when the stop came first), or the accept error that ended
  // serving. Serves at most once; the caller closes the listener afterwards.
  errors::Error Serve(Listener& listener);

  // Stops accepting, refuses new calls and waits until every call in progress has finished.
  void GracefulStop();
  // Stops accepting, closes every connection and cancels the calls in progress without waiting
  // for their handlers. Safe while GracefulStop is waiting: that wait then ends promptly.
  void Stop();

  struct Impl;  // built by the constructors below
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Mutual TLS (TLS 1.3 at least, a client certificate from the CA bundle required) when the file
// CertPath exists; a plain server when it does not. Any other problem is an error.
errors::Result<std::shared_ptr<Server>> NewTLSServerWithFallback(const log::Logger& log, const MTLSServerConfig& cfg);
// The mutual-TLS server; `opts` are applied after the credentials, in order.
errors::Result<std::shared_ptr<Server>> NewMTLSServer(const MTLSServerConfig& cfg, std::vector<ServerOption> opts = {});
// A server without transport security.
std::shared_ptr<Server> NewInsecureServer(std::vector<ServerOption> opts = {});

}  // namespace qv::grpcutil
