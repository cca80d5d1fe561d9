// The TCP proxy in front of a loopback echo server: bytes pass both ways, and a black hole takes
// them from open and new connections without forwarding, answering or closing.
#include "test/faultproxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;

// Echoes every byte back and counts what it received.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([this, c] {
          char buf[4096];
          ssize_t n;
          while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
            received_ += static_cast<uint64_t>(n);
            if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
          }
          close(c);
        });
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();  // their clients have closed by then
  }
  int port() const { return port_; }
  uint64_t received() const { return received_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> received_{0};
  std::thread acceptor_;
  std::list<std::thread> conns_;
};

class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(fd_); }
  bool connected() const { return connected_; }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  bool Send(const std::string& s) { return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // What arrives within `wait`: the bytes, "<eof>" or "<error>".
  std::string Read(size_t n, std::chrono::milliseconds wait) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r == 0) return out + "<eof>";
      if (r < 0) return out + "<error>";
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(TcpProxyTest, ForwardsThenBlackHolesOpenAndNewConnections) {
  EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  TcpProxy proxy("127.0.0.1", echo.port());
  ASSERT_FALSE(proxy.Start());
  EXPECT_EQ(proxy.address(), "127.0.0.1:" + std::to_string(proxy.port()));

  Conn before(proxy.port());
  ASSERT_TRUE(before.connected());
  ASSERT_TRUE(before.Send("ping"));
  EXPECT_EQ(before.Read(4, 5s), "ping");
  const uint64_t reached = echo.received();

  proxy.BlackHole(true);
  // Taken, not forwarded, not answered; the connection stays open (a reset or end would read
  // as "<error>" or "<eof>"). The quiet is what is shown, so the test waits it out.
  ASSERT_TRUE(before.Send(std::string(64 * 1024, 'x')));
  Conn during(proxy.port());
  ASSERT_TRUE(during.connected()) << "a black hole still accepts";
  ASSERT_TRUE(during.Send("hello"));
  EXPECT_EQ(before.Read(1, 500ms), "");
  EXPECT_EQ(during.Read(1, 10ms), "");
  EXPECT_EQ(echo.received(), reached);

  // Lifted: new connections pass again; the ones that fell in stay dead.
  proxy.BlackHole(false);
  Conn after(proxy.port());
  ASSERT_TRUE(after.Send("again"));
  EXPECT_EQ(after.Read(5, 5s), "again");
  ASSERT_TRUE(before.Send("still"));
  EXPECT_EQ(before.Read(1, 300ms), "");
  EXPECT_EQ(proxy.accepted(), 3u);
}

TEST(TcpProxyTest, UpstreamEndsArePassedOnAndRefusalsReset) {
  EchoServer echo;
  TcpProxy proxy("127.0.0.1", echo.port());
  ASSERT_FALSE(proxy.Start());
  {
    // A client that stops sending still gets its answer, then the server's end.
    Conn c(proxy.port());
    ASSERT_TRUE(c.Send("half"));
    c.ShutdownWrite();
    EXPECT_EQ(c.Read(5, 5s), "half<eof>");
  }

  // Nothing listening upstream: the client sees its connection reset, as it would directly.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  TcpProxy refused("127.0.0.1", ntohs(a.sin_port));  // bound, never listening
  ASSERT_FALSE(refused.Start());
  Conn c(refused.port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Read(1, 5s), "<error>");
  close(fd);
}

}  // namespace
}  // namespace qv::testinfra
