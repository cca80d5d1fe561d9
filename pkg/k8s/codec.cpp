/*
 * Turns Kubernetes API answers into typed records, and records back into JSON for writing. On the
 * way in, a text is checked whole for grammar and depth, padded, handed to a simdjson parser and
 * walked key by key into a record, with one DecodeFields overload per kind. Failures climb back as
 * simdjson error codes, while a per-thread detail string holds the more exact text until
 * DecodeError picks it up. On the way out, Start reopens the original that decoding kept,
 * ApplyMeta and the Encode overloads lay the record's fields over it, and SafeDump prints it.
 * Failed calls and ERROR watch events both end in ErrorForStatus, which chooses the cause and
 * bounds the text.
 */
#include "pkg/k8s/codec.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <simdjson.h>

#include "pkg/k8s/encoding.h"

namespace qv::k8s {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using Json = nlohmann::json;

namespace {

// The parser keeps its buffers between documents, about five times the largest document's size;
// one per thread. A document larger than this gets a parser of its own, freed with it, so that no
// thread keeps a large answer's buffers once its call is over.
constexpr size_t kKeepParserBytes = size_t(1) << 20;

// A document points into the buffers of the parser that made it, so a ParserFor has to be declared
// before its document and outlive it. Small documents on a thread share one parser, so a second
// decode must not start while a document of the first is still being read.
class ParserFor {
 public:
  explicit ParserFor(size_t bytes) {
    // The size is that of the text without its padding. A text of exactly 1 MiB still uses the
    // thread's parser; one byte more gets its own.
    if (bytes > kKeepParserBytes) own_ = std::make_unique<od::parser>();
  }
  od::parser* operator->() {
    if (own_) return own_.get();
    thread_local od::parser p;
    return &p;
  }

