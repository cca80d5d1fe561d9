#include "test/certs/testcerts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/cluster/pki.h"

namespace qv::grpcutil::testing {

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

  testinfra::CertSpec server = testinfra::LoopbackServer("qv-test-server");
  server.ip_addresses.push_back("::1");
  testinfra::CertSpec client;
  client.client = true;
  auto made = [&]() -> errors::Error {
    auto ca = testinfra::CertAuthority::Create("qv-test-ca");
    if (!ca.ok()) return ca.error();
    if (auto err = ca->pair().WriteFiles(c.caCert, c.caKey)) return err;
    auto s = ca->Issue(server);
    if (!s.ok()) return s.error();
    if (auto err = s->WriteFiles(c.serverCert, c.serverKey)) return err;
    client.common_name = "qv-test-client";
    auto cl = ca->Issue(client);
    if (!cl.ok()) return cl.error();
    if (auto err = cl->WriteFiles(c.clientCert, c.clientKey)) return err;

    auto foreign = testinfra::CertAuthority::Create("qv-foreign-ca");
    if (!foreign.ok()) return foreign.error();
    if (auto err = foreign->pair().WriteFiles(c.foreignCACert, p("foreign-ca.key"))) return err;
    client.common_name = "qv-foreign-client";
    auto fc = foreign->Issue(client);
    if (!fc.ok()) return fc.error();
    return fc->WriteFiles(c.foreignClientCert, c.foreignClientKey);
  }();
  if (made) c.error = made.message();
  return c;
}

}  // namespace qv::grpcutil::testing
