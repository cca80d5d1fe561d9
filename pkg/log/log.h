// The structured logger: one JSON object per line with "level", "ts", "caller", "msg",
// the context fields and the call's fields, in that order.
//
//   log.Info("auth secret created", "namespace", ns);
//   log.Error("failed to create secret", err);            // an error becomes "error"
//   auto child = log.With("namespace", ns);               // context fields for every record
//
// The level is checked before any argument is converted, so a dropped record costs a compare.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/log/field.h"

namespace qv::testlog {
class LoggerFactory;
}  // namespace qv::testlog

namespace qv::log {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kFatal = 3 };

// Where finished lines go. Write must accept a whole line (newline included) or fail.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errors::Error Write(std::string_view line) = 0;
};

struct InitLoggerOpts {
  std::string File;
  bool UseStdout = false;
  bool Debug = false;
};

// The message text and the call site; built implicitly from the message argument.
struct Msg {
  std::string_view text;
  std::source_location loc;
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}  // NOLINT
  Msg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}  // NOLINT
  Msg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}  // NOLINT
};

namespace detail {
// One argument of a logging call, classified as the conversion rules need.
struct Arg {
  enum class Type : uint8_t { kField, kFields, kError, kPlain };
  Type type;
  LogField field;                              // kField, kError (as NamedError), kPlain (value, empty key)
  const std::vector<LogField>* fields = nullptr;  // kFields
  std::string keyText;                         // kPlain: the value's default text form
};
struct Core;

template <class T>
Arg ToArg(T&& v);
}  // namespace detail

// Thread rules: a Logger is a small value; copies share their sinks, and any copy may log from
// any thread at once. Lines are written whole under one lock per process logger, and a Sink's
// Write runs with that lock held: a sink must not log through the logger it writes for.
class Logger {
 public:
  // A logger that discards everything (for code paths and tests that do not care).
  Logger();

  template <class... A>
  void Debug(Msg m, A&&... a) const { if (Enabled(Level::kDebug)) Write(Level::kDebug, m, {detail::ToArg(std::forward<A>(a))...}); }
  template <class... A>
  void Info(Msg m, A&&... a) const { if (Enabled(Level::kInfo)) Write(Level::kInfo, m, {detail::ToArg(std::forward<A>(a))...}); }
  template <class... A>
  void Warn(Msg m, A&&... a) const { if (Enabled(Level::kWarn)) Write(Level::kWarn, m, {detail::ToArg(std::forward<A>(a))...}); }
  template <class... A>
  void Error(Msg m, A&&... a) const { if (Enabled(Level::kError)) Write(Level::kError, m, {detail::ToArg(std::forward<A>(a))...}); }
  // Writes the record and ends the process with status 1, also when sampling drops the record.
  template <class... A>
  [[noreturn]] void Fatal(Msg m, A&&... a) const {
    Write(Level::kFatal, m, {detail::ToArg(std::forward<A>(a))...});
    Exit();
  }

  template <class... A>
  Logger With(A&&... a) const { return WithArgs({detail::ToArg(std::forward<A>(a))...}); }

  Logger WithTaskID(std::string_view v) const { return WithKey("task_id", v); }

  bool Enabled(Level l) const { return static_cast<int>(l) >= minLevel_; }

 private:
  friend errors::Result<Logger> InitLogger(const InitLoggerOpts&);
  // The tests' and benchmarks' loggers over sinks of their own, made as InitLogger makes its own.
  friend class testlog::LoggerFactory;
  explicit Logger(std::shared_ptr<detail::Core> core, std::shared_ptr<const std::string> context);
  // Lines go to `outputs`; a failed write is reported to `errorOutputs`. `sample` off writes every
  // record (only tests and benchmarks turn it off).
  static Logger overSinks(std::vector<std::shared_ptr<Sink>> outputs, std::vector<std::shared_ptr<Sink>> errorOutputs,
                          bool debug, bool sample);
  void Write(Level level, const Msg& m, std::initializer_list<detail::Arg> args) const;
  Logger WithArgs(std::initializer_list<detail::Arg> args) const;
  Logger WithKey(std::string_view key, std::string_view value) const;
  [[noreturn]] static void Exit();

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<const std::string> context_;  // encoded context fields, each starting with ','
  int minLevel_ = 100;                           // copied from core_ for a cheap check
};

