// A listening TCP socket opened the way the configuration describes it: a network kind ("tcp",
// "tcp4", "tcp6") and a "host:port" address. Failures read like "listen tcp 127.0.0.1:80: bind:
// permission denied".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace qv::grpcutil {

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  const std::string& Network() const { return network_; }
  // The bound address, "127.0.0.1:63207" or "[::]:63207" (the real port when 0 was asked for).
  const std::string& Addr() const { return addr_; }
  void Close();

 private:
  friend errors::Result<std::unique_ptr<Listener>> Listen(std::string_view, std::string_view);
  Listener(int fd, std::string network, std::string addr) : fd_(fd), network_(std::move(network)), addr_(std::move(addr)) {}
  int fd_;
  std::string network_;
  std::string addr_;
};

// Opens a listening socket. For "tcp" an empty or unspecified host listens on every IPv4 and IPv6
// address of the host; "tcp4" and "tcp6" keep to their family. A host name is resolved and the
// first address used (IPv4 preferred for "tcp").
errors::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qv::grpcutil
