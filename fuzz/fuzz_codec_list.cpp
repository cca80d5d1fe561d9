// A list page, for every kind and every way of keeping its items, with a page bound. Every item
// kept with its original survives decode -> encode -> decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/codec_check.h"
#include "pkg/k8s/codec.h"

namespace {

template <class T>
void Check(const std::string& text) {
  using qv::k8s::Keep;
  for (Keep keep : {Keep::kModelled, Keep::kOriginal, Keep::kDigest}) {
    auto page = qv::k8s::Codec::DecodeList<T>(text, keep, 8);
    if (!page.ok()) continue;
    if (page->items.size() > 8) __builtin_trap();
    for (const auto& item : page->items) qv::fuzz::CheckRoundTrip(*item);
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
