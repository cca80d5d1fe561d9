/*
 * Ends TLS on both sides between an HTTP/1.1 client and an API server, so that a test can fail,
 * delay, hold or cut what passes through. One thread accepts connections, and each connection has
 * a thread in Serve that reads a request, matches it against the rules under Impl::mu, forwards it
 * and passes the answer back. Tests act from outside through those rules and through eventfds:
 * stop_fd ends the waits of the whole proxy, a connection's wake_fd those of its watch. The
 * sockets are non-blocking and their waits go through Wait, which looks at these descriptors too.
 * Shutdown joins the acceptor before the connections and frees the descriptors and TLS contexts
 * only after that.
 */
#include "test/faultproxy/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <regex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "test/cluster/cluster_env.h"
#include "test/cluster/pki.h"
#include "test/cluster/process.h"

namespace qv::testinfra {
namespace {

using Clock = std::chrono::steady_clock;
// 1 MiB, the size past which ReadUntil gives up on a head whose end has not come.
constexpr size_t kMaxHead = 1 << 20;
// Reads and writes wait without limit, as the API server does for idle keep-alive connections and
// quiet watches; Stop(), a cut, or the client leaving a watch end the wait.
constexpr int kIoTimeoutMs = -1;

// The cast matters: std::tolower is undefined for a negative char, which bytes from 0x80 up may
// be.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Also drops the carriage return that std::getline leaves at the end of an HTTP line.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Escapes quotes, backslashes and control characters, which JSON forbids raw in a string. Bytes
// from 0x80 up pass unchanged, so UTF-8 text survives; without the unsigned cast a signed char
// would take them for control characters.
std::string JsonEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      // Holds the six characters of the escape and the final zero.
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else o += c;
  }
  return o;
}

// The phrase for the HTTP status line. Codes not listed get a neutral word, so a test may inject
// any number.
const char* ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// The `reason` of a Kubernetes Status object, which differs from the HTTP phrase: 410 is "Expired"
// here and "Gone" above. For an unlisted code such as 502 it is empty, and StatusBody then leaves
// the field out.
const char* StatusReason(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

struct Header {
  std::string name, value;
};

// Keeps the headers in their order and spelling, duplicates included, so Serialize can write a
// request much as it came.
struct Head {
  std::string start_line;  // request line or status line
  std::vector<Header> headers;
  // Ignores the case of the name and gives the first header that matches.
  std::optional<std::string> Get(const std::string& name) const {
    std::string n = Lower(name);
    for (const auto& h : headers)
      if (Lower(h.name) == n) return h.value;
    return std::nullopt;
  }
  // Looks for `token` anywhere in the value, so "keep-alive, close" has "close". The value is
  // lowered but the token is not, so callers must pass it in lower case.
  bool Has(const std::string& name, const std::string& token) const {
    auto v = Get(name);
    return v && Lower(*v).find(token) != std::string::npos;
  }
  // Names in `drop` must be in lower case, as they are compared with lowered header names. The
  // result ends with the empty line that closes a head.
  std::string Serialize(const std::vector<std::string>& drop = {}) const {
    std::string s = start_line + "\r\n";
    for (const auto& h : headers) {
      std::string n = Lower(h.name);
      if (std::find(drop.begin(), drop.end(), n) != drop.end()) continue;
      s += h.name + ": " + h.value + "\r\n";
    }
    return s + "\r\n";
  }
};

// Adds to out->headers without clearing them, so `out` must be new. Fails on empty text and on a
// header line without a colon.
bool ParseHead(const std::string& text, Head* out) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return false;
  out->start_line = Trim(line);
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty()) break;
    // The first colon splits the line, so "Host: a:6443" gives the value "a:6443".
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    out->headers.push_back({line.substr(0, colon), Trim(std::string_view(line).substr(colon + 1))});
  }
  return true;
}

bool IsWatch(const std::string& target) {
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  if (path.find("/watch/") != std::string::npos) return true;
  if (q == std::string::npos) return false;
  // The added ampersands make the search match whole parameters at either end:
  // "limit=5&watch=true" becomes "&limit=5&watch=true&" and matches, while "nowatch=true" does
  // not.
  std::string query = "&" + target.substr(q + 1) + "&";
  return query.find("&watch=true&") != std::string::npos || query.find("&watch=1&") != std::string::npos;
}

// The I/O state of one TLS side of a connection.
enum class Io { kOk, kEof, kError, kWoken, kTimeout };

// Owns its socket and TLS object. `buf` may hold bytes beyond the message just read, even the
// start of the next one, so it has to outlive single reads.
struct Side {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;  // bytes read but not consumed

  // May be called again, since it resets what it frees. SSL_set_fd leaves the socket to its
  // caller, so freeing the TLS object does not close the descriptor and that is done here.
  void Close(bool abrupt) {
    if (ssl) {
      // Sends the TLS close notice; an abrupt close leaves it out, so the peer cannot take the end
      // for an orderly one.
      if (!abrupt) SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      if (abrupt) {
        linger l{1, 0};  // RST: the peer sees a broken connection, not an orderly end
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(fd);
      fd = -1;
    }
    // Bytes left from this connection must not be read as the start of an answer on the next one.
    buf.clear();
  }
};

// A compiled POSIX extended regular expression, shared by the copies of a rule.
class Pattern {
 public:
  // Compiled without submatches, as Search needs only yes or no. On failure regerror still needs
  // `raw`, so the text is fetched before the delete.
  static errors::Result<Pattern> Compile(const std::string& text) {
    auto* raw = new regex_t;
    int rc = regcomp(raw, text.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char buf[256];
      regerror(rc, raw, buf, sizeof buf);
      delete raw;  // nothing compiled: nothing for regfree
      return errors::New("fault proxy: bad target pattern " + errors::Quote(text) + ": " + buf);
    }
    Pattern p;
    // Copies of a Pattern share the compiled form, and the last one to go frees it with regfree
    // and delete.
    p.re_ = std::shared_ptr<regex_t>(raw, [](regex_t* r) {
      regfree(r);
      delete r;
    });
    return p;
  }
  // Matches anywhere in the text, so "secrets" also hits a longer path or a query; a test that
  // needs an exact target must anchor it with ^ and $.
  bool Search(const std::string& s) const { return regexec(re_.get(), s.c_str(), 0, nullptr, 0) == 0; }

