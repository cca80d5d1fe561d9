// One object as a get, create or update answers it, for every kind; what decodes must encode
// again (the kept original is written back on update).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/k8s/codec.h"

namespace {

template <class T>
void Check(const std::string& text) {
  auto obj = qv::k8s::Codec::Decode<T>(text);
  if (!obj.ok()) return;
  if constexpr (!std::is_same_v<T, qv::k8s::Namespace>) {
    auto body = qv::k8s::Codec::Encode(*obj, obj->metadata.namespace_);
    if (!body.ok()) std::abort();  // an accepted object must be writable
    auto again = qv::k8s::Codec::Decode<T>(*body);
    if (!again.ok()) std::abort();
  }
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
