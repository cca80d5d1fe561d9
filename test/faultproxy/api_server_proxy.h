// A transparent TCP proxy in front of the API server a client configuration points at, for tests
// that watch the client's connections (count them, black-hole them):
//
//   auto proxy = qv::testinfra::ProxyAPIServer(*cfg);   // cfg->host now names the proxy
//   ASSERT_NE(proxy, nullptr);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/k8s/kubeconfig.h"
#include "test/faultproxy/tcp_proxy.h"

namespace qv::testinfra {

// Starts the proxy and points `cfg` at it; null (with a test failure) when it cannot start.
inline std::unique_ptr<TcpProxy> ProxyAPIServer(k8s::RestConfig& cfg) {
  const std::string hostPort = cfg.host.substr(cfg.host.find("://") + 3);
  const auto colon = hostPort.rfind(':');
  auto proxy = std::make_unique<TcpProxy>(hostPort.substr(0, colon), std::stoi(hostPort.substr(colon + 1)));
  if (auto err = proxy->Start()) {
    ADD_FAILURE() << err.message();
    return nullptr;
  }
  cfg.host = "https://" + proxy->address();
  return proxy;
}

}  // namespace qv::testinfra
