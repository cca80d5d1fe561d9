// Opening the listening socket from the configured network kind and address.
#include "pkg/grpcutil/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::grpcutil {
namespace {

// Searching from the right skips the colons inside brackets: "[::]:63207" gives "63207".
std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// True when a TCP connection to host:port succeeds.
bool dial(const std::string& host, const std::string& port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A colon marks an IPv6 host. The host must be a literal without brackets, as inet_pton takes no
  // names.
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No accept is needed: the kernel completes the handshake for a listening socket by itself. If
  // the socket could not be created, `fd` is -1 and connect fails, so the result is false.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Each case asks for port 0, so the test can't collide with ports in use. The host needs IPv6
// loopback, and "localhost" must resolve to 127.0.0.1.
TEST(ListenerTest, ListensWhereTheNetworkKindSays) {
  const struct {
    const char* network;
    const char* address;
    const char* boundHost;  // Addr() without the port
    bool v4, v6;            // reachable over 127.0.0.1 / ::1
  } cases[] = {
      {"tcp", "127.0.0.1:0", "127.0.0.1", true, false},
      {"tcp", "localhost:0", "127.0.0.1", true, false},
      {"tcp", "0.0.0.0:0", "[::]", true, true},  // wildcard: both families on one socket
      {"tcp", ":0", "[::]", true, true},
      {"tcp", "[::]:0", "[::]", true, true},
      {"tcp", "[::1]:0", "[::1]", false, true},
      {"tcp4", "0.0.0.0:0", "0.0.0.0", true, false},
      {"tcp4", ":0", "0.0.0.0", true, false},
      {"tcp6", "[::]:0", "[::]", false, true},
      {"tcp6", ":0", "[::]", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto l = Listen(c.network, c.address);
    ASSERT_TRUE(l.ok()) << l.error().message();
    const std::string addr = (*l)->Addr();
    // Cut at the last colon, so the brackets of an IPv6 host stay in the compared text.
    EXPECT_EQ(addr.substr(0, addr.rfind(':')), c.boundHost);
    EXPECT_EQ((*l)->Network(), c.network);
    const std::string port = portOf(addr);
    EXPECT_NE(port, "0");
    EXPECT_EQ(dial("127.0.0.1", port), c.v4);
    EXPECT_EQ(dial("::1", port), c.v6);
  }
}

// `taken` stays open until the test ends, which keeps its port occupied for the last case.
TEST(ListenerTest, FailuresNameTheNetworkAddressAndCause) {
  auto taken = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string busy = (*taken)->Addr();

  // Failures up to resolving carry only the network kind as context; those from bind also carry
  // the address. The "cannot assign" case uses an address from a block reserved for documentation,
  // which no interface should have.
  const struct {
    std::string network, address, want;
  } cases[] = {
      {"", "127.0.0.1:1", "listen: unknown network "},
      {"udp", "127.0.0.1:1", "listen udp: unknown network udp"},
      {"unix", "/tmp/x", "listen unix: unknown network unix"},
      {"tcp", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"tcp", "[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"tcp", "127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"tcp", "127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"tcp4", "[::1]:0", "listen tcp4: address ::1: no suitable address found"},
      {"tcp6", "127.0.0.1:0", "listen tcp6: address 127.0.0.1: no suitable address found"},
      {"tcp", "192.0.2.1:8080", "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
      {"tcp", busy, "listen tcp " + busy + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    auto l = Listen(c.network, c.address);
    ASSERT_FALSE(l.ok()) << c.network << " " << c.address;
    EXPECT_EQ(l.error().message(), c.want);
  }
}

// The brackets depend only on a colon in the host, so names and IPv4 addresses pass through
// unchanged.
TEST(ListenerTest, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "8080"), "127.0.0.1:8080");
  EXPECT_EQ(JoinHostPort("::", "63207"), "[::]:63207");
  EXPECT_EQ(JoinHostPort("localhost", "1"), "localhost:1");
}

}  // namespace
}  // namespace qv::grpcutil
