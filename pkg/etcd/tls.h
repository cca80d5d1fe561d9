// PEM helpers for the client's TLS material.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::etcd {

// Every well-formed certificate in a PEM text, each re-encoded as its own PEM block. Blocks
// that are not certificates, or do not parse, are skipped; no certificate at all gives an
// empty list (not an error).
std::vector<std::string> ParseCertificates(std::string_view pem);

struct KeyPair {
  std::string CertChainPEM;
  std::string PrivateKeyPEM;
};

// Reads a certificate chain and its private key and checks that they belong together.
errors::Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace qv::etcd
