// A watch stream: the input is cut into chunks (their size taken from the first byte), split into
// lines as the client does and each line decoded as an event of every kind and every way of
// keeping its object. Every object kept with its original survives decode -> encode -> decode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/codec_check.h"
#include "pkg/k8s/codec.h"

namespace {

template <class T>
void Check(const std::string& line) {
  using qv::k8s::Keep;
  for (Keep keep : {Keep::kModelled, Keep::kOriginal, Keep::kDigest}) {
    auto ev = qv::k8s::Codec::DecodeEvent<T>(line, keep);
    if (!ev.ok()) continue;
    if (ev->type == qv::k8s::EventType::kBookmark) {
      if (ev->object) __builtin_trap();
      continue;
    }
    if (!ev->object || ev->resourceVersion != ev->object->metadata.resourceVersion) __builtin_trap();
    qv::fuzz::CheckRoundTrip(*ev->object);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  qv::k8s::WatchLineBuffer lines(512);  // small enough for the fuzzer to pass it
  for (size_t pos = 0; pos < stream.size(); pos += chunk) {
    auto err = lines.Feed(stream.substr(pos, chunk), [](std::string line) -> qv::errors::Error {
      Check<qv::k8s::Namespace>(line);
      Check<qv::k8s::Secret>(line);
      Check<qv::k8s::ServiceAccount>(line);
      Check<qv::k8s::Lease>(line);
      return {};
    });
    if (err) break;
  }
  return 0;
}