 private:
  std::shared_ptr<regex_t> re_;
};

// Has no count: it holds the requests it matches until Release or Reset drops it.
struct HoldRule {
  std::string method;
  Pattern target;
};

// Serves both lists: fail rules use `status` and `body`, delay rules use `delay`. A rule whose
// `remaining` has come to 0 stays in its list and is passed over.
struct Rule {
  std::string method;
  Pattern target;
  int remaining;  // -1: unlimited
  int status = 0;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// An empty method or "*" matches any; otherwise the comparison is exact, upper and lower case
// included.
bool MethodMatches(const std::string& rule, const std::string& method) {
  return rule.empty() || rule == "*" || rule == method;
}

// A peer that went away makes OpenSSL's write() raise SIGPIPE in the writing thread; blocked, the
// write fails with EPIPE instead and the test process lives on.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Changes the mask of the calling thread only, so the proxy's threads call it first thing and
  // the test's own thread is left as it is.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Both sides belong to the connection's thread until it has been joined. Other threads reach a
// running connection through `cut`, `wake_fd` and the fields guarded by the mutex.
struct Conn {
  Side client, up;
  int wake_fd = -1;                  // eventfd: a cut was requested
  std::atomic<int> cut{0};           // 0 none, 1 abrupt, 2 graceful
  std::string watch_resource;        // guarded by Impl::mu
  bool in_watch = false;             // guarded by Impl::mu
  std::atomic<bool> done{false};
  std::jthread thread;
};

// Addresses, descriptors and TLS contexts are set by Init before the threads that use them start,
// and reset by Shutdown after those have ended, so they need no lock. What the test and the
// connections change in between is guarded by `mu` or atomic.
struct FaultProxy::Impl {
  FaultProxyOptions opts;
  std::unique_ptr<TempDir> dir;
  std::string ca_file;
  SSL_CTX* server_ctx = nullptr;
  SSL_CTX* client_ctx = nullptr;
  std::string up_host;
  int up_port = 0;
  // Not negative while the proxy is started, which is what Start() tests.
  int listen_fd = -1;
  int port = 0;
  // Written by Shutdown and never read, so it stays readable and ends the wait of each thread that
  // polls it, not just of the first.
  int stop_fd = -1;
  std::jthread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;     // watch count changes
  std::list<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::vector<Rule> fail_rules;            // guarded by mu
  std::vector<Rule> delay_rules;           // guarded by mu
  std::vector<std::string> request_log;    // guarded by mu
  // Held requests by ticket, in arrival order; a released one stays at its place until it has
  // been forwarded, so that the ones behind it go in order.
  std::vector<HoldRule> hold_rules;  // guarded by mu
  std::deque<uint64_t> held;         // guarded by mu
  uint64_t next_ticket = 0;          // guarded by mu
  uint64_t released_below = 0;       // guarded by mu: tickets below it are released
  bool stopping = false;             // guarded by mu
  mutable std::condition_variable hold_cv;  // held, released_below or stopping change
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> faults{0};

  ~Impl() { Shutdown(); }
  errors::Error Init();
  void Shutdown();
  void AcceptLoop();
  void Serve(const std::shared_ptr<Conn>& c);
  // Call with mu held. Leaves out released requests that are still queued for forwarding: with
  // tickets 3, 4 and 5 in `held` and released_below at 5, the result is 1.
  size_t HeldLocked() const {
    return static_cast<size_t>(std::count_if(held.begin(), held.end(), [&](uint64_t t) { return t >= released_below; }));
  }
  // Call with mu held. Drops the rules too, so later requests pass. With tickets 0 to 2 given out,
  // released_below becomes 3, which frees those three; a request held under a new rule gets ticket
  // 3 and waits.
  void ReleaseLocked() {
    hold_rules.clear();
    released_below = next_ticket;
    hold_cv.notify_all();
  }

  // I/O with wake-ups: `cut_aware` waits also end when a cut is requested.
  bool Wait(Conn& c, int fd, short events, bool cut_aware, int timeout_ms, Io* why);
  Io Fill(Conn& c, Side& s, bool cut_aware);
  Io WriteAll(Conn& c, Side& s, std::string_view data, bool cut_aware);
  Io ReadUntil(Conn& c, Side& s, std::string_view delim, size_t max, std::string* out, bool cut_aware);
  Io ReadExact(Conn& c, Side& s, size_t n, std::string* out, bool cut_aware);
  Io Handshake(Conn& c, Side& s, bool accept);
  Io ReadChunkedRaw(Conn& c, Side& s, std::string* raw);
  Io ConnectUpstream(Conn& c);

