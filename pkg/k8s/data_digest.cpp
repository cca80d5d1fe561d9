/*
 * Hashes a secret's key-value map with SHA-256 and returns it as lowercase hex, so that data can
 * be compared without being kept. An empty string means that OpenSSL could not start or finish the
 * hash.
 */
#include <openssl/evp.h>

#include <map>
#include <string>

#include "pkg/k8s/types.h"

namespace qv::k8s {

std::string DataDigest(const std::map<std::string, std::string>& data) {
  // Each key and value is framed by its length, so that no two maps hash the same bytes.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return {};
  }
  auto put = [md](const std::string& s) {
    const uint64_t n = s.size();
    unsigned char len[8];
    // The length goes in lowest byte first, whatever the machine's byte order.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    EVP_DigestUpdate(md, len, sizeof len);
    EVP_DigestUpdate(md, s.data(), s.size());
  };
  // std::map iterates in key order, so insertion order does not affect the digest.
  for (const auto& [k, v] : data) {
    put(k);
    put(v);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  const bool ok = EVP_DigestFinal_ex(md, out, &outLen) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * outLen);
  for (unsigned int i = 0; i < outLen; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

}  // namespace qv::k8s
