// Who is calling: the names in the client certificate of a mutual-TLS call, and the check of
// them against a list of allowed callers.
#pragma once

#include <string>
#include <vector>

namespace grpc {
class AuthContext;
}

namespace qv::grpcutil {

// The names of the peer's verified client certificate, as the TLS handshake reported them.
struct PeerCertificateNames {
  std::vector<std::string> dnsNames;  // DNS subject alternative names
  std::vector<std::string> uris;      // URI subject alternative names
  std::string commonName;             // empty when the subject has none
};

// Empty names for a call without transport security.
PeerCertificateNames PeerNames(const grpc::AuthContext& auth);

// Thread rules: an immutable value, shared by every call.
class AllowedCallers {
 public:
  // No names: every caller the server's TLS accepts.
  explicit AllowedCallers(std::vector<std::string> names = {});
  bool Restricted() const { return !names_.empty(); }
  // True when unrestricted, or when one of the certificate's DNS names, URIs or its common name is
  // one of the names exactly. A call without a certificate has no names and is refused.
  bool Allows(const PeerCertificateNames& peer) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace qv::grpcutil
