// A TCP forwarding proxy for tests of a dead link: transparent bytes both ways (TLS passes
// through untouched) until BlackHole(true), after which it behaves as a peer behind a firewall
// that drops everything:
//
//   qv::testinfra::TcpProxy proxy("127.0.0.1", etcdPort);
//   ASSERT_FALSE(proxy.Start());
//   client.Connect(proxy.address());      // "127.0.0.1:<port>"
//   proxy.BlackHole(true);
//
// A black hole takes every byte, on open connections and on new ones (which are accepted), and
// never forwards nor answers them; it never closes or resets a connection either. The kernel
// still acknowledges the bytes, so a client notices only by its own time limits and pings, never
// by TCP retransmission time-outs. BlackHole(false) forwards new connections again; those that
// fell into the hole stay dead until their client closes them.
//
// Thread rules: every method may be called from any thread; one thread per connection and the
// accept loop run inside, joined by Stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace qv::testinfra {

class TcpProxy {
 public:
  // `host` is a numeric IPv4 address.
  TcpProxy(std::string host, int port);
  ~TcpProxy();  // Stop()
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // Listens on a free loopback port.
  errors::Error Start();
  // Closes every connection and joins every thread.
  void Stop();

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  void BlackHole(bool on);
  // Connections accepted so far.
  uint64_t accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::testinfra
