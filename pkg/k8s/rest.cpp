#include "pkg/k8s/rest.h"
#include "pkg/k8s/types.h"
#include "pkg/sync/mutex.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qv::k8s {

namespace {

constexpr size_t kMaxIdle = 32;
constexpr size_t kMaxBody = size_t(512) << 20;
constexpr auto kTokenRefresh = std::chrono::minutes(1);
constexpr long kConnectTimeoutMs = 30000;
// A plain request that receives nothing for this long is given up and its connection closed:
// a link that stalls (a black-holed load balancer) costs one request this long, not the API
// server's own limit (60 s). Watches are bounded by their own duration instead.
constexpr long kLowSpeedSeconds = 30;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Parses the PEM material the way a TLS client would, so that a bad file fails here and not in
// every handshake.
errors::Error CheckTLSMaterial(const RestConfig& cfg) {
  if (cfg.insecure && !cfg.caData.empty()) {
    return errors::New("specifying a root certificates file with the insecure flag is not allowed");
  }
  if (!cfg.caData.empty()) {
    BIO* bio = BIO_new_mem_buf(cfg.caData.data(), static_cast<int>(cfg.caData.size()));
    int n = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_free(x);
      ++n;
    }
    BIO_free(bio);
    ERR_clear_error();
    if (n == 0) return errors::New("unable to load root certificates: unable to parse bytes as PEM block");
  }
  if (!cfg.certData.empty() || !cfg.keyData.empty()) {
    BIO* cb = BIO_new_mem_buf(cfg.certData.data(), static_cast<int>(cfg.certData.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    if (cert == nullptr) {
      ERR_clear_error();
      return errors::New("tls: failed to find any PEM data in certificate input");
    }
    BIO* kb = BIO_new_mem_buf(cfg.keyData.data(), static_cast<int>(cfg.keyData.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (key == nullptr) {
      X509_free(cert);
      ERR_clear_error();
      return errors::New("tls: failed to find any PEM data in key input");
    }
    int match = X509_check_private_key(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (match != 1) {
      ERR_clear_error();
      return errors::New("tls: private key does not match public key");
    }
  }
  return {};
}

// scheme://host[:port] -> (scheme, host, port)
bool SplitHost(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& rest) {
  auto p = url.find("://");
  if (p == std::string::npos) return false;
  scheme = url.substr(0, p);
  std::string hp = url.substr(p + 3);
  auto slash = hp.find('/');
  rest = slash == std::string::npos ? "" : hp.substr(slash);
  hp = hp.substr(0, slash);
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return false;
    host = hp.substr(0, close + 1);
    port = close + 1 < hp.size() && hp[close + 1] == ':' ? hp.substr(close + 2) : "";
  } else {
    auto colon = hp.rfind(':');
    host = colon == std::string::npos ? hp : hp.substr(0, colon);
    port = colon == std::string::npos ? "" : hp.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return !host.empty();
}

}  // namespace

struct CurlEasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A pooled connection: the easy handle keeps the connection alive between requests, the multi
// handle drives one transfer at a time. The easy handle is declared last so that it goes first.
struct RestClient::Conn {
  std::unique_ptr<CURLM, CurlMultiCleanup> multi{curl_multi_init()};
  std::unique_ptr<CURL, CurlEasyCleanup> easy{curl_easy_init()};
  char errbuf[CURL_ERROR_SIZE] = {0};
};

RestClient::RestClient(RestConfig cfg) : cfg_(std::move(cfg)) {}

RestClient::~RestClient() = default;

errors::Result<std::shared_ptr<RestClient>> RestClient::New(const RestConfig& cfg) {
  GlobalInit();
  if (cfg.host.empty()) return errors::New("host must be a URL or a host:port pair");
  std::string scheme, host, port, rest;
  if (!SplitHost(cfg.host, scheme, host, port, rest) || (scheme != "https" && scheme != "http")) {
    return errors::New("host must be a URL or a host:port pair: " + errors::Quote(cfg.host));
  }
  if (auto err = CheckTLSMaterial(cfg)) return err;
  std::shared_ptr<RestClient> c(new RestClient(cfg));
  c->urlBase_ = cfg.host;
  if (!cfg.tlsServerName.empty() && cfg.tlsServerName != host) {
    // Connect to the real address while SNI and verification use the given name.
    c->urlBase_ = scheme + "://" + cfg.tlsServerName + ":" + port + rest;
    c->connectTo_ = cfg.tlsServerName + ":" + port + ":" + host + ":" + port;
  }
  // Build one connection now so that option errors surface at construction.
  auto conn = c->Acquire();
  if (!conn) return errors::New("failed to initialise the HTTP client");
  c->Release(std::move(conn));
  return c;
}

errors::Error RestClient::Setup(Conn& conn) {
  CURL* e = conn.easy.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, conn.errbuf);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "qv-registry-adm");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // No TLS session resumption: an OpenSSL server that checks client certificates without a
  // session id context answers a resumption attempt with an internal-error alert. Connections are
  // kept alive, so full handshakes are rare.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (cfg_.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (!cfg_.caData.empty()) {
    curl_blob b{const_cast<char*>(cfg_.caData.data()), cfg_.caData.size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &b) != CURLE_OK) return errors::New("CA data rejected");
  }
  if (!cfg_.certData.empty()) {
    curl_blob cb{const_cast<char*>(cfg_.certData.data()), cfg_.certData.size(), CURL_BLOB_COPY};
    curl_blob kb{const_cast<char*>(cfg_.keyData.data()), cfg_.keyData.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    if (curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cb) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &kb) != CURLE_OK) {
      return errors::New("client certificate rejected");
    }
  }
  if (!cfg_.username.empty() || !cfg_.password.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, cfg_.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, cfg_.password.c_str());
  }
  return {};
}

