// Certificates and a key pair from PEM. The input is split at its first NUL into the certificate
// file and the key file, written to a private directory made once.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "pkg/tlsutil/pem.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qv-fuzz-pem-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) abort();
    return std::string(d);
  }();
  return dir;
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qv::tlsutil::CertificatesFromPEM(in);
  size_t nul = in.find('\0');
  std::string_view cert = in.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  Write(Dir() + "/cert.pem", cert);
  Write(Dir() + "/key.pem", key);
  auto pair = qv::tlsutil::LoadX509KeyPair(Dir() + "/cert.pem", Dir() + "/key.pem");
  if (pair.ok() && ((*pair)->certChainPEM.empty() || (*pair)->keyPEM.empty())) __builtin_trap();
  return 0;
}
