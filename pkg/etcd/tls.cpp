/*
 * Splits PEM text into blocks by its BEGIN and END marks and has OpenSSL decode the relevant ones.
 * Two public functions share that splitter: one gathers certificates and passes over bad ones, the
 * other loads a chain with its key and stops at the first failure. OpenSSL objects sit in owning
 * pointers, so early returns free them. Failed decodes leave entries in the thread's OpenSSL error
 * queue, which is cleared so that later calls don't pick them up.
 */
#include "pkg/etcd/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/file/read_file.h"

namespace qv::etcd {

namespace {
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
BioPtr MemBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string ToPEM(X509* x) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), x);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, hence the copy into a string before `out` is freed.
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The PEM blocks of a text: (type, whole block).
std::vector<std::pair<std::string, std::string>> PEMBlocks(std::string_view pem) {
  std::vector<std::pair<std::string, std::string>> out;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t typeEnd = pem.find("-----", pos + kBegin.size());
    if (typeEnd == std::string_view::npos) break;
    std::string type(pem.substr(pos + kBegin.size(), typeEnd - pos - kBegin.size()));
    std::string endMark = "-----END " + type + "-----";
    size_t end = pem.find(endMark, typeEnd);
    // An unterminated block ends the scan; blocks already collected are still returned.
    if (end == std::string_view::npos) break;
    end += endMark.size();
    // The cut stops at the closing dashes, so the newline keeps the next BEGIN mark on its own
    // line when blocks are concatenated.
    out.emplace_back(type, std::string(pem.substr(pos, end - pos)) + "\n");
    pos = end;
  }
  return out;
}
}  // namespace

std::vector<std::string> ParseCertificates(std::string_view pem) {
  std::vector<std::string> out;
  for (const auto& [type, block] : PEMBlocks(pem)) {
    if (type != "CERTIFICATE") continue;
    auto bio = MemBio(block);
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (x) out.push_back(ToPEM(x.get()));
  }
  ERR_clear_error();
  return out;
}

errors::Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certText = file::ReadFile(certFile);
  if (!certText.ok()) return certText.error();
  auto keyText = file::ReadFile(keyFile);
  if (!keyText.ok()) return keyText.error();

  std::string chain;
  X509Ptr leaf;
  for (const auto& [type, block] : PEMBlocks(*certText)) {
    if (type != "CERTIFICATE") continue;
    auto bio = MemBio(block);
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) {
      ERR_clear_error();
      return errors::New("tls: failed to parse certificate from " + certFile);
    }
    // The first certificate becomes the leaf; later ones are parsed only to validate them, and
    // their text joins the chain in file order.
    if (!leaf) leaf = std::move(x);
    chain += block;
  }
  if (!leaf) return errors::New("tls: failed to find any PEM data in certificate input");

  std::string keyBlock;
  for (const auto& [type, block] : PEMBlocks(*keyText)) {
    // Matches "PRIVATE KEY" as well as "RSA PRIVATE KEY"; other blocks ahead of the key, such as
    // "EC PARAMETERS", are skipped.
    if (type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY")) {
      keyBlock = block;
      break;
    }
  }
  if (keyBlock.empty()) return errors::New("tls: failed to find any PEM data in key input");
  auto bio = MemBio(keyBlock);
  // An encrypted key fails here instead of prompting for a pass phrase.
  auto noPassword = [](char*, int, int, void*) -> int { return 0; };
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!key) {
    ERR_clear_error();
    return errors::New("tls: failed to parse private key");
  }
  // Only the leaf is compared with the key, so a file listing an issuer first fails here.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::New("tls: private key does not match public key");
  }
  return KeyPair{chain, keyBlock};
}

}  // namespace qv::etcd