std::shared_ptr<RestClient::Conn> RestClient::Acquire() {
  {
    sync::MutexLock l(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = std::make_shared<Conn>();
  if (!c->multi || !c->easy) return nullptr;
  if (Setup(*c)) return nullptr;
  return c;
}

void RestClient::Release(std::shared_ptr<Conn> conn) {
  sync::MutexLock l(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

std::string RestClient::Token() {
  sync::MutexLock l(tokenMu_);
  auto now = std::chrono::steady_clock::now();
  if (token_.empty() && !cfg_.bearerToken.empty()) {
    token_ = cfg_.bearerToken;
    tokenReadAt_ = now;
  }
  if (!cfg_.bearerTokenFile.empty() && (token_.empty() || now - tokenReadAt_ >= kTokenRefresh)) {
    int fd = ::open(cfg_.bearerTokenFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string t;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 && t.size() < (1u << 20)) t.append(buf, static_cast<size_t>(n));
      ::close(fd);
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
      if (!t.empty()) token_ = std::move(t);
    }
    tokenReadAt_ = now;  // a missing file keeps the last token
  }
  return token_;
}

namespace {

struct Transfer {
  CURL* easy = nullptr;
  bool stream = false;
  const std::function<bool(std::string_view)>* onData = nullptr;
  HttpResponse* resp = nullptr;
  bool stoppedByReader = false;
  bool tooLarge = false;
};

size_t WriteCb(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  if (t->stream) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) {
      if (!(*t->onData)(std::string_view(ptr, n))) {
        t->stoppedByReader = true;
        return CURL_WRITEFUNC_ERROR;
      }
      return n;
    }
  }
  if (t->resp->body.size() + n > kMaxBody) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp->body.append(ptr, n);
  return n;
}

struct CancelFlag {
  std::atomic<bool> cancelled{false};
};

struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// curl_slist_append gives the list's head, or null (the list unchanged) when out of memory.
void append(CurlList& list, const std::string& item) {
  if (curl_slist* head = curl_slist_append(list.get(), item.c_str())) {
    (void)list.release();  // `head` is that list, or a new one when it was empty
    list.reset(head);
  }
}

// The lists one request's options point at; they live until the handle lets go of them.
struct RequestLists {
  CurlList connectTo;
  CurlList headers;
};

void setMethod(CURL* e, const HttpRequest& req) {
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    return;
  }
  if (!req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

CurlList requestHeaders(const HttpRequest& req, const std::string& token) {
  CurlList headers;
  append(headers, "Accept: " + req.accept);
  if (!req.body.empty()) append(headers, "Content-Type: application/json");
  append(headers, "Expect:");
  if (!token.empty()) append(headers, "Authorization: Bearer " + token);
  return headers;
}

// A watch is bounded by its duration; a plain request by the time it may go without a byte.
void setLimits(CURL* e, bool stream, std::chrono::milliseconds maxDuration) {
  if (stream) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(maxDuration.count()));
  } else {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
  }
}

// The options a pooled handle must not carry into its next request.
void clearRequestOptions(CURL* e) {
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
}

errors::Error multiError(CURLMcode mc) { return errors::New(std::string("curl: ") + curl_multi_strerror(mc)); }

// Runs the transfer added to `conn`'s multi handle until it ends, fails, or `c` ends. `aborted`
// tells that it did not run to its end (no result to read).
errors::Error driveTransfer(const ctx::Context& c, const std::shared_ptr<RestClient::Conn>& conn, bool& aborted) {
  auto flag = std::make_shared<CancelFlag>();
  std::shared_ptr<RestClient::Conn> keep = conn;  // the callback may outlive this call: keep the multi alive
  auto reg = c.OnCancel([flag, keep] {
    flag->cancelled.store(true);
    curl_multi_wakeup(keep->multi.get());
  });
  aborted = true;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(conn->multi.get(), &running);
    if (mc != CURLM_OK) return multiError(mc);
    if (running == 0) break;
    if (flag->cancelled.load() || c.Done()) return c.Err() ? c.Err() : ctx::ErrCanceled();
    int waitMs = 1000;
    if (auto left = c.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      if (ms < waitMs) waitMs = static_cast<int>(ms);
    }
    curl_multi_poll(conn->multi.get(), nullptr, 0, waitMs, nullptr);
  }
  aborted = false;
  return {};
}

