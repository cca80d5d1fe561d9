// Test certificates made in a fresh directory: a CA, a server certificate
// for 127.0.0.1/::1/localhost, a client certificate from the CA, and a second ("foreign") CA with
// a client certificate of its own. For tests and benchmarks only.
#pragma once

#include <string>

namespace qv::grpcutil::testing {

struct TestCerts {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
  std::string foreignCACert, foreignClientCert, foreignClientKey;
  std::string error;  // empty when generation worked, else what failed

  // Writes everything under `dir` (created if missing).
  static TestCerts Generate(const std::string& dir);
};

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A fresh directory under /tmp; RemoveAll deletes it.
std::string MakeTempDir(const std::string& prefix);
void RemoveAll(const std::string& dir);

}  // namespace qv::grpcutil::testing