  // True when the full time has passed; false when Stop() made stop_fd readable first.
  bool Sleep(std::chrono::milliseconds d) {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(d.count())) == 0;
  }
  // Both fields change under one lock, so a count by resource cannot see one without the other;
  // the notification lets WaitForWatches count again.
  void SetWatch(Conn& c, bool on, const std::string& resource) {
    std::lock_guard l(mu);
    c.in_watch = on;
    c.watch_resource = resource;
    cv.notify_all();
  }
};

namespace {

// Reports the oldest error in OpenSSL's queue for this thread and clears the rest, so that they
// are not blamed on a later call.
errors::Error SslErr(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errors::New(what + ": " + buf);
}

}  // namespace

// True when `fd` has any event, an error or hang-up included, which the next TLS call then
// reports. On false, `why` says what ended the wait.
bool FaultProxy::Impl::Wait(Conn& c, int fd, short events, bool cut_aware, int timeout_ms, Io* why) {
  // While a watch streams from the server, the client sends nothing: anything readable on its
  // side means it went away, and the stream to the server ends with it.
  const bool streaming = cut_aware && fd == c.up.fd;
  // poll skips entries with a negative descriptor, so -1 switches off the ones that do not apply
  // to this wait.
  pollfd p[4] = {{fd, events, 0},
                 {stop_fd, POLLIN, 0},
                 {cut_aware ? c.wake_fd : -1, POLLIN, 0},
                 {streaming ? c.client.fd : -1, POLLIN | POLLRDHUP, 0}};
  for (;;) {
    int rc = poll(p, 4, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return *why = Io::kError, false;
    if (rc == 0) return *why = Io::kTimeout, false;
    // Tested before the socket's own events, so a stop or a cut wins over data that is ready.
    if (p[1].revents || p[2].revents) return *why = Io::kWoken, false;
    if (p[3].revents) return *why = Io::kEof, false;
    return true;
  }
}

// Adds the bytes of one successful read, at most 16384, to the side's buffer, and waits as often
// as TLS needs before that.
Io FaultProxy::Impl::Fill(Conn& c, Side& s, bool cut_aware) {
  char tmp[16384];
  for (;;) {
    // Needed besides the check in Wait: a stream that always has data ready would never get to
    // Wait, and a cut would go unseen.
    if (cut_aware && c.cut.load()) return Io::kWoken;
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a plain
    // "try again" into a failure.
    ERR_clear_error();
    int r = SSL_read(s.ssl, tmp, sizeof tmp);
    if (r > 0) {
      s.buf.append(tmp, static_cast<size_t>(r));
      return Io::kOk;
    }
    int e = SSL_get_error(s.ssl, r);
    Io why = Io::kOk;
    if (e == SSL_ERROR_WANT_READ) {
      if (!Wait(c, s.fd, POLLIN, cut_aware, kIoTimeoutMs, &why)) return why;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!Wait(c, s.fd, POLLOUT, cut_aware, kIoTimeoutMs, &why)) return why;
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      return Io::kEof;
    } else {
      ERR_clear_error();
      return Io::kError;
    }
  }
}

// Repeats until all of `data` is written; empty data returns at once without SSL_write, which is
// undefined for zero bytes. After any other result part of the data may have gone out, so the
// caller cannot send it again on this connection.
Io FaultProxy::Impl::WriteAll(Conn& c, Side& s, std::string_view data, bool cut_aware) {
  while (!data.empty()) {
    ERR_clear_error();
    int r = SSL_write(s.ssl, data.data(), static_cast<int>(data.size()));
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    int e = SSL_get_error(s.ssl, r);
    Io why = Io::kOk;
    if (e == SSL_ERROR_WANT_WRITE) {
      if (!Wait(c, s.fd, POLLOUT, cut_aware, kIoTimeoutMs, &why)) return why;
    } else if (e == SSL_ERROR_WANT_READ) {
      if (!Wait(c, s.fd, POLLIN, cut_aware, kIoTimeoutMs, &why)) return why;
    } else {
      ERR_clear_error();
      return Io::kError;
    }
  }
  return Io::kOk;
}

// Gives the text up to and including `delim` and leaves what follows in the buffer. `max` is
// tested only while the delimiter is missing, so the last read may go somewhat past it.
Io FaultProxy::Impl::ReadUntil(Conn& c, Side& s, std::string_view delim, size_t max, std::string* out,
                               bool cut_aware) {
  size_t from = 0;
  for (;;) {
    auto pos = s.buf.find(delim, from);
    if (pos != std::string::npos) {
      *out = s.buf.substr(0, pos + delim.size());
      s.buf.erase(0, pos + delim.size());
      return Io::kOk;
    }
    if (s.buf.size() > max) return Io::kError;
    // Skips what was searched but steps back far enough for a delimiter split between two reads:
    // with 4 bytes to find and 100 in the buffer, the next search starts at 97.
    from = s.buf.size() >= delim.size() ? s.buf.size() - delim.size() + 1 : 0;
    Io r = Fill(c, s, cut_aware);
    if (r != Io::kOk) return r;
  }
}

// Uses buffered bytes first, so it may return without touching the socket; with `n` at 0 it gives
// an empty string at once.
Io FaultProxy::Impl::ReadExact(Conn& c, Side& s, size_t n, std::string* out, bool cut_aware) {
  while (s.buf.size() < n) {
    Io r = Fill(c, s, cut_aware);
    if (r != Io::kOk) return r;
  }
  *out = s.buf.substr(0, n);
  s.buf.erase(0, n);
  return Io::kOk;
}

// The ten seconds cover the whole handshake and not each wait, so a peer that sends a little at a
// time cannot stretch it. Stop() ends it through Wait.
Io FaultProxy::Impl::Handshake(Conn& c, Side& s, bool accept) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    ERR_clear_error();
    int r = accept ? SSL_accept(s.ssl) : SSL_connect(s.ssl);
    if (r == 1) return Io::kOk;
    int e = SSL_get_error(s.ssl, r);
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return Io::kTimeout;
    Io why = Io::kOk;
    if (e == SSL_ERROR_WANT_READ) {
      if (!Wait(c, s.fd, POLLIN, false, left, &why)) return why;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!Wait(c, s.fd, POLLOUT, false, left, &why)) return why;
    } else {
      ERR_clear_error();
      return Io::kError;
    }
  }
}

