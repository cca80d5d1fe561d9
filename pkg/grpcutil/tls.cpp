#include "pkg/grpcutil/tls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::grpcutil::tls {

namespace {

// grpc_ssl_server_credentials::set_min_tls_version of the gRPC core library. The public API of this
// gRPC release has no protocol-version setting for servers, so it is looked up by its symbol;
// without it no secure server is built (never a server that accepts TLS 1.2).
using SetMinTLSVersion = void (*)(grpc_server_credentials*, grpc_tls_version);
SetMinTLSVersion minTLSVersionSetter() {
  static const auto fn = reinterpret_cast<SetMinTLSVersion>(
      dlsym(RTLD_DEFAULT, "_ZN27grpc_ssl_server_credentials19set_min_tls_versionE16grpc_tls_version"));
  return fn;
}

// Server credentials over a gRPC core credentials object.
class CoreServerCredentials final : public grpc::ServerCredentials {
 public:
  CoreServerCredentials() = default;  // the base class initialises the gRPC library
  ~CoreServerCredentials() override {
    if (creds_ != nullptr) grpc_server_credentials_release(creds_);
  }
  void Adopt(grpc_server_credentials* c) { creds_ = c; }
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), creds_);
  }
  grpc_server_credentials* creds_ = nullptr;
};

}  // namespace

errors::Result<std::shared_ptr<grpc::ServerCredentials>> newMTLSCredentials(const std::string& clientCAsPEM,
                                                                           const tlsutil::KeyPair& pair) {
  SetMinTLSVersion setMin = minTLSVersionSetter();
  if (setMin == nullptr) return errors::New("gRPC library offers no minimum TLS version for servers");
  auto creds = std::make_shared<CoreServerCredentials>();
  grpc_ssl_pem_key_cert_pair kp{pair.keyPEM.c_str(), pair.certChainPEM.c_str()};
  grpc_ssl_server_certificate_config* config = grpc_ssl_server_certificate_config_create(clientCAsPEM.c_str(), &kp, 1);
  grpc_ssl_server_credentials_options* options = grpc_ssl_server_credentials_create_options_using_config(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY, config);
  grpc_server_credentials* core = grpc_ssl_server_credentials_create_with_options(options);
  if (core == nullptr) return errors::New("failed to build TLS server credentials");
  setMin(core, grpc_tls_version::TLS1_3);
  creds->Adopt(core);
  return std::shared_ptr<grpc::ServerCredentials>(std::move(creds));
}

}  // namespace qv::grpcutil::tls
