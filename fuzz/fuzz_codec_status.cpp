// A failed call's answer: a Status, or anything else a proxy may send, with any HTTP code. Its
// error text goes into log records and gRPC responses: bounded, valid UTF-8, no control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/k8s/codec.h"

namespace {

// True when `s` is UTF-8 without control characters (what a cut error text must be).
bool PrintableUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long code = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  qv::k8s::Status st;
  (void)qv::k8s::Codec::DecodeStatus(body, st);
  auto err = qv::k8s::Codec::StatusError(code, body);
  if (!err) __builtin_trap();  // a failed answer is always an error
  if (err.message().size() > qv::k8s::Codec::kMaxErrorText || !PrintableUTF8(err.message())) __builtin_trap();
  // The cut itself at a small bound, so that short inputs reach it: within the bound, and whole
  // when the escaped text fits.
  const size_t bound = 3 + data[0] % 64;
  const std::string cut = qv::k8s::Codec::CutText(body, bound);
  if (cut.size() > bound || !PrintableUTF8(cut)) __builtin_trap();
  if (cut.size() >= 3 && cut.compare(cut.size() - 3, 3, "...") != 0 &&
      qv::k8s::Codec::CutText(body, size_t(-1)) != cut) {
    __builtin_trap();
  }
  return 0;
}
