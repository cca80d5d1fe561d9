// One object as a get, create or update answers it, for every kind; what decodes must encode
// again (the kept original is written back on update) and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/codec_check.h"
#include "pkg/k8s/codec.h"

namespace {

template <class T>
void Check(const std::string& text) {
  auto obj = qv::k8s::Codec::Decode<T>(text);
  if (obj.ok()) qv::fuzz::CheckRoundTrip(*obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check<qv::k8s::Namespace>(text);
  Check<qv::k8s::Secret>(text);
  Check<qv::k8s::ServiceAccount>(text);
  Check<qv::k8s::Lease>(text);
  return 0;
}
