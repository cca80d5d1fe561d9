/*
 * Makes short-lived certificates for tests by calling the openssl command line tool, and offers
 * the small file helpers that go with them. Generate fills in the paths, writes the extension
 * files, then builds shell commands with quoteArg and hands them to run, which reports the command
 * that failed. Two CAs result: one signs the server and client certificates, the other signs a
 * client certificate that does not chain to the first.
 */
#include "pkg/grpcutil/testcerts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::grpcutil::testing {

namespace {

// A quote inside the argument closes the string, adds an escaped quote and reopens it: a'b becomes
// 'a'\''b'.
std::string quoteArg(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool run(const std::string& cmd, std::string& why) {
  // The parentheses make the redirection cover a whole && chain, not just its last command.
  std::string full = "(" + cmd + ") >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) {
    why = "command failed: " + cmd;
    return false;
  }
  return true;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// mkdtemp replaces the X characters in place, so it needs a writable buffer. The result is empty
// on failure, and RemoveAll ignores an empty path.
std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  return p != nullptr ? std::string(p) : std::string();
}

void RemoveAll(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

TestCerts TestCerts::Generate(const std::string& dir) {
  TestCerts c;
  c.dir = dir;
  ::mkdir(dir.c_str(), 0700);
  auto p = [&](const char* name) { return dir + "/" + name; };
  c.caCert = p("ca.crt");
  c.caKey = p("ca.key");
  c.serverCert = p("server.crt");
  c.serverKey = p("server.key");
  c.clientCert = p("client.crt");
  c.clientKey = p("client.key");
  c.foreignCACert = p("foreign-ca.crt");
  c.foreignClientCert = p("foreign-client.crt");
  c.foreignClientKey = p("foreign-client.key");
  WriteFile(p("server.ext"), "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  WriteFile(p("client.ext"), "extendedKeyUsage=clientAuth\n");

  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto ca = [&](const std::string& crt, const std::string& k, const std::string& cn) {
    return "openssl req -x509 " + key + " -keyout " + quoteArg(k) + " -out " + quoteArg(crt) + " -subj /CN=" + cn +
           " -days 3";
  };
  auto leaf = [&](const std::string& crt, const std::string& k, const std::string& cn, const std::string& caCrt,
                  const std::string& caKey, const std::string& ext) {
    const std::string csr = crt + ".csr";
    // The key and signing request come first, then the CA signs; -CAcreateserial makes the CA's
    // serial file when there is none yet.
    return "openssl req " + key + " -keyout " + quoteArg(k) + " -out " + quoteArg(csr) + " -subj /CN=" + cn +
           " && openssl x509 -req -in " + quoteArg(csr) + " -CA " + quoteArg(caCrt) + " -CAkey " + quoteArg(caKey) +
           " -CAcreateserial -out " + quoteArg(crt) + " -days 3 -extfile " + quoteArg(ext);
  };
  const std::string foreignKey = p("foreign-ca.key");
  std::string why;
  // Each CA must exist before the leaves it signs. The chain stops at the first failure, so error
  // names that command.
  if (!run(ca(c.caCert, c.caKey, "qv-test-ca"), why) ||
      !run(leaf(c.serverCert, c.serverKey, "qv-test-server", c.caCert, c.caKey, p("server.ext")), why) ||
      !run(leaf(c.clientCert, c.clientKey, "qv-test-client", c.caCert, c.caKey, p("client.ext")), why) ||
      !run(ca(c.foreignCACert, foreignKey, "qv-foreign-ca"), why) ||
      !run(leaf(c.foreignClientCert, c.foreignClientKey, "qv-foreign-client", c.foreignCACert, foreignKey,
                p("client.ext")),
           why)) {
    c.error = why;
  }
  return c;
}

}  // namespace qv::grpcutil::testing
