#include "pkg/tlsutil/pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "pkg/file/read_file.h"

namespace qv::tlsutil {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct PEMBlock {
  std::string type;
  std::string der;
  bool hasHeaders = false;
};

// Every PEM block of `pem`, in order; text between blocks is ignored.
std::vector<PEMBlock> pemBlocks(std::string_view pem) {
  std::vector<PEMBlock> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PEMBlock b;
    b.type = name;
    b.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    b.hasHeaders = header != nullptr && header[0] != '\0';
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    out.push_back(std::move(b));
  }
  ERR_clear_error();
  return out;
}

X509Ptr parseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;  // trailing data
  return x;
}

std::string toPEM(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::vector<std::string> CertificatesFromPEM(std::string_view pem) {
  std::vector<std::string> out;
  for (const auto& b : pemBlocks(pem)) {
    if (b.type != "CERTIFICATE" || b.hasHeaders) continue;
    X509Ptr x = parseCert(b.der);
    if (x) out.push_back(toPEM(x.get()));
  }
  return out;
}

KeyPair::~KeyPair() { wipe(keyPEM); }

errors::Result<std::shared_ptr<KeyPair>> LoadX509KeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certPEM = file::ReadFile(certPath);
  if (!certPEM.ok()) return certPEM.error();
  auto keyFile = file::ReadFile(keyPath);
  if (!keyFile.ok()) return keyFile.error();
  std::string keyText = std::move(*keyFile);
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipeKey{keyText};

  auto pair = std::make_shared<KeyPair>();
  X509Ptr leaf;
  bool anyPEM = false;
  for (const auto& b : pemBlocks(*certPEM)) {
    anyPEM = true;
    if (b.type != "CERTIFICATE") continue;
    X509Ptr x = parseCert(b.der);
    if (!x) return errors::New("x509: malformed certificate");
    pair->certChainPEM += toPEM(x.get());
    if (!leaf) leaf = std::move(x);
  }
  if (!leaf) {
    return errors::New(anyPEM ? "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"
                              : "tls: failed to find any PEM data in certificate input");
  }

  // The first private-key block; a password-protected key is refused, never prompted for.
  PKeyPtr key;
  bool anyKeyPEM = false, sawCert = false;
  for (auto& b : pemBlocks(keyText)) {
    anyKeyPEM = true;
    if (b.type == "CERTIFICATE") sawCert = true;
    if (b.type != "PRIVATE KEY" && !endsWith(b.type, " PRIVATE KEY")) {
      wipe(b.der);
      continue;
    }
    if (b.hasHeaders || b.type == "ENCRYPTED PRIVATE KEY") {
      wipe(b.der);
      return errors::New("tls: failed to parse private key");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    if (b.type == "RSA PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(b.der.size())));
    } else if (b.type == "EC PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(b.der.size())));
    } else {
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
    }
    // Like the certificate path: bytes after the key's DER are refused, not ignored.
    const bool trailing = key && p != reinterpret_cast<const unsigned char*>(b.der.data()) + b.der.size();
    wipe(b.der);
    ERR_clear_error();
    if (!key || trailing) return errors::New("tls: failed to parse private key");
    break;
  }
  if (!key) {
    if (sawCert) return errors::New("tls: found a certificate rather than a key in the PEM for the private key");
    return errors::New(anyKeyPEM ? "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"
                                 : "tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::New("tls: private key does not match public key");
  }
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) bio.reset(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return errors::New("tls: failed to parse private key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  pair->keyPEM.assign(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pair;
}

}  // namespace qv::tlsutil