// A chunked body as it came (size lines, data, trailers), for forwarding unchanged.
Io FaultProxy::Impl::ReadChunkedRaw(Conn& c, Side& s, std::string* raw) {
  for (;;) {
    std::string line;
    if (Io r = ReadUntil(c, s, "\r\n", 4096, &line, false); r != Io::kOk) return r;
    *raw += line;
    // strtoul stops at the first character that is not a hex digit, so "1a;ext" gives 26 and a
    // chunk extension does no harm.
    size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) {
      for (;;) {  // trailers up to the empty line
        if (Io r = ReadUntil(c, s, "\r\n", 65536, &line, false); r != Io::kOk) return r;
        *raw += line;
        if (line == "\r\n") return Io::kOk;
      }
    }
    std::string data;
    // The two extra bytes are the line end after the data, which must be taken off the buffer or
    // the next size line would begin with it.
    if (Io r = ReadExact(c, s, size + 2, &data, false); r != Io::kOk) return r;
    *raw += data;
  }
}

// Drops an old server connection and opens a new one, with up to 10 s for the connect and as much
// again for the handshake.
Io FaultProxy::Impl::ConnectUpstream(Conn& c) {
  c.up.Close(false);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Io::kError;
  // Stored at once, so that whoever closes this side also frees the socket on the failure paths
  // below.
  c.up.fd = fd;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(up_port));
  inet_pton(AF_INET, up_host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return Io::kError;
    Io why = Io::kOk;
    if (!Wait(c, fd, POLLOUT, false, 10'000, &why)) return why;
    // A non-blocking connect makes the socket writable whether it worked or failed; only SO_ERROR
    // tells which.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Io::kError;
  }
  c.up.ssl = SSL_new(client_ctx);
  SSL_set_fd(c.up.ssl, fd);
  // The server's certificate must name this address. As client_ctx verifies the peer, a mismatch
  // fails the handshake below.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.up.ssl), up_host.c_str());
  return Handshake(c, c.up, false);
}

// Runs one client connection to its end: each round of the loop reads a request, answers it here
// or forwards it, and then goes on with the next on the same connection. Every way out goes
// through `finish`.
void FaultProxy::Impl::Serve(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  auto finish = [&](bool abrupt) {
    c.client.Close(abrupt);
    c.up.Close(abrupt);
    // Set last: once the acceptor sees it, it joins this thread and closes wake_fd.
    c.done = true;
  };
  if (Handshake(c, c.client, true) != Io::kOk) return finish(false);
  X509* peer = SSL_get0_peer_certificate(c.client.ssl);
  // Both tests are needed, because OpenSSL reports X509_V_OK as well when the client sent no
  // certificate at all.
  const bool authenticated = peer != nullptr && SSL_get_verify_result(c.client.ssl) == X509_V_OK;

  // Answers from the proxy itself, without the server. The exact Content-Length lets the client
  // keep the connection for its next request.
  auto respond = [&](int status, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                       "\r\nContent-Type: application/json\r\nCache-Control: no-cache, private\r\n";
    if (status == 429) head += "Retry-After: 1\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return WriteAll(c, c.client, head + body, false);
  };

  for (;;) {
    // --- request from the client
    std::string head_text;
    // An idle client that closes its connection ends the thread here.
    if (ReadUntil(c, c.client, "\r\n\r\n", kMaxHead, &head_text, false) != Io::kOk) return finish(false);
    Head req;
    if (!ParseHead(head_text, &req)) return finish(false);
    std::istringstream rl(req.start_line);
    std::string method, target, version;
    rl >> method >> target >> version;
    // HTTP/1.0 closes after one answer unless agreed otherwise, so it counts as a request to
    // close.
    bool client_close = req.Has("Connection", "close") || version == "HTTP/1.0";
    std::string body;
    // The body is read whole before anything goes to the server, so the proxy itself has to tell
    // the client to send it. The header is dropped on forwarding, or the server's own 100 would be
    // taken for its answer.
    if (req.Has("Expect", "100-continue")) {
      if (WriteAll(c, c.client, "HTTP/1.1 100 Continue\r\n\r\n", false) != Io::kOk) return finish(false);
    }
    // Tested before Content-Length, since HTTP gives chunked coding precedence when both are
    // present.
    if (req.Has("Transfer-Encoding", "chunked")) {
      if (ReadChunkedRaw(c, c.client, &body) != Io::kOk) return finish(false);
    } else if (auto cl = req.Get("Content-Length")) {
      if (ReadExact(c, c.client, std::strtoull(cl->c_str(), nullptr, 10), &body, false) != Io::kOk)
        return finish(false);
    }
    requests++;

    std::optional<Rule> fail;
    std::chrono::milliseconds delay{0};
    bool hold = false;
    {
      // Matching and counting down share one lock, so two requests at once cannot both take the
      // last use of a rule. Requests that get a 401 below are logged as well.
      std::lock_guard l(mu);
      request_log.push_back(method + " " + target);
      for (const auto& r : hold_rules) hold = hold || (MethodMatches(r.method, method) && r.target.Search(target));
      for (auto& r : fail_rules) {
        // The first rule that matches and has uses left wins. With n at 2, `remaining` goes 2, 1,
        // 0 and the third request looks at later rules; -1 is never counted down.
        if (r.remaining != 0 && MethodMatches(r.method, method) && r.target.Search(target)) {
          if (r.remaining > 0) r.remaining--;
          fail = r;
          break;
        }
      }
      // A request that is about to fail does not use up a delay.
      if (!fail) {
        for (auto& r : delay_rules) {
          if (r.remaining != 0 && MethodMatches(r.method, method) && r.target.Search(target)) {
            if (r.remaining > 0) r.remaining--;
            delay = r.delay;
            break;
          }
        }
      }
    }
    if (!authenticated) {
      if (respond(401, FaultProxy::StatusBody(401, "Unauthorized", "Unauthorized")) != Io::kOk || client_close)
        return finish(false);
      continue;
    }
    // The server never sees this request, and it is not held either. Its body has been read in
    // full, so the connection is ready for the next one.
    if (fail) {
      faults++;
      if (respond(fail->status, fail->body) != Io::kOk || client_close) return finish(false);
      continue;
    }

    // --- held: nothing is read from the client meanwhile, so its leaving does not end the wait
    std::optional<uint64_t> ticket;
    if (hold) {
      std::unique_lock l(mu);
      // Number and place in the queue are taken under one lock, so `held` is in ticket order.
      ticket = next_ticket++;
      held.push_back(*ticket);
      hold_cv.notify_all();
      // Being released is not enough: a request also waits until it is at the front, which sends
      // released requests to the server one at a time in the order they came.
      hold_cv.wait(l, [&] { return stopping || (*ticket < released_below && held.front() == *ticket); });
      // Leaves its ticket in the queue, which is harmless because no held request goes on after a
      // stop and Init empties the queue.
      if (stopping) return finish(true);
    }
    // The next released request goes once this one has its answer (or has failed).
    auto forwarded = [&] {
      if (!ticket) return;
      std::lock_guard l(mu);
      // The front is this request's ticket, as the wait above ended only when it was. Resetting
      // the ticket turns a further call into a no-op.
      held.pop_front();
      ticket.reset();
      hold_cv.notify_all();
    };

    // --- to the server; a kept-alive connection the server has closed meanwhile is reopened once
    std::string out = req.Serialize({"expect"}) + body;
    Head resp;
    std::string resp_text;
    bool sent = false;
    // A second attempt is made only after a failure on a reused connection: that one is closed, so
    // the next round connects anew. A failure on a fresh connection, or a stop, ends the loop.
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
      bool reused = c.up.ssl != nullptr;
      if (!reused && ConnectUpstream(c) != Io::kOk) break;
      Io w = WriteAll(c, c.up, out, false);
      Io r = w == Io::kOk ? ReadUntil(c, c.up, "\r\n\r\n", kMaxHead, &resp_text, false) : w;
      if (r == Io::kOk) {
        sent = true;
      } else {
        c.up.Close(false);
        if (!reused || r == Io::kWoken) break;
      }
    }
    forwarded();
    if (!sent) return finish(true);  // the client sees what it would see without the proxy: a broken connection
    if (!ParseHead(resp_text, &resp)) return finish(false);
    // The delay lies between the server's answer and the client, so a write has already taken
    // effect at the server while the client still waits.
    if (delay.count() > 0 && !Sleep(delay)) return finish(false);
    // From "HTTP/1.1 200 OK" the part after the first space is "200 OK", of which atoi reads 200.
    int status = std::atoi(resp.start_line.substr(resp.start_line.find(' ') + 1).c_str());
    bool server_close = resp.Has("Connection", "close");
    if (WriteAll(c, c.client, resp_text, false) != Io::kOk) return finish(false);

    // --- response body
    bool no_body = method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
    // These answers end with their head even if it names a length, as one to HEAD may; waiting for
    // a body would block the connection.
    if (no_body) {
    } else if (resp.Has("Transfer-Encoding", "chunked")) {
      // A refused watch is an ordinary answer, so only status 200 is counted and can be cut.
      const bool watch = IsWatch(target) && status == 200;
      // Comes after the head has gone to the client, so a watch that a test sees as active has
      // already been answered.
      if (watch) SetWatch(c, true, FaultProxy::ResourceOf(target));
      // Chunk by chunk, each one forwarded as soon as it is complete.
      Io r = Io::kOk;
      for (;;) {
        std::string line, data;
        r = ReadUntil(c, c.up, "\r\n", 4096, &line, watch);
        if (r != Io::kOk) break;
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          std::string trailers = line, t;
          while ((r = ReadUntil(c, c.up, "\r\n", 65536, &t, watch)) == Io::kOk && t != "\r\n") trailers += t;
          // The loop above stops at the empty line without adding it, so it is put back here to
          // end the body.
          if (r == Io::kOk) r = WriteAll(c, c.client, trailers + "\r\n", watch);
          break;
        }
        // The chunk and its line end are read whole before any of it is sent, so a cut during the
        // read finds the client at a chunk boundary.
        r = ReadExact(c, c.up, size + 2, &data, watch);
        if (r == Io::kOk) r = WriteAll(c, c.client, line + data, watch);
        if (r != Io::kOk) break;
      }
      // Must come before the cut is cleared: with in_watch off, CutWatches passes this connection
      // over, so no new cut can arrive after the clearing and hit the next watch.
      if (watch) SetWatch(c, false, "");
      int cut = c.cut.exchange(0);
      uint64_t drained;
      // Empties the eventfd, which would otherwise wake the next watch at once. It is
      // non-blocking, so having nothing to read is the normal case and not an error.
      if (read(c.wake_fd, &drained, sizeof drained) < 0) {
      }
      // Both parts count, because Stop() also ends a wait with kWoken, but without a cut.
      if (r == Io::kWoken && cut == 2) {
        // Ends the stream as the server does at its timeout; the server side is mid-stream, so drop it.
        c.up.Close(true);
        // The zero chunk completes the body, so the client sees a normal end and can send its next
        // request here.
        if (WriteAll(c, c.client, "0\r\n\r\n", false) != Io::kOk || client_close) return finish(false);
        continue;
      }
      // Abrupt cuts, a broken server stream and a stop come here. The client has no complete body,
      // so it gets a reset.
      if (r != Io::kOk) return finish(true);
    } else if (auto cl = resp.Get("Content-Length")) {
      std::string data;
      if (ReadExact(c, c.up, std::strtoull(cl->c_str(), nullptr, 10), &data, false) != Io::kOk ||
          WriteAll(c, c.client, data, false) != Io::kOk)
        return finish(true);
    } else {
      // Delimited by the end of the connection.
      while (Fill(c, c.up, false) == Io::kOk) {
        if (WriteAll(c, c.client, c.up.buf, false) != Io::kOk) break;
        c.up.buf.clear();
      }
      return finish(false);
    }
    if (server_close) c.up.Close(false);
    if (client_close || server_close) return finish(false);
  }
}

