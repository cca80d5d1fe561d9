// A watch stream: the input is cut into chunks (their size taken from the first byte), split into
// lines as the client does and each line decoded as an event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/k8s/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  qv::k8s::WatchLineBuffer lines(512);  // small enough for the fuzzer to pass it
  for (size_t pos = 0; pos < stream.size(); pos += chunk) {
    auto err = lines.Feed(stream.substr(pos, chunk), [](std::string line) -> qv::errors::Error {
      using qv::k8s::Keep;
      (void)qv::k8s::Codec::DecodeEvent<qv::k8s::Namespace>(line, Keep::kModelled);
      (void)qv::k8s::Codec::DecodeEvent<qv::k8s::ServiceAccount>(line, Keep::kOriginal);
      auto ev = qv::k8s::Codec::DecodeEvent<qv::k8s::Secret>(std::move(line), Keep::kMetadataOnly);
      if (!ev.ok()) return ev.error();
      return {};
    });
    if (err) break;
  }
  return 0;
}
