// Certificates made at test time (OpenSSL, ECDSA P-256): a CA and the server and client
// certificates it issues, as PEM text or files.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::testinfra {

struct CertSpec {
  std::string common_name;
  std::vector<std::string> organizations;  // O=, e.g. "system:masters"
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool server = false;  // extendedKeyUsage serverAuth
  bool client = false;  // extendedKeyUsage clientAuth
  int valid_days = 7;
};

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  // Writes both files (key 0600).
  errors::Error WriteFiles(const std::string& cert_path, const std::string& key_path) const;
};

class CertAuthority {
 public:
  static errors::Result<CertAuthority> Create(const std::string& common_name);
  static errors::Result<CertAuthority> Load(const std::string& cert_path, const std::string& key_path);

  errors::Result<KeyPair> Issue(const CertSpec& spec) const;
  const std::string& cert_pem() const { return pair_.cert_pem; }
  const KeyPair& pair() const { return pair_; }

 private:
  struct Keys;
  std::shared_ptr<Keys> keys_;
  KeyPair pair_;
};

// A server certificate for 127.0.0.1 and localhost.
CertSpec LoopbackServer(const std::string& common_name);

}  // namespace qv::testinfra
