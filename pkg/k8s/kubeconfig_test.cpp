/*
 * Checks how kubeconfig text becomes a RestConfig, which configs a client can be built from, and
 * how the base64 and time helpers treat good and bad input. Text built with Kubeconfig() goes
 * straight to ParseKubeconfig; tests about files on disk use LoadKubeconfig, with a TempDir where
 * the files must exist. Structural faults are expected from the parser, while faulty PEM material
 * is expected from NewForConfig. Many refusals are matched by message text, so rewording an error
 * breaks tests here.
 */
#include "pkg/k8s/kubeconfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/k8s/clientset.h"
#include "pkg/k8s/encoding.h"
#include "test/certs/test_pem.h"

namespace qv::k8s {
namespace {

namespace fs = std::filesystem;

// Ties a directory to the object's lifetime, so a failed ASSERT, which returns from the test
// early, still removes the directory and its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qv-k8s-kubeconfig-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the path is returned.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Both fragments are pasted in as raw YAML: each line needs four spaces of indentation and a final
// newline to land under "cluster:" or "user:". The context is always called ctx, so any other
// `current` names a context that does not exist. The users list comes last, which lets a caller
// append another "- name:" entry to it.
std::string Kubeconfig(const std::string& cluster, const std::string& user, const std::string& current = "ctx") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current +
         "\ncontexts:\n- name: ctx\n  context:\n    cluster: c1\n    user: u1\n"
         "clusters:\n- name: c1\n  cluster:\n" + cluster + "users:\n- name: u1\n  user:\n" + user;
}

TEST(Kubeconfig, MissingFileNamesThePath) {
  auto cfg = LoadKubeconfig("/nonexistent/qv/kubeconfig");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "open /nonexistent/qv/kubeconfig: no such file or directory");
}

TEST(Kubeconfig, BadDocumentsAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* fragment;
  };
  const std::string server = "    server: https://127.0.0.1:6443\n";
  // Each text should fail for the one reason its fragment names. "duplicate cluster" appends a
  // second top-level clusters key and trips the YAML mapping check, whereas "duplicate cluster
  // name" repeats c1 inside one list and needs the check on entry names. "duplicate user name"
  // works by extending the users list that ends the helper's text.
  const std::vector<Case> cases = {
      {"not yaml", "clusters: [\n  - {name: a\n", "error loading config"},
      {"not a map", "- a\n- b\n", "not a map"},
      {"empty", "", "no configuration has been provided"},
      {"no current context", Kubeconfig(server, "    token: t\n", "\"\""), "no current context"},
      {"unknown context", Kubeconfig(server, "    token: t\n", "other"), "context \"other\" does not exist"},
      {"no server", Kubeconfig("    insecure-skip-tls-verify: true\n", "    token: t\n"), "has no server"},
      {"bad CA base64", Kubeconfig(server + "    certificate-authority-data: '!!notbase64'\n", "    token: t\n"),
       "illegal base64 data in certificate-authority-data"},
      {"missing CA file", Kubeconfig(server + "    certificate-authority: /nonexistent/ca.crt\n", "    token: t\n"),
       "open /nonexistent/ca.crt: no such file or directory"},
      {"cert without key", Kubeconfig(server, "    client-certificate-data: " + Base64Encode("x") + "\n"),
       "certificate and key must be given together"},
      {"clusters not a list", "current-context: ctx\ncontexts:\n- name: ctx\n  context: {cluster: c1}\nclusters: 5\n",
       "clusters is not a list"},
      {"server not a string", Kubeconfig("    server: [1, 2]\n", "    token: t\n"), "field server is not a string"},
      // hostile or sloppy files that were taken silently
      {"quoted insecure flag", Kubeconfig(server + "    insecure-skip-tls-verify: \"true\"\n", "    token: t\n"),
       "insecure-skip-tls-verify is not a boolean"},
      {"non-scalar insecure flag", Kubeconfig(server + "    insecure-skip-tls-verify: [true]\n", "    token: t\n"),
       "insecure-skip-tls-verify is not a boolean"},
      {"foreign scheme", Kubeconfig("    server: ftp://h\n", "    token: t\n"), "unsupported scheme \"ftp\""},
      {"duplicate key", Kubeconfig(server + "    server: https://10.0.0.9\n", "    token: t\n"),
       "mapping key \"server\" already defined at line"},
      {"duplicate cluster", Kubeconfig(server, "    token: t\n") + "clusters:\n- name: c1\n  cluster: {server: h}\n",
       "mapping key \"clusters\" already defined"},
      {"duplicate cluster name",
       "current-context: ctx\ncontexts:\n- name: ctx\n  context: {cluster: c1}\n"
       "clusters:\n- name: c1\n  cluster: {server: 'https://a'}\n- name: c1\n  cluster: {server: 'https://b'}\n",
       "cluster \"c1\" is defined more than once"},
      {"duplicate context name",
       "current-context: ctx\ncontexts:\n- name: ctx\n  context: {cluster: c1}\n- name: ctx\n  context: {cluster: c2}\n"
       "clusters:\n- name: c1\n  cluster: {server: 'https://a'}\n",
       "context \"ctx\" is defined more than once"},
      {"duplicate user name", Kubeconfig(server, "    token: t\n") + "- name: u1\n  user: {token: other}\n",
       "user \"u1\" is defined more than once"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseKubeconfig(c.text, "/tmp");
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_NE(cfg.error().message().find(c.fragment), std::string::npos) << c.name << ": " << cfg.error().message();
  }
}

