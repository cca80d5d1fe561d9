// Loading of the mutual-TLS material and the gRPC server credentials built from it (internal).
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace grpc {
class ServerCredentials;
}

namespace qv::grpcutil::tls {

// The certificates found in `pem` re-encoded as PEM; blocks that are not certificates, or that do
// not parse, are skipped. `count` receives how many were kept.
std::string certificatesFromPEM(const std::string& pem, int& count);

struct KeyPair {
  std::string certChainPEM;  // leaf first, then intermediates
  std::string keyPEM;        // PKCS#8; wiped on destruction
  ~KeyPair();
};

// Reads a certificate chain and its private key and checks that they belong together.
errors::Result<std::shared_ptr<KeyPair>> loadX509KeyPair(const std::string& certPath, const std::string& keyPath);

// Server credentials: TLS 1.3 minimum, one key pair, a client certificate required and verified
// against `clientCAsPEM` only.
errors::Result<std::shared_ptr<grpc::ServerCredentials>> newMTLSCredentials(const std::string& clientCAsPEM,
                                                                           const KeyPair& pair);

}  // namespace qv::grpcutil::tls
