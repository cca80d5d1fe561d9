// JSON in and out of the typed records, in one place. Decoding validates the whole text, then
// walks it without building a tree (simdjson On-Demand); encoding merges the record's modelled fields into the
// object as it was read (nlohmann), so unmodelled fields survive.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/k8s/client.h"
#include "pkg/k8s/listwatch.h"

namespace qv::k8s {

// A Status answer: what a failed call (or an ERROR watch event) reports.
struct Status {
  int64_t code = 0;
  std::string reason;
  std::string message;
};

// How a list item or watched object is kept.
enum class Keep {
  kModelled,      // the records' fields only (namespaces)
  kOriginal,      // plus the original JSON for a faithful update
  kDigest,        // secrets: metadata, type and DataDigest of the data; never written back
};

template <class T>
struct ListPage {
  std::vector<std::shared_ptr<const T>> items;
  std::string resourceVersion;
  std::string continueToken;
};

// Splits a watch stream into its lines. A line may not grow beyond `maxLine` bytes: a stream that
// never ends its line fails instead of growing without bound. Each byte is scanned once.
class WatchLineBuffer {
 public:
  static constexpr size_t kDefaultMaxLine = size_t(8) << 20;
  explicit WatchLineBuffer(size_t maxLine = kDefaultMaxLine) : maxLine_(maxLine) {}
  // Appends `chunk` and calls onLine for each complete line (without its newline); stops at the
  // first error onLine returns.
  errors::Error Feed(std::string_view chunk, const std::function<errors::Error(std::string)>& onLine);
  // True when a partial line other than blanks is pending.
  bool Pending() const;

 private:
  size_t maxLine_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no newline
};

struct RawEvent;

struct Codec {
  // The deepest nesting of objects and arrays accepted in one object (a list page or watch event
  // adds its own levels around it). Real objects stay far below it; deeper text is refused with
  // "invalid JSON: nesting deeper than 100" before anything is kept, so encoding a kept original,
  // which recurses once per level, never runs out of stack.
  static constexpr size_t kMaxNesting = 100;

  // One object (a get, create or update answer). The text is kept as the original when the kind
  // has one.
  template <class T>
  static errors::Result<T> Decode(std::string body);
  // A page with more than `maxItems` items is refused (a server answering far beyond the page
  // size asked for), without decoding the rest.
  template <class T>
  static errors::Result<ListPage<T>> DecodeList(std::string body, Keep keep,
                                                size_t maxItems = std::numeric_limits<size_t>::max());
  // One line of a watch stream. An ERROR event gives an error: IsGone() for code 410.
  template <class T>
  static errors::Result<WatchEvent<T>> DecodeEvent(std::string line, Keep keep);

  // The record merged into its original (or a fresh object). `ns` is the namespace of the call
  // ("" for cluster-scoped kinds). Fails for a record in digest form.
  static errors::Result<std::string> Encode(const Secret& s, std::string_view ns);
  static errors::Result<std::string> Encode(const ServiceAccount& sa, std::string_view ns);
  static errors::Result<std::string> Encode(const Lease& l, std::string_view ns);

  // The longest error text taken from an API answer, ellipsis included: a Status message or a
  // plain body goes into log records and gRPC responses.
  static constexpr size_t kMaxErrorText = 1024;
  // `text` with control characters and bytes that are not UTF-8 escaped, cut on a character
  // boundary to at most `maxBytes` (at least 3) with "..." at the end.
  static std::string CutText(std::string_view text, size_t maxBytes = kMaxErrorText);

  static bool DecodeStatus(std::string_view body, Status& out);
  // The error for a failed answer: the Status message as text (cut to kMaxErrorText), the reason
  // as a fixed cause.
  static errors::Error StatusError(long httpCode, std::string_view body);
  static errors::Error ErrorForStatus(const Status& st);

  // Test access to the opaque original.
  static const std::string* OriginalJSON(const Original& o) { return o.json_.get(); }
  static void SetOriginal(Original& o, std::string json) { o.json_ = std::make_shared<const std::string>(std::move(json)); }
  static void SetMetadataOnly(Original& o) { o.json_.reset(); o.metadataOnly_ = true; }
};

}  // namespace qv::k8s
