/*
 * Performs HTTPS requests with libcurl, either as one blocking call or as a stream read line by
 * line. Both forms share Setup, which turns a request and TLS files into curl options. HttpsDo
 * runs the transfer on the calling thread, while HttpStream::Start launches a worker running Run,
 * whose curl callbacks fill state guarded by mu_ and signal cv_. Callers read that state through
 * NextLine and the Wait methods, and Stop cancels the worker and joins it.
 */
#include "test/cluster/https_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <tuple>

namespace qv::testinfra {
namespace {

void GlobalInit() {
  // A function-local static is initialised once even when several threads arrive together, as
  // stream workers and direct callers may.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Shared setup of both call forms. The User-Agent is not curl's: the API server pretty-prints for curl.
SlistPtr Setup(CURL* c, const HttpRequest& req, const TlsFiles& tls) {
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qv-test/1.0");
  if (!tls.ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca.c_str());
  if (!tls.cert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.cert.c_str());
  if (!tls.key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.key.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the verb; without NOBODY curl would wait for a body that a HEAD
  // response does not have.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // Methods that normally carry a body go this way even when it is empty, so that a zero length is
  // sent.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // curl keeps this pointer without copying the data, so `req` must outlive the transfer. The
    // explicit size lets the body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* h = nullptr;
  bool has_ct = false;
  for (const auto& s : req.headers) {
    h = curl_slist_append(h, s.c_str());
    if (s.rfind("Content-Type:", 0) == 0 || s.rfind("content-type:", 0) == 0) has_ct = true;
  }
  // Otherwise curl would label the body as form data.
  if (!has_ct && !req.body.empty()) h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  // curl does not take ownership of the list, so the caller must hold the result until the
  // transfer ends.
  return SlistPtr(h);
}

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  // Returning any other count would make curl abort the transfer.
  return size * n;
}

}  // namespace

errors::Result<HttpResponse> HttpsDo(const HttpRequest& req, const TlsFiles& tls) {
  GlobalInit();
  CurlPtr c(curl_easy_init());
  if (!c) return errors::New("curl_easy_init failed");
  auto headers = Setup(c.get(), req, tls);
  HttpResponse r;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  CURLcode rc = curl_easy_perform(c.get());
  // Only transport failures end here; a 404 or 500 is a successful transfer with that status.
  if (rc != CURLE_OK)
    return errors::New(req.method + " " + req.url + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &ct);
  // The string belongs to the curl handle, so it is copied before the handle is freed.
  if (ct) r.content_type = ct;
  return r;
}

HttpStream::HttpStream(HttpRequest req, TlsFiles tls) : req_(std::move(req)), tls_(std::move(tls)) {}

void HttpStream::Start() {
  // Creates the stop_ function that Stop calls, so Start has to come first.
  std::tie(stopCtx_, stop_) = ctx::Context::WithCancel(ctx::Context::Background());
  thread_ = std::jthread([this, stop = stopCtx_] { Run(stop); });
}

void HttpStream::Run(const ctx::Context& stop) {
  GlobalInit();
  CurlPtr c(curl_easy_init());
  CURLM* multi = curl_multi_init();
  std::string error;
  if (!c || !multi) {
    error = "curl init failed";
  } else {
    auto headers = Setup(c.get(), req_, tls_);
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
    curl_multi_add_handle(multi, c.get());
    // A stop request wakes the poll at once.
    auto wake = stop.OnCancel([multi] { curl_multi_wakeup(multi); });
    CURLcode rc = CURLE_OK;
    // `running` starts at 1 so that the transfer is driven at least once. The poll returns on
    // socket activity or a wakeup, and after 200 ms at the latest, when the stop state is looked
    // at again.
    for (int running = 1; running && !stop.Done();) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running) break;
      curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    int left = 0;
    bool done = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) rc = m->data.result, done = true;
    }
    // No completion message means the loop was left early, by a stop request or a failing
    // curl_multi_perform.
    if (!done) error = "stopped";
    else if (rc != CURLE_OK) error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    curl_multi_remove_handle(multi, c.get());
  }
  if (multi) curl_multi_cleanup(multi);
  // The last line, the error and finished_ are published under one lock, so a reader that sees
  // finished_ also finds text that arrived without a closing newline.
  std::lock_guard l(mu_);
  if (!partial_.empty()) lines_.push_back(std::move(partial_));
  partial_.clear();
  error_ = error;
  finished_ = true;
  cv_.notify_all();
}

size_t HttpStream::OnHeader(char* p, size_t size, size_t n, void* self_v) {
  auto* self = static_cast<HttpStream*>(self_v);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9
      // give 200.
      long code = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      if (code >= 200) {  // not "100 Continue"
        std::lock_guard l(self->mu_);
        self->status_ = code;
        self->cv_.notify_all();
      }
    }
  }
  return size * n;
}

size_t HttpStream::OnData(char* p, size_t size, size_t n, void* self_v) {
  auto* self = static_cast<HttpStream*>(self_v);
  std::lock_guard l(self->mu_);
  // Chunks need not end at line breaks: after "a\nb" the line "a" is queued and "b" waits in
  // partial_ for the rest.
  self->partial_.append(p, size * n);
  size_t pos;
  while ((pos = self->partial_.find('\n')) != std::string::npos) {
    self->lines_.push_back(self->partial_.substr(0, pos));
    self->partial_.erase(0, pos + 1);
  }
  self->cv_.notify_all();
  return size * n;
}

std::optional<std::string> HttpStream::NextLine(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return !lines_.empty() || finished_; });
  // Queued lines are still handed out after the transfer has finished; nullopt means the wait
  // timed out or nothing is left.
  if (lines_.empty()) return std::nullopt;
  std::string s = std::move(lines_.front());
  lines_.pop_front();
  return s;
}

bool HttpStream::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return finished_; });
}

bool HttpStream::finished() const {
  std::lock_guard l(mu_);
  return finished_;
}

std::string HttpStream::transfer_error() const {
  std::lock_guard l(mu_);
  return error_;
}

long HttpStream::status() const {
  std::lock_guard l(mu_);
  return status_;
}

long HttpStream::WaitStatus(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return status_ != 0 || finished_; });
  // Still 0 if no final status arrived before the timeout or the end of the transfer.
  return status_;
}

void HttpStream::Stop() {
  // Cancel before joining, or the join would last until the transfer ended by itself.
  stop_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::testinfra
