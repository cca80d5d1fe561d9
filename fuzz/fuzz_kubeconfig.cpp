// A kubeconfig's text. Files it names are read relative to a directory that does not exist;
// inputs naming device or kernel files are skipped (reading those is not what is tested).
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/k8s/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find("/dev") != std::string::npos || text.find("/proc") != std::string::npos ||
      text.find("/sys") != std::string::npos) {
    return 0;
  }
  auto cfg = qv::k8s::ParseKubeconfig(text, "/nonexistent/qv-fuzz");
  if (cfg.ok() && cfg->host.rfind("https://", 0) != 0 && cfg->host.rfind("http://", 0) != 0) __builtin_trap();
  return 0;
}
