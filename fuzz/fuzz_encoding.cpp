// base64 and RFC 3339 times: whatever decodes must round-trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/k8s/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qv::k8s;
  if (Base64Decode(Base64Encode(text)) != std::string(text)) __builtin_trap();
  if (auto raw = Base64Decode(text)) {
    if (Base64Decode(Base64Encode(*raw)) != raw) __builtin_trap();
  }
  std::string why;
  if (auto t = ParseTime(text, &why)) {
    // Parsing keeps microseconds, which is what the micro format prints.
    if (ParseTime(FormatMicroTime(*t)) != t) __builtin_trap();
    if (!ParseTime(FormatTime(*t))) __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  return 0;
}
