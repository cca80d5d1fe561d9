// Certificates and key pairs from PEM files, for the gRPC server and the etcd client. Error texts
// follow Go's crypto/tls, which operators of Kubernetes control planes know.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::tlsutil {

// Every well-formed certificate of a PEM text, each re-encoded as its own PEM block. Blocks that
// are not certificates, carry headers or do not parse are skipped; none at all is an empty list.
std::vector<std::string> CertificatesFromPEM(std::string_view pem);

struct KeyPair {
  std::string certChainPEM;  // leaf first, then intermediates
  std::string keyPEM;        // PKCS#8; wiped on destruction
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();
};

// Reads a certificate chain and its private key and checks that they belong together. An
// encrypted key is refused, never prompted for; key bytes read are wiped after use.
errors::Result<std::shared_ptr<KeyPair>> LoadX509KeyPair(const std::string& certPath, const std::string& keyPath);

}  // namespace qv::tlsutil