TEST(Kubeconfig, CurrentContextWithDataAndFiles) {
  TempDir dir;
  auto [caPem, caKey] = testing::SelfSigned("ca");
  auto [certPem, keyPem] = testing::SelfSigned("admin");
  // Both files must exist before the load, since LoadKubeconfig reads the files a kubeconfig names
  // at once.
  dir.Write("ca.crt", caPem);
  dir.Write("token", "file-token\n");
  // CA from a file relative to the kubeconfig, client pair from data; a second, unused context.
  std::string text =
      "current-context: ctx\n"
      "contexts:\n- name: other\n  context: {cluster: c2, user: u2}\n- name: ctx\n  context: {cluster: c1, user: u1}\n"
      "clusters:\n- name: c2\n  cluster: {server: 'https://10.0.0.1'}\n"
      "- name: c1\n  cluster:\n    server: https://127.0.0.1:6443/\n    certificate-authority: ca.crt\n"
      "users:\n- name: u1\n  user:\n    client-certificate-data: " + Base64Encode(certPem) +
      "\n    client-key-data: " + Base64Encode(keyPem) + "\n    tokenFile: token\n";
  auto path = dir.Write("config", text);
  auto cfg = LoadKubeconfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->host, "https://127.0.0.1:6443");
  EXPECT_EQ(cfg->caData, caPem);
  EXPECT_EQ(cfg->certData, certPem);
  EXPECT_EQ(cfg->keyData, keyPem);
  // The newline that ends the token file is not part of the token.
  EXPECT_EQ(cfg->bearerToken, "file-token");
  // The relative name "token" comes back joined to the kubeconfig's directory, so a later re-read
  // does not depend on the working directory.
  EXPECT_EQ(cfg->bearerTokenFile, dir.path() + "/token");
  EXPECT_FALSE(cfg->insecure);
  EXPECT_TRUE(NewForConfig(*cfg).ok());
}

TEST(Kubeconfig, InsecureOnlyWhenTheFileSaysSo) {
  const std::string server = "    server: https://127.0.0.1:6443\n";
  struct Case {
    std::string line;
    bool want;
  } cases[] = {{"", false}, {"    insecure-skip-tls-verify: false\n", false}, {"    insecure-skip-tls-verify: true\n", true}};
  for (const auto& c : cases) {
    auto cfg = ParseKubeconfig(Kubeconfig(server + c.line, "    token: t\n"), "/tmp");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->insecure, c.want) << c.line;
    EXPECT_EQ(cfg->bearerToken, "t");
  }
  // A bare word that is not a boolean is an error, not a silent false.
  auto bad = ParseKubeconfig(Kubeconfig(server + "    insecure-skip-tls-verify: maybe\n", ""), "/tmp");
  EXPECT_FALSE(bad.ok());
}

