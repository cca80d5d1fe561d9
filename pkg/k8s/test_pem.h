// Test-only: a self-signed ECDSA certificate and key as PEM, made in memory.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

namespace qv::k8s::testing {

// The buffer behind BIO_get_mem_data belongs to the BIO, so its bytes are copied into out, by the
// returned length, before BIO_free releases them.
inline std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string ToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With a null cipher the key is written unencrypted, so reading it back needs no passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// {certificate PEM, key PEM}
inline std::pair<std::string, std::string> SelfSigned(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions count from zero: 2 means v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers every field set above; subject and issuer are
  // the same name and the key signs its own certificate.
  X509_sign(x, key, EVP_sha256());
  std::pair<std::string, std::string> out{ToPEM(x), ToPEM(key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace qv::k8s::testing
