/*
 * Builds X.509 certificates and P-256 keys in memory with OpenSSL and turns them into PEM text.
 * Create and Issue both run NewKey, MakeCert, CertPem and KeyPem in that order; Create signs the
 * certificate with its own key, Issue with the CA's. Load takes an existing pair from files
 * instead. Create and Load leave both the PEM text and the parsed objects in the CertAuthority,
 * and Issue signs with the parsed ones.
 */
#include "test/cluster/pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "test/cluster/process.h"

namespace qv::testinfra {
namespace {

errors::Error SslError(const std::string& what) {
  // Takes the oldest queued OpenSSL error, then clears the queue so that a later failure does not
  // report a leftover of this one.
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errors::New(what + ": " + buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text is copied here,
  // before the caller frees the BIO.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

errors::Result<std::string> CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b || PEM_write_bio_X509(b, x) != 1) {
    // BIO_free accepts null, so this branch serves a failed allocation as well as a failed
    // encoding.
    BIO_free(b);
    return SslError("encode certificate");
  }
  std::string s = BioText(b);
  BIO_free(b);
  return s;
}

errors::Result<std::string> KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b || PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(b);
    return SslError("encode key");
  }
  std::string s = BioText(b);
  BIO_free(b);
  return s;
}

errors::Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL the two certificates from which it computes values such as "hash"
  // and "keyid". The subject's public key must therefore be set before this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SslError("extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok == 1 ? errors::Error() : SslError("add extension");
}

errors::Result<X509Ptr> MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509Ptr x(X509_new());
  if (!x) return SslError("X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial a positive integer within 16 bytes; a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * spec.valid_days);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& o : spec.organizations)
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own signer, so subject and issuer names are equal.
  // The name is copied after the subject has been filled in for this reason.
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));

  std::vector<std::pair<int, std::string>> exts;
  exts.emplace_back(NID_subject_key_identifier, "hash");
  if (ca) {
    exts.emplace_back(NID_basic_constraints, "critical,CA:TRUE");
    exts.emplace_back(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    exts.emplace_back(NID_basic_constraints, "critical,CA:FALSE");
    exts.emplace_back(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    std::string eku;
    if (spec.server) eku += "serverAuth";
    if (spec.client) eku += std::string(eku.empty() ? "" : ",") + "clientAuth";
    if (!eku.empty()) exts.emplace_back(NID_ext_key_usage, eku);
    // "keyid" is taken from the issuer's subject key identifier, which the entry above the branch
    // gives to CA certificates made here.
    exts.emplace_back(NID_authority_key_identifier, "keyid");
  }
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts)
    if (auto err = AddExt(x.get(), signer, nid, value)) return err;
  // The signature covers the names, dates and extensions, so it has to come last. X509_sign
  // returns the signature's length, hence the test for a positive value.
  if (X509_sign(x.get(), issuer_key, EVP_sha256()) <= 0) return SslError("sign certificate");
  return x;
}

errors::Result<PkeyPtr> NewKey() {
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return SslError("generate key");
  return k;
}

}  // namespace

// Held through a shared_ptr, so copies of a CertAuthority sign with the same key and certificate
// objects.
struct CertAuthority::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

errors::Error KeyPair::WriteFiles(const std::string& cert_path, const std::string& key_path) const {
  if (auto err = WriteFile(cert_path, cert_pem, 0644)) return err;
  return WriteFile(key_path, key_pem, 0600);
}

errors::Result<CertAuthority> CertAuthority::Create(const std::string& common_name) {
  auto key = NewKey();
  if (!key.ok()) return key.error();
  CertSpec spec;
  spec.common_name = common_name;
  auto cert = MakeCert(spec, key->get(), nullptr, key->get(), true);
  if (!cert.ok()) return cert.error();
  CertAuthority ca;
  auto cert_pem = CertPem(cert->get());
  auto key_pem = KeyPem(key->get());
  if (!cert_pem.ok()) return cert_pem.error();
  if (!key_pem.ok()) return key_pem.error();
  ca.pair_ = {*cert_pem, *key_pem};
  // The PEM text had to be made first, because the key and certificate are moved away here.
  ca.keys_ = std::make_shared<Keys>(Keys{std::move(*key), std::move(*cert)});
  return ca;
}

errors::Result<CertAuthority> CertAuthority::Load(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = ReadFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFile(key_path);
  if (!key_pem.ok()) return key_pem.error();
  BIO* cb = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
  X509Ptr cert(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
  PkeyPtr key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  if (!cert || !key) return SslError("load CA " + cert_path);
  CertAuthority ca;
  ca.pair_ = {*cert_pem, *key_pem};
  ca.keys_ = std::make_shared<Keys>(Keys{std::move(key), std::move(cert)});
  return ca;
}

errors::Result<KeyPair> CertAuthority::Issue(const CertSpec& spec) const {
  // keys_ is null in a CertAuthority that came from neither Create nor Load.
  if (!keys_) return errors::New("issue certificate: no CA");
  auto key = NewKey();
  if (!key.ok()) return key.error();
  auto cert = MakeCert(spec, key->get(), keys_->cert.get(), keys_->key.get(), false);
  if (!cert.ok()) return cert.error();
  auto cert_pem = CertPem(cert->get());
  auto key_pem = KeyPem(key->get());
  if (!cert_pem.ok()) return cert_pem.error();
  if (!key_pem.ok()) return key_pem.error();
  return KeyPair{*cert_pem, *key_pem};
}

CertSpec LoopbackServer(const std::string& common_name) {
  CertSpec s;
  s.common_name = common_name;
  s.dns_names = {"localhost"};
  s.ip_addresses = {"127.0.0.1"};
  // client stays false, so the extended key usage is serverAuth alone.
  s.server = true;
  return s;
}

}  // namespace qv::testinfra
