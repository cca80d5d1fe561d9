// Loading of the mutual-TLS material and the gRPC server credentials built from it (internal).
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/tlsutil/pem.h"

namespace grpc {
class ServerCredentials;
}

namespace qv::grpcutil::tls {

// Server credentials: TLS 1.3 minimum, one key pair, a client certificate required and verified
// against `clientCAsPEM` only.
errors::Result<std::shared_ptr<grpc::ServerCredentials>> newMTLSCredentials(const std::string& clientCAsPEM,
                                                                           const tlsutil::KeyPair& pair);

}  // namespace qv::grpcutil::tls
