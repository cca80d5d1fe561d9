#include "pkg/tlsutil/pem.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/file/read_file.h"

namespace qv::tlsutil {
namespace {

std::string read(const std::string& path) {
  auto text = file::ReadFile(path);
  return text.ok() ? *text : std::string();
}

TEST(PEMTest, KeyPairAndCertificateParsing) {
  char tmpl[] = "/tmp/qv-pem-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto sh = [&](const std::string& cmd) {
    return std::system(("cd " + dir + " && " + cmd + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -out a.crt "
               "-days 1 -subj /CN=a"),
            0);
  ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout b.key -out b.crt "
               "-days 1 -subj /CN=b"),
            0);
  ASSERT_EQ(sh("cat a.crt b.crt > both.crt && echo 'no pem here' > junk.txt"), 0);
  // a's key with two bytes (an ASN.1 NULL) after its DER
  ASSERT_EQ(sh("openssl pkcs8 -topk8 -nocrypt -in a.key -outform DER -out a.der && printf '\\005\\000' >> a.der && "
               "{ echo '-----BEGIN PRIVATE KEY-----'; base64 -w 64 a.der; echo '-----END PRIVATE KEY-----'; } > trailing.key && true"),
            0);

  EXPECT_EQ(CertificatesFromPEM(read(dir + "/both.crt")).size(), 2u);
  EXPECT_TRUE(CertificatesFromPEM(read(dir + "/junk.txt")).empty());
  EXPECT_TRUE(CertificatesFromPEM(read(dir + "/a.key")).empty());

  struct Case {
    const char* name;
    std::string cert, key, err;
  };
  for (const auto& tc : std::vector<Case>{
           {"matching", "a.crt", "a.key", ""},
           {"mismatch", "a.crt", "b.key", "tls: private key does not match public key"},
           {"missing_cert", "nope.crt", "a.key", "open " + dir + "/nope.crt: no such file or directory"},
           {"missing_key", "a.crt", "nope.key", "open " + dir + "/nope.key: no such file or directory"},
           {"no_cert_pem", "junk.txt", "a.key", "tls: failed to find any PEM data in certificate input"},
           {"no_key_pem", "a.crt", "junk.txt", "tls: failed to find any PEM data in key input"},
           {"key_with_trailing_data", "a.crt", "trailing.key", "tls: failed to parse private key"},
       }) {
    SCOPED_TRACE(tc.name);
    auto kp = LoadX509KeyPair(dir + "/" + tc.cert, dir + "/" + tc.key);
    EXPECT_EQ(kp.error().message(), tc.err);
  }
  auto kp = LoadX509KeyPair(dir + "/a.crt", dir + "/a.key");
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ((*kp)->certChainPEM, CertificatesFromPEM(read(dir + "/a.crt")).at(0));
  EXPECT_EQ((*kp)->keyPEM.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // re-encoded as PKCS#8
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::tlsutil
