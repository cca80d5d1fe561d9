// The HTTP layer under the typed client: libcurl with a pool of kept-alive connections,
// client certificates and CA from memory, every call bounded by its Context.
//
// Each pooled connection is an easy handle driven by its own multi handle, so that a
// cancellation (Context::OnCancel) wakes the transfer loop at once and a deadline is honoured
// to the millisecond. Safe for concurrent use: a call takes a connection out of the pool for
// its duration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/kubeconfig.h"
#include "pkg/sync/mutex.h"

namespace qv::k8s {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string path;            // "/api/v1/...", query included
  std::string body;            // sent as application/json when not empty
  std::string accept = "application/json";
};

struct HttpResponse {
  long status = 0;
  std::string body;  // the whole body; for a successful stream, empty
};

class RestClient {
 public:
  // Checks the TLS material (CA, certificate, key and that they belong together).
  static errors::Result<std::shared_ptr<RestClient>> New(const RestConfig& cfg);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // One request. Any HTTP status is a response; transport failures and the end of `c` are errors
  // (c.Err() itself, so errors::Is(err, ctx::ErrCanceled()) holds).
  errors::Result<HttpResponse> Do(const ctx::Context& c, const HttpRequest& req);

  // A streamed request (watch): for a 2xx answer, `onData` gets the body as it arrives and may
  // return false to end the stream early (the call then succeeds). Any other answer is collected
  // into the response body. The stream is abandoned with an error after `maxDuration`.
  errors::Result<HttpResponse> Stream(const ctx::Context& c, const HttpRequest& req, std::chrono::milliseconds maxDuration,
                                      const std::function<bool(std::string_view)>& onData);

  const std::string& host() const { return cfg_.host; }

  struct Conn;

 private:
  explicit RestClient(RestConfig cfg);
  std::shared_ptr<Conn> Acquire();
  void Release(std::shared_ptr<Conn> conn);
  errors::Error Setup(Conn& conn);
  std::string Token();
  errors::Result<HttpResponse> Run(const ctx::Context& c, const HttpRequest& req, bool stream,
                                   std::chrono::milliseconds maxDuration,
                                   const std::function<bool(std::string_view)>* onData);

  RestConfig cfg_;
  std::string urlBase_;    // scheme://host[:port] as sent (the TLS server name when set)
  std::string connectTo_;  // CURLOPT_CONNECT_TO entry when the TLS server name differs from the host

  sync::Mutex mu_;
  std::vector<std::shared_ptr<Conn>> idle_ QV_GUARDED_BY(mu_);

  sync::Mutex tokenMu_;
  std::string token_ QV_GUARDED_BY(tokenMu_);
  std::chrono::steady_clock::time_point tokenReadAt_ QV_GUARDED_BY(tokenMu_);
};

}  // namespace qv::k8s
