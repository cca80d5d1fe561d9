// Typed log fields and the constructors call sites use (String, NamedError, ...).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::log {

enum class FieldKind : uint8_t {
  kSkip,  // writes nothing
  kString,
  kBool,
  kInt8, kInt16, kInt32, kInt64,
  kUint8, kUint16, kUint32, kUint64,
  kFloat32, kFloat64,
  kDuration,  // i holds nanoseconds
  kTime,      // i holds nanoseconds since the Unix epoch
  kBinary,    // str holds the raw bytes
  kRawJSON,   // str holds an already encoded JSON value (generic values)
};

struct LogField {
  std::string key;
  FieldKind kind = FieldKind::kSkip;
  std::string str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// Go-style short duration text: 1m30s, 0s, 250ms, 1.5µs.
std::string FormatDuration(std::chrono::nanoseconds d);
// Appends `s` as a JSON string (quotes included), escaping control characters and invalid UTF-8.
void AppendJSONString(std::string& out, std::string_view s);

inline LogField String(std::string key, std::string v) { return {std::move(key), FieldKind::kString, std::move(v)}; }
inline LogField Bool(std::string key, bool v) { LogField f{std::move(key), FieldKind::kBool}; f.i = v; return f; }
#define QV_LOG_INT_FIELD(Name, Kind, T)                     \
  inline LogField Name(std::string key, T v) {              \
    LogField f{std::move(key), FieldKind::Kind};            \
    f.i = static_cast<int64_t>(v);                          \
    return f;                                               \
  }
#define QV_LOG_UINT_FIELD(Name, Kind, T)                    \
  inline LogField Name(std::string key, T v) {              \
    LogField f{std::move(key), FieldKind::Kind};            \
    f.u = static_cast<uint64_t>(v);                         \
    return f;                                               \
  }
QV_LOG_INT_FIELD(Int, kInt64, int64_t)
QV_LOG_INT_FIELD(Int8, kInt8, int8_t)
QV_LOG_INT_FIELD(Int16, kInt16, int16_t)
QV_LOG_INT_FIELD(Int32, kInt32, int32_t)
QV_LOG_INT_FIELD(Int64, kInt64, int64_t)
QV_LOG_UINT_FIELD(Uint, kUint64, uint64_t)
QV_LOG_UINT_FIELD(Uint8, kUint8, uint8_t)
QV_LOG_UINT_FIELD(Uint16, kUint16, uint16_t)
QV_LOG_UINT_FIELD(Uint32, kUint32, uint32_t)
QV_LOG_UINT_FIELD(Uint64, kUint64, uint64_t)
#undef QV_LOG_INT_FIELD
#undef QV_LOG_UINT_FIELD
inline LogField Float32(std::string key, float v) { LogField f{std::move(key), FieldKind::kFloat32}; f.f = v; return f; }
inline LogField Float64(std::string key, double v) { LogField f{std::move(key), FieldKind::kFloat64}; f.f = v; return f; }
template <class Rep, class Period>
LogField Duration(std::string key, std::chrono::duration<Rep, Period> d) {
  LogField f{std::move(key), FieldKind::kDuration};
  f.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return f;
}
inline LogField Time(std::string key, std::chrono::system_clock::time_point t) {
  LogField f{std::move(key), FieldKind::kTime};
  f.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return f;
}
inline LogField Binary(std::string key, std::string_view bytes) {
  return {std::move(key), FieldKind::kBinary, std::string(bytes)};
}
// "error" with the error's message; no error gives a field that writes nothing.
inline LogField NamedError(const errors::Error& err) {
  if (err.ok()) return {"error", FieldKind::kSkip};
  return {"error", FieldKind::kString, err.message()};
}

namespace detail {
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

// A generic value as encoded JSON.
template <class T>
std::string GenericJSON(const T& v) {
  std::string out;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out = "null";
  } else if constexpr (StringLike<T>) {
    AppendJSONString(out, std::string_view(v));
  } else if constexpr (HasStringMethod<T>) {
    AppendJSONString(out, v.String());
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::ostringstream os;
    os << +v;
    out = os.str();
  } else if constexpr (requires { v.begin(); v.end(); }) {
    out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      out += GenericJSON(e);
    }
    out += "]";
  } else if constexpr (requires { v.has_value(); *v; }) {
    out = v.has_value() ? GenericJSON(*v) : "null";
  } else if constexpr (Streamable<T>) {
    std::ostringstream os;
    os << v;
    AppendJSONString(out, os.str());
  } else {
    out = "null";
  }
  return out;
}
}  // namespace detail

// A generic value: lists as arrays, text-like values as strings, an absent value as null.
template <class T>
LogField Any(std::string key, const T& v) {
  return {std::move(key), FieldKind::kRawJSON, detail::GenericJSON(v)};
}
// A value with a text form of its own (a String() method or an output operator), as a JSON string.
template <class T>
LogField Stringer(std::string key, const T& v) {
  if constexpr (detail::HasStringMethod<T>) {
    return String(std::move(key), v.String());
  } else {
    std::ostringstream os;
    os << v;
    return String(std::move(key), os.str());
  }
}

}  // namespace qv::log
