// The daemon's configuration file; what loads must be in range, and the registry host, written
// verbatim into the secret's JSON, holds no quote, backslash, blank or control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pkg/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = qv::config::initFromString(text);
  if (!cfg.ok()) return 0;
  if (cfg->Server.Port < 1 || cfg->Server.Port > 65535 || cfg->ETCD.Endpoints.empty()) __builtin_trap();
  for (const auto& ep : cfg->ETCD.Endpoints) {
    if (ep.empty()) __builtin_trap();
  }
  const std::string& host = cfg->IntegrationDorvo.Host;
  if (host.empty() || host.size() > qv::config::kMaxRegistryHostBytes) __builtin_trap();
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || ch == '"' || ch == '\\') __builtin_trap();
  }
  return 0;
}