// A sink appending to a file (created with mode 0666 less the umask).
errors::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path);

// Builds the process logger from the "log" section of the configuration.
errors::Result<Logger> InitLogger(const InitLoggerOpts& opts);

// The three sampling rules (100 first, then every 100th, per level and message per second).
class Sampler {
 public:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kTickNanos = 1'000'000'000;
  // True when the record is to be written.
  bool Check(Level level, std::string_view msg, int64_t nowNanos);

 private:
  static constexpr size_t kBuckets = 4096;
  struct Counter {
    std::atomic<int64_t> resetAt{0};
    std::atomic<uint64_t> count{0};
  };
  Counter counters_[5][kBuckets];
};

// ---- argument classification ------------------------------------------------------------------
namespace detail {
template <class T>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

template <class T>
Arg ToArg(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, LogField>) {
    return Arg{Arg::Type::kField, std::forward<T>(v)};
  } else if constexpr (std::is_same_v<D, std::vector<LogField>>) {
    Arg a{Arg::Type::kFields};
    a.fields = &v;
    return a;
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    if (v.ok()) {  // no error is an absent value
      return Arg{Arg::Type::kPlain, LogField{"", FieldKind::kRawJSON, "null"}, nullptr, "<nil>"};
    }
    return Arg{Arg::Type::kError, NamedError(v)};
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return Arg{Arg::Type::kPlain, LogField{"", FieldKind::kRawJSON, "null"}, nullptr, "<nil>"};
  } else if constexpr (StringLike<D>) {
    std::string s{std::string_view(v)};
    return Arg{Arg::Type::kPlain, LogField{"", FieldKind::kString, s}, nullptr, s};
  } else if constexpr (std::is_same_v<D, bool>) {
    return Arg{Arg::Type::kPlain, Bool("", v), nullptr, v ? "true" : "false"};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    LogField f = sizeof(D) == 1 ? Int8("", v) : sizeof(D) == 2 ? Int16("", v) : sizeof(D) == 4 ? Int32("", v) : Int64("", v);
    return Arg{Arg::Type::kPlain, std::move(f), nullptr, std::to_string(v)};
  } else if constexpr (std::is_integral_v<D>) {
    LogField f = sizeof(D) == 1 ? Uint8("", v) : sizeof(D) == 2 ? Uint16("", v) : sizeof(D) == 4 ? Uint32("", v) : Uint64("", v);
    return Arg{Arg::Type::kPlain, std::move(f), nullptr, std::to_string(v)};
  } else if constexpr (std::is_floating_point_v<D>) {
    LogField f = sizeof(D) == 4 ? Float32("", static_cast<float>(v)) : Float64("", static_cast<double>(v));
    return Arg{Arg::Type::kPlain, std::move(f), nullptr, GenericJSON(v)};
  } else if constexpr (kIsDuration<D>) {
    auto f = Duration("", v);
    return Arg{Arg::Type::kPlain, f, nullptr, FormatDuration(std::chrono::nanoseconds(f.i))};
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    auto f = Time("", v);
    return Arg{Arg::Type::kPlain, f, nullptr, std::to_string(f.i)};
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    std::string bytes(v.begin(), v.end());
    return Arg{Arg::Type::kPlain, LogField{"", FieldKind::kBinary, bytes}, nullptr, bytes};
  } else {
    std::string json = GenericJSON(v);
    std::string text = json;
    if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
    return Arg{Arg::Type::kPlain, LogField{"", FieldKind::kRawJSON, json}, nullptr, text};
  }
}
}  // namespace detail

}  // namespace qv::log
