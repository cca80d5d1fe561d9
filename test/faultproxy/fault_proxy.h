// A fault-injecting HTTPS proxy for tests of a Kubernetes client's failure paths. It sits between
// the client and the API server (HTTP/1.1 with keep-alive, TLS on both sides) and is transparent
// until a test asks for a fault:
//
//   auto env = qv::testinfra::ClusterEnv::Load();
//   qv::testinfra::FaultProxy proxy(qv::testinfra::FaultProxy::ForCluster(*env));
//   ASSERT_FALSE(proxy.Start());
//   proxy.WriteKubeconfig(dir + "/kubeconfig");      // point the client under test here
//   proxy.FailNext("PUT", "^/api/v1/namespaces/[^/]+/secrets/", 2, 409);   // Status body made up
//   proxy.Delay("GET", "/serviceaccounts", std::chrono::seconds(2));
//   proxy.WaitForWatches(1, "secrets", 5s); proxy.CutWatches("secrets");
//   proxy.Hold("POST", "/secrets$"); proxy.WaitForHeld(1, 5s); ...; proxy.Release();
//   proxy.Reset();
//
// Request matching: `method` is an HTTP method, or "" / "*" for any; `target` is a POSIX extended
// regular expression searched in the request target (path and query, e.g.
// "/api/v1/namespaces?watch=true"); anchor it with '^' to match a prefix.
// The proxy serves a certificate issued by the cluster CA, so a client keeps the CA it trusts;
// like the API server it answers 401 to a client without a certificate from that CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::testinfra {

struct ClusterEnv;

struct FaultProxyOptions {
  std::string upstream;          // "https://127.0.0.1:<port>"
  std::string upstream_ca_file;  // CA that signed the upstream's certificate
  std::string client_cert_file;  // the proxy's identity toward the upstream
  std::string client_key_file;
  std::string ca_cert_file;      // CA that issues the proxy's serving certificate and checks clients
  std::string ca_key_file;
};

class FaultProxy {
 public:
  explicit FaultProxy(FaultProxyOptions opts);
  ~FaultProxy();  // Stop()
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Upstream = the cluster's API server, admin identity, cluster CA.
  static FaultProxyOptions ForCluster(const ClusterEnv& env);

  // Listens on a free loopback port.
  errors::Error Start();
  // Closes every connection and joins all threads.
  void Stop();

  std::string url() const;              // "https://127.0.0.1:<port>"
  const std::string& ca_file() const;   // what a client trusts for url()
  // A kubeconfig for url(): the CA and the options' client certificate and key embedded.
  errors::Error WriteKubeconfig(const std::string& path) const;

  // The next `n` matching requests are answered with `http_status` and `body` (a Kubernetes
  // Status JSON; empty makes one for the status) without reaching the server.
  // An error only for a bad pattern.
  errors::Error FailNext(const std::string& method, const std::string& target, int n, int http_status,
                         const std::string& body = "");
  // Matching responses reach the client `delay` late (`n` times; -1 until Reset()).
  errors::Error Delay(const std::string& method, const std::string& target, std::chrono::milliseconds delay,
                      int n = -1);
  // Matching requests are held: not forwarded, not answered, until Release() or Reset(). A held
  // request is forwarded on release even when its client has gone meanwhile (closed its
  // connection or abandoned the request), as a stalled load balancer delivers late what it took
  // in; the answer for a gone client is dropped. Stop() drops held requests without forwarding.
  // An error only for a bad pattern.
  errors::Error Hold(const std::string& method, const std::string& target);
  // Requests held now (not yet released).
  size_t Held() const;
  bool WaitForHeld(size_t n, std::chrono::milliseconds timeout) const;
  // Forwards every held request, one after another in the order they came (each waits for the
  // previous one's response head), and removes every hold rule: later requests pass.
  void Release();
  // Cuts every open watch stream, or those of one resource ("secrets", "namespaces", ...).
  // Abruptly: the connection is dropped mid-stream. Gracefully: the stream ends as the server ends
  // it at its timeout (terminating chunk; the connection stays usable). Returns the streams cut.
  int CutWatches(const std::string& resource = "", bool graceful = false);
  // Removes every fault rule; held requests are released as by Release().
  void Reset();

  // Watch streams currently passing through (of one resource, or all).
  size_t ActiveWatches(const std::string& resource = "") const;
  bool WaitForWatches(size_t n, const std::string& resource, std::chrono::milliseconds timeout) const;
  uint64_t requests() const;         // requests received from clients
  uint64_t faults_injected() const;  // requests answered by FailNext
  // "METHOD target" of every request received, oldest first.
  std::vector<std::string> RequestLog() const;

  // {"kind":"Status",...} as the API server writes it for `code`.
  static std::string StatusBody(int code, const std::string& reason = "", const std::string& message = "");
  // The resource a request target addresses ("/api/v1/namespaces/a/secrets?watch=1" -> "secrets").
  static std::string ResourceOf(const std::string& target);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::testinfra