// The outcome of a transfer that ran to its end, as the caller sees it.
errors::Error transferOutcome(RestClient::Conn& conn, const Transfer& t, const HttpRequest& req,
                              const std::string& url) {
  CURL* e = conn.easy.get();
  int left = 0;
  CURLcode rc = CURLE_OK;
  bool found = false;
  while (CURLMsg* m = curl_multi_info_read(conn.multi.get(), &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
      rc = m->data.result;
      found = true;
    }
  }
  if (!found) return errors::New("curl: transfer ended without a result");
  if (rc == CURLE_WRITE_ERROR && t.stoppedByReader) return {};  // the reader ended the stream: a normal end
  if (rc == CURLE_WRITE_ERROR && t.tooLarge) return errors::New("response body too large");
  if (rc == CURLE_OK) return {};
  std::string text = conn.errbuf[0] ? conn.errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT && t.stream) text = "watch stream timed out: " + text;
  text = req.method + " " + url + ": " + text;
  // Once bytes of the request went out, the server may act on it whatever became of the answer.
  long sent = 0;
  if (curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) {
    return errors::Error::WithText(std::move(text), ErrNoAnswer());
  }
  return errors::New(std::move(text));
}

// One transfer on `conn`, whose easy handle is set up for the request.
errors::Error perform(const ctx::Context& c, const std::shared_ptr<RestClient::Conn>& conn, const Transfer& t,
                      const HttpRequest& req, const std::string& url) {
  CURLMcode mc = curl_multi_add_handle(conn->multi.get(), conn->easy.get());
  if (mc != CURLM_OK) return multiError(mc);
  bool aborted = false;
  errors::Error result = driveTransfer(c, conn, aborted);
  if (!aborted) result = transferOutcome(*conn, t, req, url);
  curl_multi_remove_handle(conn->multi.get(), conn->easy.get());
  // drain messages of an aborted transfer so the next use starts clean
  int left = 0;
  while (curl_multi_info_read(conn->multi.get(), &left)) {
  }
  return result;
}

}  // namespace

errors::Result<HttpResponse> RestClient::Do(const ctx::Context& c, const HttpRequest& req) {
  return Run(c, req, false, std::chrono::milliseconds(0), nullptr);
}

errors::Result<HttpResponse> RestClient::Stream(const ctx::Context& c, const HttpRequest& req,
                                                std::chrono::milliseconds maxDuration,
                                                const std::function<bool(std::string_view)>& onData) {
  return Run(c, req, true, maxDuration, &onData);
}

errors::Result<HttpResponse> RestClient::Run(const ctx::Context& c, const HttpRequest& req, bool stream,
                                             std::chrono::milliseconds maxDuration,
                                             const std::function<bool(std::string_view)>* onData) {
  if (auto err = c.Err()) return err;
  auto conn = Acquire();
  if (!conn) return errors::New("failed to initialise the HTTP client");
  CURL* e = conn->easy.get();

  HttpResponse resp;
  Transfer t{e, stream, onData, &resp};
  const std::string url = urlBase_ + req.path;
  errors::Error result;
  {
    RequestLists lists;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (!connectTo_.empty()) append(lists.connectTo, connectTo_);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, lists.connectTo.get());
    setMethod(e, req);
    lists.headers = requestHeaders(req, Token());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, lists.headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    setLimits(e, stream, maxDuration);
    conn->errbuf[0] = 0;

    result = perform(c, conn, t, req, url);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
    clearRequestOptions(e);
  }
  // A transfer cut off or failed leaves its connection in doubt (an HTTP/2 connection stays
  // cached after a stream's failure): its handles go with it, and the next request connects anew.
  if (result) return result;
  Release(std::move(conn));
  if (stream && resp.status >= 200 && resp.status < 300) resp.body.clear();
  return resp;
}

}  // namespace qv::k8s