// Takes new connections and clears away finished ones, until stop_fd becomes readable.
void FaultProxy::Impl::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The limit of one second lets finished connections be joined even when no new ones come.
    int rc = poll(p, 2, 1000);
    if (rc < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    // Joins the threads of finished connections.
    std::list<std::shared_ptr<Conn>> finished;
    {
      std::lock_guard l(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        // `it` moves on before its node goes to the other list; afterwards it would walk that list
        // instead.
        if ((*it)->done) finished.splice(finished.end(), conns, it++);
        else ++it;
      }
    }
    for (auto& f : finished) {
      // Joined outside the lock, so that running connections are not held up.
      if (f->thread.joinable()) f->thread.join();
      // By now the connection has left `conns`, so CutWatches cannot write to a number that the
      // system has given to another descriptor.
      close(f->wake_fd);
    }
    if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
    // The accepted socket has to be made non-blocking here, since Fill and WriteAll count on a
    // "try again" instead of a blocking call.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->client.fd = fd;
    c->client.ssl = SSL_new(server_ctx);
    SSL_set_fd(c->client.ssl, fd);
    c->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Held until the thread is stored in the connection, so whoever finds it in the list also
    // finds a thread to join.
    std::lock_guard l(mu);
    conns.push_back(c);
    c->thread = std::jthread([this, c] {
      BlockSigpipe();
      Serve(c);
    });
  }
}

