// Test-only: a self-signed ECDSA certificate and key as PEM, made in memory.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "test/cluster/pki.h"

namespace qv::k8s::testing {

// {certificate PEM, key PEM}
inline std::pair<std::string, std::string> SelfSigned(const char* cn) {
  auto ca = testinfra::CertAuthority::Create(cn);
  if (!ca.ok()) throw std::runtime_error(ca.error().message());
  return {ca->cert_pem(), ca->pair().key_pem};
}

}  // namespace qv::k8s::testing
