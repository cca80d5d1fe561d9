// A failed call's answer: a Status, or anything else a proxy may send, with any HTTP code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/k8s/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long code = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  qv::k8s::Status st;
  (void)qv::k8s::Codec::DecodeStatus(body, st);
  auto err = qv::k8s::Codec::StatusError(code, body);
  if (!err) __builtin_trap();  // a failed answer is always an error
  return 0;
}