// Reads the upstream address, issues the certificate, builds both TLS contexts, opens the port and
// starts the acceptor. It may return early with some of this in place; Start() then calls Shutdown
// to free it.
errors::Error FaultProxy::Impl::Init() {
  // Upstream address: https://HOST:PORT with a numeric IPv4 host (loopback in tests).
  std::string u = opts.upstream;
  if (u.rfind("https://", 0) != 0) return errors::New("fault proxy: upstream must be https://host:port: " + u);
  u = u.substr(8);
  if (auto slash = u.find('/'); slash != std::string::npos) u = u.substr(0, slash);
  auto colon = u.rfind(':');
  if (colon == std::string::npos) return errors::New("fault proxy: upstream without port: " + opts.upstream);
  up_host = u.substr(0, colon);
  up_port = std::atoi(u.substr(colon + 1).c_str());
  in_addr probe{};
  // ConnectUpstream fills in an IPv4 address and looks up no names, so a host name has to be
  // refused here.
  if (inet_pton(AF_INET, up_host.c_str(), &probe) != 1)
    return errors::New("fault proxy: upstream host must be an IPv4 address: " + up_host);

  // Serving certificate from the cluster CA.
  dir = std::make_unique<TempDir>("qv-faultproxy");
  auto ca = CertAuthority::Load(opts.ca_cert_file, opts.ca_key_file);
  if (!ca.ok()) return errors::Wrap("fault proxy: load CA", ca.error());
  // Signed by the CA in ca_cert_file, which is also what ca_file() and the kubeconfig give to
  // clients for checking the proxy.
  auto serving = ca->Issue(LoopbackServer("qv-fault-proxy"));
  if (!serving.ok()) return serving.error();
  if (auto err = serving->WriteFiles(dir->File("proxy.crt"), dir->File("proxy.key"))) return err;
  ca_file = opts.ca_cert_file;

  server_ctx = SSL_CTX_new(TLS_server_method());
  if (!server_ctx) return SslErr("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(server_ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(server_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(server_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(server_ctx, dir->File("proxy.crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server_ctx, dir->File("proxy.key").c_str(), SSL_FILETYPE_PEM) != 1)
    return SslErr("fault proxy: serving certificate");
  if (SSL_CTX_load_verify_locations(server_ctx, opts.ca_cert_file.c_str(), nullptr) != 1)
    return SslErr("fault proxy: client CA");
  // These names go out with the request for a certificate, so a client with several can pick a
  // fitting one.
  SSL_CTX_set_client_CA_list(server_ctx, SSL_load_client_CA_file(opts.ca_cert_file.c_str()));
  // Asked for, not required: like the API server, a missing certificate gets 401, a bad one fails TLS.
  SSL_CTX_set_verify(server_ctx, SSL_VERIFY_PEER, nullptr);

  client_ctx = SSL_CTX_new(TLS_client_method());
  if (!client_ctx) return SslErr("SSL_CTX_new");
  SSL_CTX_set_options(client_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(client_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_load_verify_locations(client_ctx, opts.upstream_ca_file.c_str(), nullptr) != 1)
    return SslErr("fault proxy: upstream CA");
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  // The server sees this certificate on all forwarded requests, whichever one the client showed to
  // the proxy.
  if (SSL_CTX_use_certificate_chain_file(client_ctx, opts.client_cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(client_ctx, opts.client_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return SslErr("fault proxy: client certificate");

  {
    std::lock_guard l(mu);
    // Undoes what an earlier Shutdown left behind, so that the proxy can be started again after a
    // stop.
    stopping = false;
    held.clear();
  }
  stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (stop_fd < 0 || listen_fd < 0) return errors::FromErrno("fault proxy: socket", errno);
  // The port stays 0, so the system picks a free one and getsockname reads it back; tests running
  // side by side do not collide.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd, 64) != 0 ||
      getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return errors::FromErrno("fault proxy: listen on 127.0.0.1", errno);
  port = ntohs(a.sin_port);
  // Started last, when all that the threads read has been set.
  acceptor = std::jthread([this] {
    BlockSigpipe();
    AcceptLoop();
  });
  return {};
}

// Works on a fully started proxy, on a half-finished Init and when called again, because each
// resource is tested before it is freed and then reset.
void FaultProxy::Impl::Shutdown() {
  {
    std::lock_guard l(mu);
    // Held requests wait on a condition variable, which stop_fd cannot wake, so they need this
    // flag and a notification.
    stopping = true;
    hold_cv.notify_all();
  }
  if (stop_fd >= 0) {
    uint64_t one = 1;
    if (write(stop_fd, &one, sizeof one) < 0) {
    }
  }
  // Joined before the connections are collected, so none can be added after that.
  if (acceptor.joinable()) acceptor.join();
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard l(mu);
    // Moved out so that the joins run without the lock, which the connection threads may still
    // need on their way to the end.
    all.swap(conns);
  }
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
    c->client.Close(true);
    c->up.Close(true);
    if (c->wake_fd >= 0) close(c->wake_fd);
  }
  // Closed only after the joins, while no thread polls these descriptors any more.
  if (listen_fd >= 0) close(listen_fd), listen_fd = -1;
  if (stop_fd >= 0) close(stop_fd), stop_fd = -1;
  if (server_ctx) SSL_CTX_free(server_ctx), server_ctx = nullptr;
  if (client_ctx) SSL_CTX_free(client_ctx), client_ctx = nullptr;
  {
    std::lock_guard l(mu);
    cv.notify_all();
  }
}

// --- public surface

FaultProxy::FaultProxy(FaultProxyOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

FaultProxy::~FaultProxy() { Stop(); }

// The cluster's CA file serves twice, to check the server and, with its key, to sign the proxy's
// own certificate.
FaultProxyOptions FaultProxy::ForCluster(const ClusterEnv& env) {
  FaultProxyOptions o;
  o.upstream = env.server;
  o.upstream_ca_file = env.ca_file;
  o.client_cert_file = env.client_cert_file;
  o.client_key_file = env.client_key_file;
  o.ca_cert_file = env.ca_file;
  o.ca_key_file = env.ca_key_file;
  return o;
}

// Cleans up after a failed Init, so a later Start() begins afresh and is not taken for a second
// one.
errors::Error FaultProxy::Start() {
  if (impl_->listen_fd >= 0) return errors::New("fault proxy already started");
  if (auto err = impl_->Init()) {
    impl_->Shutdown();
    return err;
  }
  return {};
}

void FaultProxy::Stop() {
  if (impl_) impl_->Shutdown();
}

// Useful only after Start(), since the port is 0 until then.
std::string FaultProxy::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

const std::string& FaultProxy::ca_file() const { return impl_->ca_file; }

// Needs a started proxy, whose port and CA file go into the text. The certificates are embedded,
// so the result does not depend on other files.
errors::Error FaultProxy::WriteKubeconfig(const std::string& path) const {
  auto b64 = [](const std::string& file) -> errors::Result<std::string> {
    auto data = ReadFile(file);
    if (!data.ok()) return data.error();
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    size_t i = 0;
    const auto& s = *data;
    for (; i + 2 < s.size(); i += 3) {
      // Three bytes make one 24-bit number, read as four 6-bit indexes: "Man" is 0x4D616E, with
      // the indexes 19, 22, 5 and 46, which gives "TWFu".
      unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                   static_cast<unsigned char>(s[i + 2]);
      o += k[v >> 18], o += k[(v >> 12) & 63], o += k[(v >> 6) & 63], o += k[v & 63];
    }
    // One or two bytes left over are filled up with zero bits and padded to four characters: "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    if (i < s.size()) {
      unsigned v = static_cast<unsigned char>(s[i]) << 16;
      if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
      o += k[v >> 18], o += k[(v >> 12) & 63];
      o += i + 1 < s.size() ? k[(v >> 6) & 63] : '=';
      o += '=';
    }
    return o;
  };
  auto ca = b64(impl_->ca_file);
  auto cert = b64(impl_->opts.client_cert_file);
  auto key = b64(impl_->opts.client_key_file);
  for (const auto* r : {&ca, &cert, &key})
    if (!r->ok()) return r->error();
  std::string text = "apiVersion: v1\nkind: Config\nclusters:\n- name: qv-fault-proxy\n  cluster:\n    server: " + url() +
                     "\n    certificate-authority-data: " + *ca +
                     "\nusers:\n- name: qv-admin\n  user:\n    client-certificate-data: " + *cert +
                     "\n    client-key-data: " + *key +
                     "\ncontexts:\n- name: qv-fault-proxy\n  context:\n    cluster: qv-fault-proxy\n    user: qv-admin\n"
                     "current-context: qv-fault-proxy\n";
  // Readable by the owner only, because the text holds a private key.
  return WriteFile(path, text, 0600);
}

// `n` is the number of requests to fail, with -1 for no limit. A bad pattern returns an error and
// adds no rule. Rules are tried in the order they were added, so an unlimited one hides later
// rules for the same requests.
errors::Error FaultProxy::FailNext(const std::string& method, const std::string& target, int n, int http_status,
                                   const std::string& body) {
  auto re = Pattern::Compile(target);
  if (!re.ok()) return re.error();
  // An empty body is replaced by a Kubernetes Status for the code, so that clients can parse the
  // failure.
  Rule r{method, std::move(*re), n, http_status, body.empty() ? StatusBody(http_status) : body, {}};
  std::lock_guard l(impl_->mu);
  impl_->fail_rules.push_back(std::move(r));
  return {};
}

// Takes `n` as FailNext does. Only the first matching delay applies; several do not add up.
errors::Error FaultProxy::Delay(const std::string& method, const std::string& target,
                                std::chrono::milliseconds delay, int n) {
  auto re = Pattern::Compile(target);
  if (!re.ok()) return re.error();
  Rule r{method, std::move(*re), n, 0, "", delay};
  std::lock_guard l(impl_->mu);
  impl_->delay_rules.push_back(std::move(r));
  return {};
}

int FaultProxy::CutWatches(const std::string& resource, bool graceful) {
  std::lock_guard l(impl_->mu);
  int n = 0;
  for (auto& c : impl_->conns) {
    if (!c->in_watch || (!resource.empty() && c->watch_resource != resource)) continue;
    // Set before the eventfd is written, so the thread that wakes up finds which kind of cut was
    // asked for.
    c->cut = graceful ? 2 : 1;
    uint64_t one = 1;
    if (write(c->wake_fd, &one, sizeof one) < 0) {
    }
    c->in_watch = false;  // counted once, even before its thread notices
    ++n;
  }
  impl_->cv.notify_all();
  return n;
}

// The request log, the counters and the open watches stay as they are.
void FaultProxy::Reset() {
  std::lock_guard l(impl_->mu);
  impl_->fail_rules.clear();
  impl_->delay_rules.clear();
  impl_->ReleaseLocked();
}

// Applies to requests matched from now on; those already past the matching step go through.
errors::Error FaultProxy::Hold(const std::string& method, const std::string& target) {
  auto re = Pattern::Compile(target);
  if (!re.ok()) return re.error();
  std::lock_guard l(impl_->mu);
  impl_->hold_rules.push_back(HoldRule{method, std::move(*re)});
  return {};
}

size_t FaultProxy::Held() const {
  std::lock_guard l(impl_->mu);
  return impl_->HeldLocked();
}

// True as soon as at least `n` requests wait unreleased, false when the time runs out first.
bool FaultProxy::WaitForHeld(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->hold_cv.wait_for(l, timeout, [&] { return impl_->HeldLocked() >= n; });
}

// Ends the holding as a whole: waiting requests go on in order, and later ones are not held until
// Hold is called again.
void FaultProxy::Release() {
  std::lock_guard l(impl_->mu);
  impl_->ReleaseLocked();
}

size_t FaultProxy::ActiveWatches(const std::string& resource) const {
  std::lock_guard l(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->conns)
    if (c->in_watch && (resource.empty() || c->watch_resource == resource)) ++n;
  return n;
}

// Waits for at least `n`, not exactly `n`. The lock is free during the wait, so connections can
// report their watches meanwhile.
bool FaultProxy::WaitForWatches(size_t n, const std::string& resource, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  std::unique_lock l(impl_->mu);
  auto count = [&] {
    size_t k = 0;
    for (const auto& c : impl_->conns)
      if (c->in_watch && (resource.empty() || c->watch_resource == resource)) ++k;
    return k;
  };
  return impl_->cv.wait_until(l, deadline, [&] { return count() >= n; });
}

// Counts requests that were read in full, including those the proxy answers itself.
uint64_t FaultProxy::requests() const { return impl_->requests.load(); }
// Counts only answers from fail rules, not delays, holds, cuts or 401s.
uint64_t FaultProxy::faults_injected() const { return impl_->faults.load(); }

std::vector<std::string> FaultProxy::RequestLog() const {
  std::lock_guard l(impl_->mu);
  return impl_->request_log;
}

// Fills an empty reason from the code and an empty message with a standard text: for 503 alone
// that is "ServiceUnavailable" and "injected by the fault proxy: 503". Both are escaped, so a test
// may pass any text.
std::string FaultProxy::StatusBody(int code, const std::string& reason, const std::string& message) {
  std::string r = reason.empty() ? StatusReason(code) : reason;
  std::string m = message.empty() ? "injected by the fault proxy: " + std::to_string(code) : message;
  std::string s = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":")" +
                  JsonEscape(m) + "\"";
  if (!r.empty()) s += R"(,"reason":")" + JsonEscape(r) + "\"";
  s += R"(,"code":)" + std::to_string(code) + "}";
  return s;
}

// Finds the resource by its place in the path. "/api/v1/namespaces/ns1/secrets?watch=1" has five
// segments; the index starts at 2, moves past "namespaces" and the name to 4 and gives "secrets".
// For "/api/v1/namespaces" nothing follows to move on to, so the answer is "namespaces". Paths
// outside the API give an empty string.
std::string FaultProxy::ResourceOf(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> seg;
  std::istringstream in(path);
  for (std::string s; std::getline(in, s, '/');)
    if (!s.empty()) seg.push_back(s);
  size_t i = 0;
  if (!seg.empty() && seg[0] == "api") i = 2;                // /api/v1/...
  else if (!seg.empty() && seg[0] == "apis") i = 3;          // /apis/group/version/...
  else return "";
  if (i < seg.size() && seg[i] == "watch") ++i;              // legacy /watch/ paths
  if (i + 2 < seg.size() && seg[i] == "namespaces") i += 2;  // namespaced resource
  return i < seg.size() ? seg[i] : "";
}

}  // namespace qv::testinfra