TEST(Kubeconfig, BadCertificatesFailWhenTheClientIsBuilt) {
  auto [caPem, caKey] = testing::SelfSigned("ca");
  auto [certPem, keyPem] = testing::SelfSigned("admin");
  auto [otherCert, otherKey] = testing::SelfSigned("other");
  struct Case {
    const char* name;
    RestConfig cfg;
    const char* want;
  };
  // Returns a fresh valid config on each call, so every case below spoils one field without
  // affecting the others.
  auto base = [&] {
    RestConfig c;
    c.host = "https://127.0.0.1:6443";
    c.caData = caPem;
    c.certData = certPem;
    c.keyData = keyPem;
    return c;
  };
  std::vector<Case> cases;
  {
    // The PEM markers are present but the body is not a certificate, unlike the "hello" cases,
    // where no PEM block is found at all.
    auto c = base();
    c.caData = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    cases.push_back({"garbage CA", c, "unable to load root certificates"});
  }
  {
    auto c = base();
    c.certData = "hello";
    cases.push_back({"garbage certificate", c, "failed to find any PEM data in certificate input"});
  }
  {
    auto c = base();
    c.keyData = "hello";
    cases.push_back({"garbage key", c, "failed to find any PEM data in key input"});
  }
  {
    // This key is valid PEM by itself; only comparing it with the certificate reveals the
    // mismatch.
    auto c = base();
    c.keyData = otherKey;
    cases.push_back({"key of another certificate", c, "private key does not match public key"});
  }
  {
    // base() already carries a CA, so setting the flag is enough to create the conflict.
    auto c = base();
    c.insecure = true;
    cases.push_back({"insecure with a CA", c, "insecure flag is not allowed"});
  }
  {
    auto c = base();
    c.host = "ftp://x";
    cases.push_back({"bad scheme", c, "host must be a URL"});
  }
  for (const auto& c : cases) {
    auto client = NewForConfig(c.cfg);
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_NE(client.error().message().find(c.want), std::string::npos) << c.name << ": " << client.error().message();
  }
  // The control: the unmodified config builds, so each failure above comes from the one field that
  // was changed.
  EXPECT_TRUE(NewForConfig(base()).ok());
}

TEST(Encoding, Base64RoundTripAndStrictness) {
  // Lengths 0 to 3 cover every padding form: "a" ends in two '=', "ab" in one, "abc" in none. The
  // binary sample passes its length, 11, because its leading NUL would otherwise end the string at
  // once.
  for (std::string raw : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string("\0\xff\x10 binary\n", 11)}) {
    auto enc = Base64Encode(raw);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, raw);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*Base64Decode("aGVs\nbG8="), "hello");  // line breaks as in PEM-ish kubeconfig data
  // In order: padding left out, one '=' too many, a lone character that cannot fill a byte, a
  // character outside the alphabet, and data after the padding.
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "a===", "aGVs!G8=", "QQ==QQ=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Encoding, Times) {
  auto t = ParseTime("2024-02-29T23:59:58Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatTime(*t), "2024-02-29T23:59:58Z");
  auto micro = ParseTime("2024-02-29T23:59:58.123456Z");
  ASSERT_TRUE(micro.has_value());
  EXPECT_EQ(FormatMicroTime(*micro), "2024-02-29T23:59:58.123456Z");
  // Subtracting the whole second leaves exactly the fraction, so no digits were lost in parsing.
  EXPECT_EQ(*micro - *t, std::chrono::microseconds(123456));
  // 01:59:58 on 1 March less the two-hour offset is 23:59:58 on 29 February, the same instant as
  // `t`.
  EXPECT_EQ(ParseTime("2024-03-01T01:59:58+02:00"), t);
  // A signed 64-bit nanosecond count ends 0.85 s after 2262-04-11T23:47:16Z, so :17 no longer
  // fits. The last entry looks earlier, but its -01:00 offset makes it midnight UTC on 12 April,
  // so the range has to be checked after the offset is applied.
  for (const char* bad : {"", "2024-02-29", "2024-02-29T23:59:58", "2024-13-01T00:00:00Z", "2024-02-29T23:59:58Zjunk",
                          // impossible dates, not normalised into the next month
                          "2024-02-31T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                          "2024-02-29T23:59:58+24:00",
                          // beyond what the nanosecond clock holds
                          "9999-12-31T23:59:59.000000Z", "0001-01-01T00:00:00Z", "2262-04-11T23:47:17Z",
                          "1677-09-21T00:12:43Z", "2262-04-11T23:00:00-01:00"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
  // the edges of the range, and a leap day of a century leap year
  for (const char* good : {"2262-04-11T23:47:16Z", "1677-09-21T00:12:44Z", "2000-02-29T12:00:00Z",
                           "1970-01-01T00:00:00Z", "1969-12-31T23:59:59.5Z"}) {
    auto t = ParseTime(good);
    ASSERT_TRUE(t.has_value()) << good;
    // The first 19 characters are the date and time without fraction or zone. For 23:59:59.5 in
    // 1969, half a second before the epoch, this demands rounding down; truncating toward zero
    // would print 1970-01-01T00:00:00Z.
    EXPECT_EQ(FormatTime(*t), std::string(good).substr(0, 19) + "Z") << good;
  }
  // The optional second argument receives the reason for a refusal.
  std::string why;
  EXPECT_FALSE(ParseTime("9999-12-31T23:59:59Z", &why).has_value());
  EXPECT_EQ(why, "time \"9999-12-31T23:59:59Z\" is outside the representable range (1677-09-21 to 2262-04-11)");
}

}  // namespace
}  // namespace qv::k8s
