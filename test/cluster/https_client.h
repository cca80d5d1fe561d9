// Raw HTTPS requests for tests (libcurl, HTTP/1.1, client certificates from files): a plain
// request/response call and a streaming call whose body arrives line by line (watch streams).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace qv::testinfra {

struct TlsFiles {
  std::string ca;    // CA bundle to trust
  std::string cert;  // client certificate (optional)
  std::string key;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{30'000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
};

// An error only for transport failures (connect, TLS, timeout, connection cut).
errors::Result<HttpResponse> HttpsDo(const HttpRequest& req, const TlsFiles& tls);

// A request running in its own thread; its body is handed over line by line.
class HttpStream {
 public:
  HttpStream(HttpRequest req, TlsFiles tls);
  ~HttpStream() { Stop(); }
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  void Start();
  // The next complete line, waiting at most `timeout`; nullopt when none came (or the stream ended).
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout);
  // Waits at most `timeout` for the transfer to end. Returns true when it has.
  bool WaitFinished(std::chrono::milliseconds timeout);
  bool finished() const;
  // After the end: "" for a clean end of the body, otherwise libcurl's error text.
  std::string transfer_error() const;
  // The HTTP status as soon as the response head arrived (0 before).
  long status() const;
  // Waits at most `timeout` for the response head; returns the status (0 if none came).
  long WaitStatus(std::chrono::milliseconds timeout);
  void Stop();

 private:
  static size_t OnData(char* p, size_t size, size_t n, void* self);
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  void Run(const ctx::Context& stop);

  HttpRequest req_;
  TlsFiles tls_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;            // guarded by mu_
  std::deque<std::string> lines_;  // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::string error_;              // guarded by mu_
  long status_ = 0;                // guarded by mu_
  ctx::Context stopCtx_;
  ctx::CancelFunc stop_ = [] {};
  std::jthread thread_;
};

}  // namespace qv::testinfra