 private:
  std::unique_ptr<od::parser> own_;
};

// simdjson reads up to SIMDJSON_PADDING bytes past the end: give the text that much room.
void Pad(std::string& s) {
  // Only the capacity grows, the size stays, which is why callers pass both to iterate. Growing
  // may move the text, so this has to run before any view or document points into it.
  if (s.capacity() < s.size() + simdjson::SIMDJSON_PADDING) s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
}

// What went wrong beyond simdjson's error code (a field's bad value), for the error text; set by
// the decoders, read and cleared by DecodeError. One decode runs at a time per thread.
thread_local std::string tDetail;

void SetDetail(std::string text) {
  // The first detail wins: it is set closest to the fault, and whatever is reported while the
  // error climbs back must not replace it.
  if (tDetail.empty()) tDetail = std::move(text);
}

enum class Check { kValid, kInvalid, kTooDeep };

// Accepts any document while counting open objects and arrays; stops at the first level past the
// bound. The parser under it keeps its own stack on the heap, so no input recurses here.
class DepthBound : public nlohmann::json_sax<Json> {
 public:
  // A callback that returns false makes the parser stop and report failure, for a depth excess
  // just as for bad grammar. tooDeep_ is what lets CheckJSON tell the two apart afterwards.
  explicit DepthBound(size_t maxDepth) : maxDepth_(maxDepth) {}
  bool tooDeep() const { return tooDeep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    // Counts before comparing, so maxDepth_ levels are allowed: with a bound of 2, "[[" passes and
    // a third "[" raises depth_ to 3 and ends the parse.
    if (++depth_ > maxDepth_) tooDeep_ = true;
    return !tooDeep_;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t maxDepth_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

// The on-demand parser skips the values it does not read without validating them, yet an original
// is kept whole for write-back: the whole text is checked first (grammar, numbers, UTF-8), and so
// is its depth, since encoding a kept original recurses once per level.
Check CheckJSON(std::string_view text, size_t maxDepth) {
  DepthBound sax(maxDepth);
  // sax_parse is strict by default, so text after the first value makes the document invalid too,
  // as does an empty text.
  if (Json::sax_parse(text, &sax)) return Check::kValid;
  return sax.tooDeep() ? Check::kTooDeep : Check::kInvalid;
}

bool ValidJSON(std::string_view text) { return CheckJSON(text, Codec::kMaxNesting) == Check::kValid; }

std::string TooDeepText() { return "invalid JSON: nesting deeper than " + std::to_string(Codec::kMaxNesting); }

// True when nothing follows the document's value.
bool AtEnd(od::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

// Returns from the innermost function, which inside a lambda is the callback alone; ForEachField
// then passes the code on to its own caller. The expression is evaluated once, and SUCCESS, being
// zero, lets execution continue.
#define QV_TRY(expr)                       \
  do {                                     \
    if (auto _e = (expr); _e) return _e;   \
  } while (0)

// A null reads as the empty string, so callers that must tell null from "" have to look at the
// type first. Looking at the type does not consume the value. Other types than string and null are
// an error and leave `out` as it was.
error_code GetString(od::value v, std::string& out) {
  od::json_type t;
  QV_TRY(v.type().get(t));
  if (t == od::json_type::null) {
    out.clear();
    return simdjson::SUCCESS;
  }
  std::string_view sv;
  QV_TRY(v.get_string().get(sv));
  // Copies, because the view points into the parser's string buffer, which the next document on
  // that parser overwrites.
  out.assign(sv);
  return simdjson::SUCCESS;
}

// Calls fn(key, value) for each member of an object, in order; the first error ends the walk.
template <class F>
error_code ForEachField(od::object obj, F&& fn) {
  // The walk only goes forward: fn has to read the value before it returns, since the next step
  // moves past it. A value fn leaves unread is skipped.
  for (auto f : obj) {
    od::field field;
    QV_TRY(std::move(f).get(field));
    std::string_view key;
    QV_TRY(field.unescaped_key().get(key));
    QV_TRY(fn(key, field.value()));
  }
  return simdjson::SUCCESS;
}

// The same for an object value.
template <class F>
error_code ForEachField(od::value v, F&& fn) {
  od::object obj;
  QV_TRY(v.get_object().get(obj));
  return ForEachField(obj, std::forward<F>(fn));
}

// A null leaves `out` as it is. Null values inside the map become empty strings, and of a key
// repeated within the object the last value counts.
error_code GetStringMap(od::value v, std::map<std::string, std::string>& out) {
  od::json_type t;
  QV_TRY(v.type().get(t));
  if (t == od::json_type::null) return simdjson::SUCCESS;
  return ForEachField(v, [&](std::string_view key, od::value fv) -> error_code {
    std::string k(key);
    std::string val;
    QV_TRY(GetString(fv, val));
    out.insert_or_assign(std::move(k), std::move(val));
    return simdjson::SUCCESS;
  });
}

// Null and "" both mean that no time is set: `present` becomes false and `out` keeps its value.
// `field` is used for the error text alone.
error_code GetTime(od::value v, const char* field, Time& out, bool& present) {
  std::string s;
  QV_TRY(GetString(v, s));
  present = !s.empty();
  if (s.empty()) return simdjson::SUCCESS;
  std::string why;
  auto t = ParseTime(s, &why);
  if (!t) {
    // The code returned below would only say that a type is wrong; this detail takes its place in
    // DecodeError and names the field and the reason ParseTime gave.
    SetDetail(std::string(field) + ": " + why);
    return simdjson::INCORRECT_TYPE;
  }
  out = *t;
  return simdjson::SUCCESS;
}

error_code GetOptTime(od::value v, const char* field, std::optional<Time>& out) {
  Time t{};
  bool present = false;
  QV_TRY(GetTime(v, field, t, present));
  // An absent time clears `out` instead of leaving an earlier value, so a repeated key whose last
  // value is null ends up unset.
  if (present) out = t; else out.reset();
  return simdjson::SUCCESS;
}

error_code GetOptInt32(od::value v, std::optional<int32_t>& out) {
  od::json_type t;
  QV_TRY(v.type().get(t));
  if (t == od::json_type::null) {
    out.reset();
    return simdjson::SUCCESS;
  }
  int64_t i;
  QV_TRY(v.get_int64().get(i));
  // The number is read as 64 bits and checked before narrowing: 2147483648 is refused here, where
  // the cast alone would turn it into a negative number.
  if (i < INT32_MIN || i > INT32_MAX) return simdjson::NUMBER_OUT_OF_RANGE;
  out = static_cast<int32_t>(i);
  return simdjson::SUCCESS;
}

error_code DecodeMeta(od::value v, ObjectMeta& m) {
  // Of repeated "metadata" keys the last counts, as it does in the original written back.
  m = ObjectMeta{};
  return ForEachField(v, [&](std::string_view key, od::value fv) -> error_code {
    if (key == "name") return GetString(fv, m.name);
    if (key == "namespace") return GetString(fv, m.namespace_);
    if (key == "uid") return GetString(fv, m.uid);
    if (key == "resourceVersion") return GetString(fv, m.resourceVersion);
    if (key == "labels") return GetStringMap(fv, m.labels);
    if (key == "annotations") return GetStringMap(fv, m.annotations);
    if (key == "creationTimestamp") {
      bool present = false;
      return GetTime(fv, "metadata.creationTimestamp", m.creationTimestamp, present);
    }
    if (key == "deletionTimestamp") {
      Time t{};
      // The time is parsed so that a malformed one fails the decode, but the record keeps just the
      // fact that one is set.
      return GetTime(fv, "metadata.deletionTimestamp", t, m.deletionTimestampSet);
    }
    return simdjson::SUCCESS;
  });
}

// ---- per kind ----------------------------------------------------------------------------------

error_code DecodeFields(od::object obj, Namespace& ns, Keep) {
  // Namespaces have no original and no digest form, so Keep makes no difference here.
  return ForEachField(obj, [&](std::string_view key, od::value fv) -> error_code {
    if (key == "metadata") return DecodeMeta(fv, ns.metadata);
    if (key == "status") {
      return ForEachField(fv, [&](std::string_view k, od::value v) -> error_code {
        if (k == "phase") return GetString(v, ns.phase);
        return simdjson::SUCCESS;
      });
    }
    return simdjson::SUCCESS;
  });
}

error_code DecodeFields(od::object obj, Secret& s, Keep keep) {
  QV_TRY(ForEachField(obj, [&](std::string_view key, od::value fv) -> error_code {
    if (key == "metadata") return DecodeMeta(fv, s.metadata);
    if (key == "type") return GetString(fv, s.type);
    if (key == "data") {
      std::map<std::string, std::string> encoded;
      QV_TRY(GetStringMap(fv, encoded));
      for (auto& [k, b64] : encoded) {
        auto raw = Base64Decode(b64);
        // One value that is not Base64 fails the whole secret, so a record never comes out with an
        // entry silently left out.
        if (!raw) return simdjson::INCORRECT_TYPE;
        s.data.emplace(k, std::move(*raw));
      }
    }
    return simdjson::SUCCESS;
  }));
  // The digest has to be taken before the values are wiped, and so after the whole object has been
  // walked, as "data" may stand anywhere in it.
  if (keep == Keep::kDigest) {
    // Also for a secret without data, so that the digests of all empty secrets agree.
    s.dataDigest = DataDigest(s.data);
    // Overwrites the decoded values before clear() releases their memory; a plain memset here
    // could be dropped by the compiler as a dead store.
    for (auto& [k, v] : s.data) OPENSSL_cleanse(v.data(), v.size());
    s.data.clear();
  }
  return simdjson::SUCCESS;
}

error_code DecodeFields(od::object obj, ServiceAccount& sa, Keep) {
  return ForEachField(obj, [&](std::string_view key, od::value v) -> error_code {
    if (key == "metadata") return DecodeMeta(v, sa.metadata);
    if (key != "imagePullSecrets") return simdjson::SUCCESS;
    od::json_type t;
    QV_TRY(v.type().get(t));
    if (t == od::json_type::null) return simdjson::SUCCESS;
    od::array arr;
    QV_TRY(v.get_array().get(arr));
    // References are kept in the order of the answer. An entry without a name still gives a
    // reference, with an empty name.
    for (auto e : arr) {
      od::value ev;
      QV_TRY(std::move(e).get(ev));
      LocalObjectReference ref;
      QV_TRY(ForEachField(ev, [&](std::string_view k, od::value fv) -> error_code {
        if (k == "name") return GetString(fv, ref.name);
        return simdjson::SUCCESS;
      }));
      sa.imagePullSecrets.push_back(std::move(ref));
    }
    return simdjson::SUCCESS;
  });
}

error_code DecodeFields(od::object obj, Lease& l, Keep) {
  return ForEachField(obj, [&](std::string_view key, od::value fv) -> error_code {
    if (key == "metadata") return DecodeMeta(fv, l.metadata);
    if (key == "spec") {
      return ForEachField(fv, [&](std::string_view k, od::value v) -> error_code {
        if (k == "holderIdentity") {
          od::json_type t;
          QV_TRY(v.type().get(t));
          // GetString would turn null into "". The type is checked first so that a lease with no
          // holder field value (unset) stays distinct from one whose holder is the empty string,
          // which Encode writes back as "".
          if (t == od::json_type::null) {
            l.holderIdentity.reset();
            return simdjson::SUCCESS;
          }
          std::string s;
          QV_TRY(GetString(v, s));
          l.holderIdentity = std::move(s);
        } else if (k == "leaseDurationSeconds") {
          return GetOptInt32(v, l.leaseDurationSeconds);
        } else if (k == "acquireTime") {
          return GetOptTime(v, "spec.acquireTime", l.acquireTime);
        } else if (k == "renewTime") {
          return GetOptTime(v, "spec.renewTime", l.renewTime);
        } else if (k == "leaseTransitions") {
          return GetOptInt32(v, l.leaseTransitions);
        }
        return simdjson::SUCCESS;
      });
    }
    return simdjson::SUCCESS;
  });
}

template <class T>
constexpr bool kHasOriginal = !std::is_same_v<T, Namespace>;

template <class T>
void SetOriginalOf(T& obj, std::string_view raw, Keep keep) {
  // Has to be `if constexpr`: for a kind without an original the member is then never looked up,
  // and the template still compiles. With kModelled the original is left untouched.
  if constexpr (kHasOriginal<T>) {
    if (keep == Keep::kDigest) {
      Codec::SetMetadataOnly(obj.original);
    } else if (keep == Keep::kOriginal) {
      Codec::SetOriginal(obj.original, std::string(raw));
    }
  }
}

// Decodes one object value; the original is its exact text.
template <class T>
error_code DecodeObject(od::value v, T& out, Keep keep) {
  od::object obj;
  QV_TRY(v.get_object().get(obj));
  if (keep == Keep::kOriginal && kHasOriginal<T>) {
    std::string_view raw;
    // Taking the raw text runs through the object to its closing brace, so the object is reset
    // below before its fields can be walked. The view points into the text being decoded, hence
    // the copy in SetOriginalOf.
    QV_TRY(obj.raw_json().get(raw));
    SetOriginalOf(out, raw, keep);
    QV_TRY(obj.reset().error());
  } else {
    SetOriginalOf(out, {}, keep);
  }
  QV_TRY(DecodeFields(obj, out, keep));
  // An object with a missing, null or empty name is refused. In a list, one such item fails the
  // whole page.
  if (out.metadata.name.empty()) return simdjson::NO_SUCH_FIELD;
  return simdjson::SUCCESS;
}

// Uses the detail when a decoder left one, and simdjson's message for the code otherwise. A bad
// lease time thus reads "failed to decode lease: spec.renewTime: " and the reason.
errors::Error DecodeError(std::string_view what, error_code e) {
  std::string detail = std::move(tDetail);
  // A moved-from string has no guaranteed content, and SetDetail writes only into an empty one, so
  // it is cleared explicitly.
  tDetail.clear();
  // A detail may quote a value of the answer (a time that does not parse): cut like any answer's text.
  return errors::New("failed to decode " + std::string(what) + ": " +
                     (detail.empty() ? std::string(simdjson::error_message(e)) : Codec::CutText(detail)));
}

// Levels a list page ({"items":[...]}) and a watch event ({"object":...}) put around their objects.
constexpr size_t kListEnvelope = 2;
// With kMaxNesting at 100, the text of an event may be 101 levels deep and that of a list page
// 102, so the same object passes or fails alike in an event, a page or an answer of its own.
constexpr size_t kEventEnvelope = 1;

// Starts a decode: no stale detail, and the whole text validated. `envelope` levels around the
// objects do not count against their bound.
error_code Begin(const std::string& text, size_t envelope = 0) {
  // Callers test the returned code only for being nonzero; the text they report comes from the
  // detail set below.
  tDetail.clear();
  switch (CheckJSON(text, Codec::kMaxNesting + envelope)) {
    case Check::kValid:
      return simdjson::SUCCESS;
    case Check::kTooDeep:
      SetDetail(TooDeepText());
      return simdjson::DEPTH_ERROR;
    case Check::kInvalid:
      break;
  }
  SetDetail("invalid JSON");
  return simdjson::TAPE_ERROR;
}

template <class T>
Keep DefaultKeep() {
  // A single object is usually read to be changed and written back, so its original is kept
  // wherever the kind has one.
  return kHasOriginal<T> ? Keep::kOriginal : Keep::kModelled;
}

template <class T>
const char* KindName() {
  if constexpr (std::is_same_v<T, Namespace>) return "namespace";
  if constexpr (std::is_same_v<T, Secret>) return "secret";
  if constexpr (std::is_same_v<T, ServiceAccount>) return "service account";
  // Everything not matched above is called a lease, so a new kind needs its own branch here or its
  // errors will carry the wrong name.
  return "lease";
}

}  // namespace

template <class T>
errors::Result<T> Codec::Decode(std::string body) {
  // The order matters: check the bare text, then pad it, then iterate. The document refers to
  // `body`, which therefore must not be changed or moved until decoding is done.
  if (auto e = Begin(body)) return DecodeError(KindName<T>(), e);
  Pad(body);
  ParserFor parser(body.size());
  od::document doc;
  if (auto e = parser->iterate(body.data(), body.size(), body.capacity()).get(doc)) return DecodeError(KindName<T>(), e);
  T out;
  od::value v;
  error_code e = doc.get_value().get(v);
  if (!e) e = DecodeObject(v, out, DefaultKeep<T>());
  // Asked only after success: the field walk has then consumed the object through its closing
  // brace, and the current location is the end of the text unless something follows.
  if (!e && !AtEnd(doc)) e = simdjson::TRAILING_CONTENT;
  if (e) return DecodeError(KindName<T>(), e);
  return out;
}

template <class T>
errors::Result<ListPage<T>> Codec::DecodeList(std::string body, Keep keep, size_t maxItems) {
  if (auto e = Begin(body, kListEnvelope)) return DecodeError("list", e);
  Pad(body);
  ParserFor parser(body.size());
  od::document doc;
  if (auto e = parser->iterate(body.data(), body.size(), body.capacity()).get(doc)) return DecodeError("list", e);
  ListPage<T> page;
  // Tells an absent "items" from an empty one: "items": null or [] gives an empty page, while an
  // answer without the key is not taken for a list at all and fails.
  bool sawItems = false;
  od::object top;
  error_code e = doc.get_object().get(top);
  if (!e) {
    e = ForEachField(top, [&](std::string_view key, od::value fv) -> error_code {
      if (key == "metadata") {
        return ForEachField(fv, [&](std::string_view k, od::value v) -> error_code {
          if (k == "resourceVersion") return GetString(v, page.resourceVersion);
          if (k == "continue") return GetString(v, page.continueToken);
          return simdjson::SUCCESS;
        });
      }
      if (key != "items") return simdjson::SUCCESS;
      sawItems = true;
      od::json_type t;
      QV_TRY(fv.type().get(t));
      if (t == od::json_type::null) return simdjson::SUCCESS;
      od::array arr;
      QV_TRY(fv.get_array().get(arr));
      for (auto item : arr) {
        od::value iv;
        QV_TRY(std::move(item).get(iv));
        // With maxItems 500, a page of exactly 500 passes and the 501st item ends the walk before
        // its record is allocated.
        if (page.items.size() >= maxItems) {
          // Refused before decoding further: a page's records cost far more than its text.
          SetDetail("the page holds more than " + std::to_string(maxItems) + " items");
          return simdjson::CAPACITY;
        }
        auto obj = std::make_shared<T>();
        QV_TRY(DecodeObject(iv, *obj, keep));
        page.items.push_back(std::move(obj));
      }
      return simdjson::SUCCESS;
    });
  }
  if (!e && !AtEnd(doc)) e = simdjson::TRAILING_CONTENT;
  if (!e && !sawItems) e = simdjson::NO_SUCH_FIELD;
  if (e) return DecodeError("list", e);
  return page;
}

template <class T>
errors::Result<WatchEvent<T>> Codec::DecodeEvent(std::string line, Keep keep) {
  if (auto e = Begin(line, kEventEnvelope)) return DecodeError("watch event", e);
  Pad(line);
  ParserFor parser(line.size());
  od::document doc;
  if (auto e = parser->iterate(line.data(), line.size(), line.capacity()).get(doc)) {
    return DecodeError("watch event", e);
  }
  bool sawType = false, sawObject = false;
  // kAdded is a placeholder. No event is returned with it unset, since an unknown, empty or
  // missing type fails below.
  WatchEvent<T> ev{EventType::kAdded, nullptr, {}};
  std::string type;
  bool isError = false;
  Status st;
  std::shared_ptr<T> obj;
  od::object top;
  error_code e = doc.get_object().get(top);
  // "type" comes first on the wire; the object is decoded according to it.
  if (!e) {
    e = ForEachField(top, [&](std::string_view key, od::value fv) -> error_code {
      if (key == "type") {
        if (sawType) {
          SetDetail("duplicate key \"type\"");
          return simdjson::INCORRECT_TYPE;
        }
        sawType = true;
        // When the value cannot be read, `type` stays empty, matches no name and ends in the last
        // branch as an error.
        const error_code got = GetString(fv, type);
        if (type == "ADDED") ev.type = EventType::kAdded;
        else if (type == "MODIFIED") ev.type = EventType::kModified;
        else if (type == "DELETED") ev.type = EventType::kDeleted;
        else if (type == "BOOKMARK") ev.type = EventType::kBookmark;
        else if (type == "ERROR") isError = true;
        else return simdjson::INCORRECT_TYPE;
        return got;
      }
      if (key != "object") return simdjson::SUCCESS;
      // A second object would overwrite or mix with what the first one filled in, so it is
      // refused, as is a second type.
      if (sawObject) {
        SetDetail("duplicate key \"object\"");
        return simdjson::INCORRECT_TYPE;
      }
      sawObject = true;
      if (type.empty()) return simdjson::INCORRECT_TYPE;  // the server always sends the type first
      // The object of an ERROR event is a Status and not a T; DecodeObject would reject it for
      // having no metadata.name.
      if (isError) {
        return ForEachField(fv, [&](std::string_view k, od::value v) -> error_code {
          if (k == "code") return v.get_int64().get(st.code);
          if (k == "reason") return GetString(v, st.reason);
          if (k == "message") return GetString(v, st.message);
          return simdjson::SUCCESS;
        });
      }
      // A bookmark's object carries little more than a resourceVersion and no name, so it too goes
      // around DecodeObject, and ev.object stays null.
      if (ev.type == EventType::kBookmark) {
        return ForEachField(fv, [&](std::string_view k, od::value v) -> error_code {
          if (k != "metadata") return simdjson::SUCCESS;
          return ForEachField(v, [&](std::string_view mk, od::value mv) -> error_code {
            if (mk == "resourceVersion") return GetString(mv, ev.resourceVersion);
            return simdjson::SUCCESS;
          });
        });
      }
      obj = std::make_shared<T>();
      return DecodeObject(fv, *obj, keep);
    });
  }
  if (!e && !AtEnd(doc)) e = simdjson::TRAILING_CONTENT;
  if (!e && type.empty()) e = simdjson::NO_SUCH_FIELD;
  // ADDED, MODIFIED and DELETED need an object. ERROR and BOOKMARK never set `obj` and are exempt.
  if (!e && !isError && ev.type != EventType::kBookmark && !obj) e = simdjson::NO_SUCH_FIELD;
  if (e) return DecodeError("watch event", e);
  if (isError) {
    // Reached when the event had no object, or one with neither code nor message. A reason, if
    // there was one, still selects the cause in ErrorForStatus.
    if (st.code == 0 && st.message.empty()) st.message = "watch ERROR event without a status";
    return ErrorForStatus(st);
  }
  if (obj) {
    // Read before `obj` is moved away. For a bookmark the version was already set during the walk.
    ev.resourceVersion = obj->metadata.resourceVersion;
    ev.object = std::move(obj);
  }
  return ev;
}

// Empty lines are passed on as well, and a "\r" before the newline stays in the line. onLine must
// not feed the same buffer, since `start` is a position in buf_ that has to hold for the whole
// loop.
errors::Error WatchLineBuffer::Feed(std::string_view chunk,
                                    const std::function<errors::Error(std::string)>& onLine) {
  buf_.append(chunk);
  size_t start = 0;
  for (;;) {
    // Resumes where the last call stopped. With "ab" pending and scanned_ 2, the chunk "c\nd"
    // gives "abc\nd": the search starts at 2, finds the newline at 3 and emits "abc"; the next
    // starts at 4 and finds none, leaving "d" with scanned_ 1.
    size_t nl = buf_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    std::string line = buf_.substr(start, nl - start);
    start = nl + 1;
    if (auto err = onLine(std::move(line))) {
      // An error also drops the lines not yet delivered. Both members are reset together, because
      // scanned_ must not exceed what buf_ holds.
      buf_.clear();
      scanned_ = 0;
      return err;
    }
  }
  // Erased once after the loop, so the rest of the buffer is not moved again for every line.
  buf_.erase(0, start);
  scanned_ = buf_.size();
  // Measured after the complete lines are gone, so a chunk of many short lines may be larger than
  // maxLine_ in total. A remainder of exactly maxLine_ bytes is still accepted.
  if (buf_.size() > maxLine_) {
    buf_.clear();
    scanned_ = 0;
    return errors::New("watch event longer than " + std::to_string(maxLine_) + " bytes");
  }
  return {};
}

bool WatchLineBuffer::Pending() const { return buf_.find_first_not_of(" \r\t\n") != std::string::npos; }

bool Codec::DecodeStatus(std::string_view body, Status& out) {
  if (!ValidJSON(body)) return false;
  // The caller's view cannot be padded in place, so the parser gets a copy of its own.
  std::string text(body);
  Pad(text);
  ParserFor parser(text.size());
  od::document doc;
  if (parser->iterate(text.data(), text.size(), text.capacity()).get(doc)) return false;
  std::string kind;
  od::object top;
  if (doc.get_object().get(top)) return false;
  const error_code e = ForEachField(top, [&](std::string_view key, od::value v) -> error_code {
    if (key == "kind") return GetString(v, kind);
    if (key == "code") return v.get_int64().get(out.code);
    if (key == "reason") return GetString(v, out.reason);
    if (key == "message") return GetString(v, out.message);
    return simdjson::SUCCESS;
  });
  if (e) return false;
  // "kind" may stand after the other fields, so it is compared once the walk is over.
  return kind == "Status" && AtEnd(doc);
}

namespace {

// The length of the UTF-8 sequence starting at text[i], or 0 when none starts there.
size_t utf8Length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  unsigned char min2 = 0x80, max2 = 0xBF;  // the allowed range of the second byte
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters;
  // 0x80 to 0xBF are continuation bytes and start nothing.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) min2 = 0xA0;   // no overlong forms
    if (c == 0xED) max2 = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After 0xF0 a second byte below 0x90 would be an overlong form; after 0xF4 one above 0x8F
    // would pass U+10FFFF, the last code point.
    if (c == 0xF0) min2 = 0x90;
    if (c == 0xF4) max2 = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text does not count, which also keeps the loop below
  // inside the text.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (b < min2 || b > max2) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

// `used` tells the caller how many input bytes the returned piece stands for. A byte that starts
// no valid sequence takes one step on its own, so the bytes "E2 82" at the end of a text come out
// as "\xe2\x82" and reading resumes correctly after each.
std::string escapedChar(std::string_view text, size_t i, size_t& used) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[i]);
  used = 1;
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
  const size_t n = utf8Length(text, i);
  if (n == 0) return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
  used = n;
  return std::string(text.substr(i, n));
}

}  // namespace

std::string Codec::CutText(std::string_view text, size_t maxBytes) {
  static constexpr std::string_view kEllipsis = "...";
  // Without this floor the subtraction below would wrap around for a bound under 3.
  maxBytes = std::max(maxBytes, kEllipsis.size());
  const size_t room = maxBytes - kEllipsis.size();  // for the text when it must be cut
  std::string out;
  size_t cutAt = std::string::npos;
  for (size_t i = 0; i < text.size();) {
    size_t used = 0;
    std::string piece = escapedChar(text, i, used);
    // Stops at the first piece that does not fit, so the work depends on maxBytes and not on the
    // length of the text. cutAt is still unset if that piece passes both limits at once: with
    // maxBytes 10 and 7 bytes out, a 4-byte piece gives 11, and the 7 bytes plus "..." make
    // exactly 10.
    if (out.size() + piece.size() > maxBytes) {
      // A piece longer than the ellipsis ("\x00", a 4-byte character) may pass `room` and the
      // bound in one step.
      out.resize(std::min(cutAt, out.size()));
      return out + std::string(kEllipsis);
    }
    // Remembers the last piece boundary that leaves room for the ellipsis, but goes on in case the
    // text ends in time. With maxBytes 10, "abcdefghij" comes back whole, while "abcdefghijk" is
    // cut back to 7 bytes and gives "abcdefg...".
    if (cutAt == std::string::npos && out.size() + piece.size() > room) cutAt = out.size();
    out += piece;
    i += used;
  }
  return out;
}

errors::Error Codec::ErrorForStatus(const Status& st) {
  // Stays null when nothing below matches, and the error then has a text but no cause. The bare
  // code 409 means a conflict only without a reason, because the API answers AlreadyExists with
  // 409 as well.
  const errors::Error* base = nullptr;
  // Only the API's own answer counts as NotFound: a 404 from something else on the path (a proxy,
  // a wrong server URL) must not pass for "the object is gone", which delete would take as done.
  // Code 410 is Gone whatever the reason says: a watch must relist rather than take its objects
  // for deleted.
  if (st.code == 410 || st.reason == "Expired" || st.reason == "Gone") base = &ErrGone();
  else if (st.reason == "NotFound") base = &ErrNotFound();
  else if (st.reason == "AlreadyExists") base = &ErrAlreadyExists();
  else if (st.reason == "Conflict" || (st.reason.empty() && st.code == 409)) base = &ErrConflict();
  std::string text = st.message;
  // Builds a text from what is there: reason "Expired" with code 410 gives "the server reported
  // Expired (code 410)".
  if (text.empty()) {
    text = "the server reported " + (st.reason.empty() ? std::string("an error") : st.reason) + " (code " +
           std::to_string(st.code) + ")";
  }
  text = CutText(text);
  return base ? errors::Error::WithText(std::move(text), *base) : errors::New(std::move(text));
}

errors::Error Codec::StatusError(long httpCode, std::string_view body) {
  Status st;
  if (DecodeStatus(body, st)) {
    // A Status without a code takes that of the HTTP answer, so an answer of 410 still counts as
    // Gone.
    if (st.code == 0) st.code = httpCode;
    return ErrorForStatus(st);
  }
  // Not a Status (a proxy's page, a truncated answer): keep the code and the start of the body;
  // ErrorForStatus cuts it to its bound.
  st.code = httpCode;
  // Limits what is copied from a large body. The slice may end inside a character, but with the
  // words put before it that end lies beyond the final cut.
  const std::string_view excerpt = body.substr(0, kMaxErrorText);
  st.message = "the server responded with status " + std::to_string(httpCode) +
               (excerpt.empty() ? std::string() : ": " + std::string(excerpt));
  return ErrorForStatus(st);
}

// ---- encoding ---------------------------------------------------------------------------------

namespace {

// Gives the JSON tree that the Encode overloads write into: the parsed original, or an empty
// object for a record that was not read from the server.
errors::Result<Json> Start(const Original& o, const char* apiVersion, const char* kind) {
  // A digest-form record has neither its original nor its data; writing it would replace the
  // stored object with an almost empty one.
  if (o.metadataOnly()) return errors::New("object was read in digest form and cannot be written back");
  Json j;
  if (const std::string* raw = Codec::OriginalJSON(o)) {
    // Decoding bounds the depth of what it keeps; an original set otherwise is held to the same.
    switch (CheckJSON(*raw, Codec::kMaxNesting)) {
      case Check::kValid:
        break;
      case Check::kTooDeep:
        return errors::New("original object is not valid JSON: nesting deeper than " + std::to_string(Codec::kMaxNesting));
      case Check::kInvalid:
        return errors::New("original object is not valid JSON");
    }
    // Parses with exceptions off, so a failure shows as a discarded value and is tested below. An
    // original that is valid JSON but not an object is refused too, since keys are set on it next.
    j = Json::parse(*raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errors::New("original object is not valid JSON");
  } else {
    j = Json::object();
  }
  // Set even over an original, because items of a Kubernetes list usually come without their own
  // apiVersion and kind.
  j["apiVersion"] = apiVersion;
  j["kind"] = kind;
  return j;
}

void SetOrErase(Json& obj, const char* key, const std::string& v) {
  // Empty means absent: a field cleared in the record has to vanish from the original as well, or
  // its old value would be written back.
  if (v.empty()) obj.erase(key); else obj[key] = v;
}

void SetOrErase(Json& obj, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    obj.erase(key);
    return;
  }
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  // Replaces the whole map instead of merging, so a label or annotation removed from the record
  // disappears from the object.
  obj[key] = std::move(o);
}

// The namespace comes from the call and not from m.namespace_; "" removes the key. The timestamps
// are not written, so those of the original stay as they were read.
void ApplyMeta(Json& j, const ObjectMeta& m, std::string_view ns) {
  Json& meta = j["metadata"];
  // Indexing creates a null when the key is missing, and erase on a null throws; this turns a
  // missing or malformed metadata into an object first.
  if (!meta.is_object()) meta = Json::object();
  SetOrErase(meta, "name", m.name);
  SetOrErase(meta, "namespace", std::string(ns));
  SetOrErase(meta, "uid", m.uid);
  SetOrErase(meta, "resourceVersion", m.resourceVersion);
  SetOrErase(meta, "labels", m.labels);
  SetOrErase(meta, "annotations", m.annotations);
}

// An indent of -1 gives compact output on one line, and the strict handler throws on invalid UTF-8
// instead of replacing bytes.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::strict); }

errors::Result<std::string> SafeDump(const Json& j) {
  try {
    return Dump(j);
  } catch (const Json::exception& e) {
    // Text fields that are not UTF-8 cannot be sent as JSON strings.
    return errors::New(std::string("failed to encode object: ") + e.what());
  }
}

}  // namespace

errors::Result<std::string> Codec::Encode(const Secret& s, std::string_view ns) {
  auto j = Start(s.original, "v1", "Secret");
  if (!j.ok()) return j.error();
  ApplyMeta(*j, s.metadata, ns);
  SetOrErase(*j, "type", s.type);
  // The data is rebuilt from the record as a whole, so an entry deleted there is gone from the
  // JSON too.
  if (s.data.empty()) {
    j->erase("data");
  } else {
    Json d = Json::object();
    for (const auto& [k, v] : s.data) d[k] = Base64Encode(v);
    (*j)["data"] = std::move(d);
  }
  j->erase("stringData");  // would override data on the server
  return SafeDump(*j);
}

errors::Result<std::string> Codec::Encode(const ServiceAccount& sa, std::string_view ns) {
  auto j = Start(sa.original, "v1", "ServiceAccount");
  if (!j.ok()) return j.error();
  ApplyMeta(*j, sa.metadata, ns);
  if (sa.imagePullSecrets.empty()) {
    j->erase("imagePullSecrets");
  } else {
    Json arr = Json::array();
    // Each entry is rebuilt from the name alone, the one field the record models.
    for (const auto& r : sa.imagePullSecrets) arr.push_back(Json{{"name", r.name}});
    (*j)["imagePullSecrets"] = std::move(arr);
  }
  return SafeDump(*j);
}

errors::Result<std::string> Codec::Encode(const Lease& l, std::string_view ns) {
  auto j = Start(l.original, "coordination.k8s.io/v1", "Lease");
  if (!j.ok()) return j.error();
  ApplyMeta(*j, l.metadata, ns);
  // Unlike metadata maps and secret data, the spec is changed key by key, so spec fields the
  // record does not know survive the write.
  Json& spec = (*j)["spec"];
  if (!spec.is_object()) spec = Json::object();
  // An unset holder removes the key, while a holder set to "" is written as "". The fields below
  // follow the same rule: a value is written even if it is zero, and only an unset one is erased.
  if (l.holderIdentity) spec["holderIdentity"] = *l.holderIdentity; else spec.erase("holderIdentity");
  if (l.leaseDurationSeconds) spec["leaseDurationSeconds"] = *l.leaseDurationSeconds; else spec.erase("leaseDurationSeconds");
  if (l.acquireTime) spec["acquireTime"] = FormatMicroTime(*l.acquireTime); else spec.erase("acquireTime");
  if (l.renewTime) spec["renewTime"] = FormatMicroTime(*l.renewTime); else spec.erase("renewTime");
  if (l.leaseTransitions) spec["leaseTransitions"] = *l.leaseTransitions; else spec.erase("leaseTransitions");
  return SafeDump(*j);
}

// The templates are defined in this source file, so other sources can link only against the kinds
// instantiated here. A new kind needs a line below and a DecodeFields overload, which DecodeObject
// calls.
#define QV_INSTANTIATE(T)                                                              \
  template errors::Result<T> Codec::Decode<T>(std::string);                           \
  template errors::Result<ListPage<T>> Codec::DecodeList<T>(std::string, Keep, size_t); \
  template errors::Result<WatchEvent<T>> Codec::DecodeEvent<T>(std::string, Keep);
QV_INSTANTIATE(Namespace)
QV_INSTANTIATE(Secret)
QV_INSTANTIATE(ServiceAccount)
QV_INSTANTIATE(Lease)

}  // namespace qv::k8s
