/*
 * Copies the certificate names of an authenticated gRPC peer into plain strings and matches them
 * exactly against a configured list. PeerNames yields empty names for an unauthenticated peer, and
 * Allows then refuses it unless the list itself is empty.
 */
#include "pkg/grpcutil/peer.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include <algorithm>

namespace qv::grpcutil {

namespace {

std::vector<std::string> values(const grpc::AuthContext& auth, const char* property) {
  std::vector<std::string> out;
  for (const auto& v : auth.FindPropertyValues(property)) out.emplace_back(v.data(), v.size());
  return out;
}

}  // namespace

PeerCertificateNames PeerNames(const grpc::AuthContext& auth) {
  PeerCertificateNames n;
  if (!auth.IsPeerAuthenticated()) return n;
  n.dnsNames = values(auth, GRPC_PEER_DNS_PROPERTY_NAME);
  n.uris = values(auth, GRPC_PEER_URI_PROPERTY_NAME);
  auto cn = values(auth, GRPC_X509_CN_PROPERTY_NAME);
  if (!cn.empty()) n.commonName = cn.front();
  return n;
}

AllowedCallers::AllowedCallers(std::vector<std::string> names) : names_(std::move(names)) {}

bool AllowedCallers::Allows(const PeerCertificateNames& peer) const {
  if (names_.empty()) return true;
  auto listed = [&](const std::string& name) {
    // A certificate without a common name arrives here as ""; without the emptiness test, an empty
    // entry in names_ would match it and admit the caller.
    return !name.empty() && std::find(names_.begin(), names_.end(), name) != names_.end();
  };
  return std::any_of(peer.dnsNames.begin(), peer.dnsNames.end(), listed) ||
         std::any_of(peer.uris.begin(), peer.uris.end(), listed) || listed(peer.commonName);
}

}  // namespace qv::grpcutil
