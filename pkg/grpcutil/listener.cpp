/*
 * Turns a network kind and a "host:port" text into a bound, listening TCP socket. The text is
 * split, the port parsed and the host resolved to a socket address; then the socket is created,
 * given its options, bound and put into listening state, in that order. Each step returns its own
 * error, to which Listen adds the "listen ..." context. The resulting Listener owns the descriptor
 * and closes it when destroyed.
 */
#include "pkg/grpcutil/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>

namespace qv::grpcutil {

namespace {

// The host is held without its brackets. Either part may be empty: ":80" gives an empty host,
// "localhost:" an empty port.
struct SplitAddr {
  std::string host;
  std::string port;
};

errors::Error addrError(std::string_view addr, std::string_view why) {
  return errors::New("address " + std::string(addr) + ": " + std::string(why));
}

// The last colon separates host and port, so an IPv6 host needs brackets: "[::1]:80" gives "::1"
// and "80", while "::1:80" is refused because its host part "::1" still contains colons.
errors::Result<SplitAddr> splitHostPort(std::string_view hostport) {
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The closing bracket must stand directly before the last colon. In "[::1]:80:90" the bracket
    // is at 4 and the last colon at 8, so the colon at 5 shows there are too many; in "[::1]x:80"
    // the character after the bracket is no colon, so the port counts as missing.
    if (end + 1 != i) {
      return addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (hostport.substr(1).find('[') != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(hostport, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(i + 1).find(']') != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  return SplitAddr{std::string(host), std::string(hostport.substr(i + 1))};
}

// Takes a decimal number or a TCP service name. An empty port becomes 0, which lets the kernel
// choose one at bind. Signs and spaces are not digits, so "+80" is looked up as a service name.
errors::Result<uint16_t> parsePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // A number too long for `v` is reported through `ec`, so it gets the same error as 65536.
    if (ec != std::errc() || v > 65535) return addrError(port, "invalid port");
    return static_cast<uint16_t>(v);
  }
  struct servent se, *res = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
    // The services database returns the port in network byte order.
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(res->s_port)));
  }
  return errors::New("lookup tcp/" + port + ": unknown port");
}

// A socket address in the form bind needs, with `len` matching the family. `wildcard` marks the
// unspecified address, which Listen may widen to both families.
struct Resolved {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  bool wildcard = false;
};

// A family other than AF_INET is read as IPv6. The zone is not shown.
std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    port = ntohs(a->sin6_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

Resolved fromV4(in_addr a, uint16_t port) {
  Resolved r;
  auto* s = reinterpret_cast<sockaddr_in*>(&r.ss);
  s->sin_family = AF_INET;
  s->sin_addr = a;
  s->sin_port = htons(port);
  r.len = sizeof(sockaddr_in);
  r.family = AF_INET;
  r.wildcard = a.s_addr == htonl(INADDR_ANY);
  return r;
}

Resolved fromV6(const in6_addr& a, uint32_t scope, uint16_t port) {
  Resolved r;
  auto* s = reinterpret_cast<sockaddr_in6*>(&r.ss);
  s->sin6_family = AF_INET6;
  s->sin6_addr = a;
  s->sin6_scope_id = scope;
  s->sin6_port = htons(port);
  r.len = sizeof(sockaddr_in6);
  r.family = AF_INET6;
  r.wildcard = IN6_IS_ADDR_UNSPECIFIED(&a);
  return r;
}

// Plain "tcp" accepts either family.
bool suits(const std::string& network, int family) {
  if (network == "tcp4") return family == AF_INET;
  if (network == "tcp6") return family == AF_INET6;
  return true;
}

// The address to bind: a literal, the unspecified address for an empty host, or the first
// suitable address of a host name (IPv4 first for "tcp").
errors::Result<Resolved> resolve(const std::string& network, const std::string& host, uint16_t port) {
  // Under "tcp" this yields the IPv4 wildcard for now; Listen replaces it with the dual-stack one.
  if (host.empty()) {
    if (network == "tcp6") return fromV6(in6addr_any, 0, port);
    Resolved r = fromV4(in_addr{htonl(INADDR_ANY)}, port);
    return r;
  }
  // Literals are tried before the resolver, so a numeric address needs no name lookup.
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    if (!suits(network, AF_INET)) return addrError(host, "no suitable address found");
    return fromV4(a4, port);
  }
  // IPv6 literal, possibly with a zone ("fe80::1%eth0").
  std::string literal = host;
  uint32_t scope = 0;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    literal = host.substr(0, pct);
    // The zone is tried as an interface name first, then as a decimal index: "fe80::1%2" gets
    // scope 2 if no interface is called "2".
    scope = if_nametoindex(host.substr(pct + 1).c_str());
    if (scope == 0) {
      const std::string zone = host.substr(pct + 1);
      unsigned long v = 0;
      auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
      if (ec == std::errc() && p == zone.data() + zone.size()) scope = static_cast<uint32_t>(v);
    }
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, literal.c_str(), &a6) == 1) {
    // A mapped literal counts as IPv4 and is bound on an IPv4 socket, so "tcp6" refuses it.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      if (!suits(network, AF_INET)) return addrError(host, "no suitable address found");
      in_addr v4{};
      std::memcpy(&v4, &a6.s6_addr[12], 4);
      return fromV4(v4, port);
    }
    if (!suits(network, AF_INET6)) return addrError(host, "no suitable address found");
    return fromV6(a6, scope, port);
  }

  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) ? "no such host" : gai_strerror(rc);
    // For EAI_SYSTEM the actual reason is in errno.
    if (rc == EAI_SYSTEM) why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return errors::New("lookup " + host + ": " + why);
  }
  std::optional<Resolved> first, firstV4;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Resolved r;
    if (ai->ai_family == AF_INET) {
      r = fromV4(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, port);
      if (!firstV4) firstV4 = r;
    } else if (ai->ai_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      r = fromV6(s6->sin6_addr, s6->sin6_scope_id, port);
    } else {
      continue;
    }
    if (!first) first = r;
  }
  freeaddrinfo(res);
  if (firstV4) return *firstV4;
  if (first) return *first;
  return addrError(host, "no suitable address found");
}

