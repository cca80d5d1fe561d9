/*
 * Copies bytes between each accepted loopback client and an upstream IPv4 address, or swallows
 * them once the connection is marked dead. An acceptor thread takes connections and starts one
 * thread for each, which polls both sockets and moves data through two buffers. Eventfds steer the
 * threads: a shared one ends every loop, and one per connection makes its thread look at the dead
 * flag again. A serving thread leaves its sockets open when it returns; they are closed only after
 * it has been joined, so no descriptor is closed or reused while still polled.
 */
#include "test/faultproxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qv::testinfra {

namespace {

// Affects the calling thread only, so each thread started here calls it first. Writing to a peer
// that has gone then gives an error instead of killing the process.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Makes the eventfd readable until someone reads it. The stop descriptor is never read, so one
// call reaches every thread that polls it.
void Wake(int fd) {
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
  }
}

// Bytes read from one side and not yet written to the other.
struct Pipe {
  int from = -1, to = -1;
  std::string pending;
  bool eof = false;  // `from` ended; `to` has been shut down for writing once `pending` is out
};

}  // namespace

// `up` stays -1 for a connection accepted into a black hole. `done` is the last thing the thread
// sets, so joining it afterwards does not wait long.
struct TcpConn {
  int client = -1;
  int up = -1;
  int wake = -1;
  std::atomic<bool> dead{false};  // fell into the black hole
  std::atomic<bool> done{false};
  std::thread thread;
};

struct TcpProxy::Impl {
  std::string host;
  int upPort = 0;
  int listenFd = -1;
  int stopFd = -1;
  int port = 0;
  std::atomic<bool> hole{false};
  std::atomic<uint64_t> accepted{0};
  std::thread acceptor;
  std::mutex mu;
  std::list<std::shared_ptr<TcpConn>> conns;  // guarded by mu

  void acceptLoop();
  void serve(TcpConn& c);
  int connectUpstream();
  void reap(bool all);
};