// Asks for the longest accept queue the kernel setting permits, capped at 65535, and falls back to
// the compile-time constant if the setting can't be read or isn't positive.
int backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long v = 0;
  if (in >> v && v > 0) return static_cast<int>(v > 65535 ? 65535 : v);
  return SOMAXCONN;
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Listener::~Listener() { Close(); }

// May be called repeatedly: `fd_` becomes -1 after the first close, so the destructor cannot close
// a descriptor number that has since been reused.
void Listener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

errors::Result<std::unique_ptr<Listener>> Listen(std::string_view networkView, std::string_view address) {
  const std::string network(networkView);
  // "listen tcp" / "listen tcp 127.0.0.1:80" prefixes, as the failure's context.
  auto opError = [&](const std::string& addr, const errors::Error& cause) {
    std::string text = "listen";
    if (!network.empty()) text += " " + network;
    if (!addr.empty()) text += " " + addr;
    return errors::Wrap(text, cause);
  };
  // Checked first, because the helpers treat a kind other than "tcp4" and "tcp6" as plain "tcp".
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return opError("", errors::New("unknown network " + network));
  }
  auto split = splitHostPort(address);
  if (!split.ok()) return opError("", split.error());
  auto port = parsePort(split->port);
  if (!port.ok()) return opError("", port.error());
  auto resolved = resolve(network, split->host, *port);
  if (!resolved.ok()) return opError("", resolved.error());
  Resolved r = *resolved;
  const std::string shown = split->host.empty() ? ":" + std::to_string(*port) : formatAddr(r.ss);

  // A wildcard under "tcp" listens on both families through one dual-stack IPv6 socket.
  bool v6only = network == "tcp6";
  if (network == "tcp" && r.wildcard) {
    r = fromV6(in6addr_any, 0, *port);
    r.wildcard = true;
  }
  int fd = ::socket(r.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EAFNOSUPPORT && network == "tcp" && r.family == AF_INET6 && r.wildcard) {
    r = fromV4(in_addr{htonl(INADDR_ANY)}, *port);  // no IPv6 on this host
    fd = ::socket(r.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return opError(shown, errors::FromErrno("socket", errno));
  int one = 1;
  // Lets a restarted daemon bind while old connections on the port are still in TIME_WAIT. It has
  // to be set before bind.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return opError(shown, errors::FromErrno("setsockopt", e));
  }
  if (r.family == AF_INET6) {
    // Set explicitly both ways, since the default is a system setting. With 0 the wildcard socket
    // also takes IPv4 connections; this can't be changed after bind.
    int v = v6only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v) != 0) {
      int e = errno;
      ::close(fd);
      return opError(shown, errors::FromErrno("setsockopt", e));
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&r.ss), r.len) != 0) {
    int e = errno;
    ::close(fd);
    return opError(shown, errors::FromErrno("bind", e));
  }
  if (::listen(fd, backlog()) != 0) {
    int e = errno;
    ::close(fd);
    return opError(shown, errors::FromErrno("listen", e));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  std::string actual = shown;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) actual = formatAddr(bound);
  // The constructor is private and open to Listen as a friend, which std::make_unique is not. From
  // here the Listener owns `fd`.
  return std::unique_ptr<Listener>(new Listener(fd, network, actual));
}

}  // namespace qv::grpcutil