int TcpProxy::Impl::connectUpstream() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(upPort));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Forwards both ways until either side ends; once dead, swallows what the client sends and
// keeps its connection open until it leaves.
void TcpProxy::Impl::serve(TcpConn& c) {
  if (!c.dead) {
    c.up = connectUpstream();
    if (c.up < 0) {
      // What the client would see without the proxy: a refused (reset) connection.
      linger l{1, 0};
      // A zero linger time turns the later close into a reset. reap() does that close, so the
      // client sees it when the acceptor next comes round, about a second at most when idle.
      setsockopt(c.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
  }
  Pipe pipes[2] = {{c.client, c.up, {}, false}, {c.up, c.client, {}, false}};
  char buf[16384];
  for (;;) {
    const bool dead = c.dead.load();
    // Stop, wake, and a read and a write entry for each of the two pipes make six. slots[i]
    // describes p[i] from index 2 on.
    pollfd p[6];
    struct Slot {
      Pipe* pipe;
      bool write;
    } slots[6];
    int n = 0;
    p[n++] = {stopFd, POLLIN, 0};
    p[n++] = {c.wake, POLLIN, 0};
    for (auto& pp : pipes) {
      // Reading pauses at 1 MiB unsent, so a slow receiver slows the sender; at most 1048575 +
      // 16384 bytes wait in each direction. Dead connections are exempt, as their bytes are thrown
      // away.
      if (pp.from >= 0 && !pp.eof && (dead || pp.pending.size() < (1u << 20))) {
        slots[n] = {&pp, false};
        p[n++] = {pp.from, POLLIN, 0};
      }
      if (!dead && !pp.pending.empty()) {
        slots[n] = {&pp, true};
        p[n++] = {pp.to, POLLOUT, 0};
      }
    }
    if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    if (p[1].revents) {
      uint64_t v;
      if (read(c.wake, &v, sizeof v) < 0) {
      }
      continue;  // looks at `dead` again
    }
    for (int i = 2; i < n; ++i) {
      if (!p[i].revents) continue;
      Pipe& pp = *slots[i].pipe;
      if (slots[i].write) {
        if (c.dead) continue;
        ssize_t w = send(pp.to, pp.pending.data(), pp.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        if (w > 0) pp.pending.erase(0, static_cast<size_t>(w));
        // The end is passed on after the last buffered byte and for this direction only, so the
        // other side can still answer.
        if (pp.eof && pp.pending.empty()) shutdown(pp.to, SHUT_WR);
      } else {
        ssize_t r = recv(pp.from, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r > 0) {
          if (!c.dead) pp.pending.append(buf, static_cast<size_t>(r));
          continue;
        }
        // The client leaving ends a dead connection; a dead upstream's end is not passed on.
        if (c.dead) {
          if (pp.from == c.client) return;
          pp.eof = true;
          continue;
        }
        if (r < 0) return;
        pp.eof = true;
        if (pp.pending.empty()) shutdown(pp.to, SHUT_WR);
      }
    }
    if (!c.dead && pipes[0].eof && pipes[1].eof && pipes[0].pending.empty() && pipes[1].pending.empty()) return;
  }
}

void TcpProxy::Impl::reap(bool all) {
  std::list<std::shared_ptr<TcpConn>> gone;
  {
    std::lock_guard l(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || (*it)->done) gone.splice(gone.end(), conns, it++);
      else ++it;
    }
  }
  // Joins without the lock, so BlackHole() is not held up. The entries have already left `conns`,
  // so it cannot wake a closed descriptor either.
  for (auto& c : gone) {
    if (c->thread.joinable()) c->thread.join();
    if (c->client >= 0) close(c->client);
    if (c->up >= 0) close(c->up);
    if (c->wake >= 0) close(c->wake);
  }
}

void TcpProxy::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // The time limit lets finished connections be reaped even when no new ones come in.
    int rc = poll(p, 2, 1000);
    if (rc < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    reap(false);
    if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted++;
    auto c = std::make_shared<TcpConn>();
    c->client = fd;
    c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->dead = hole.load();
    std::lock_guard l(mu);
    conns.push_back(c);
    c->thread = std::thread([this, c] {
      BlockSigpipe();
      serve(*c);
      c->done = true;
    });
  }
}

TcpProxy::TcpProxy(std::string host, int port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->upPort = port;
}

TcpProxy::~TcpProxy() { Stop(); }

errors::Error TcpProxy::Start() {
  Impl& m = *impl_;
  if (m.listenFd >= 0) return errors::New("tcp proxy already started");
  in_addr probe{};
  if (inet_pton(AF_INET, m.host.c_str(), &probe) != 1)
    return errors::New("tcp proxy: upstream host must be an IPv4 address: " + m.host);
  m.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (m.stopFd < 0 || m.listenFd < 0 || bind(m.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(m.listenFd, 64) != 0 || getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is read before Stop(), which may overwrite it while closing what was opened.
    auto err = errors::FromErrno("tcp proxy: listen on 127.0.0.1", errno);
    Stop();
    return err;
  }
  m.port = ntohs(a.sin_port);
  m.acceptor = std::thread([&m] {
    BlockSigpipe();
    m.acceptLoop();
  });
  return {};
}

// The acceptor is joined first, so no connection can be added after reap(true) empties the list.
// Descriptors return to -1, so a second Stop() does nothing and Start() works again.
void TcpProxy::Stop() {
  Impl& m = *impl_;
  if (m.stopFd >= 0) Wake(m.stopFd);
  if (m.acceptor.joinable()) m.acceptor.join();
  m.reap(true);
  if (m.listenFd >= 0) close(m.listenFd), m.listenFd = -1;
  if (m.stopFd >= 0) close(m.stopFd), m.stopFd = -1;
}

int TcpProxy::port() const { return impl_->port; }

std::string TcpProxy::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void TcpProxy::BlackHole(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->hole = on;
  if (!on) return;
  for (auto& c : impl_->conns) {
    // Set before the wake-up, because the thread reads the flag again after it.
    c->dead = true;
    Wake(c->wake);
  }
}

uint64_t TcpProxy::accepted() const { return impl_->accepted.load(); }

}  // namespace qv::testinfra
