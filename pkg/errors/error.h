// Error values with a cause chain. An Error is a cheap handle (shared, immutable);
// a null handle means success. Wrapping keeps the cause reachable so that fixed
// error values can be recognised by identity through any depth of wrapping.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv::errors {

// The kind of a failure, for code that decides by kind (retry, fail over, treat as absent).
// Texts are for people; nothing decides by them.
enum class Code : uint8_t {
  kUnknown = 0,
  kCanceled,
  kDeadlineExceeded,
  kNotFound,
  kAlreadyExists,
  kConflict,
  kGone,
  kUnavailable,  // the server could not be reached or is not serving
};

// Must be looked at: dropping an error unread is a compile warning.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity and the given text.
  static Error New(std::string message);
  static Error New(Code code, std::string message);
  // "<message>: <cause text>", the cause stays attached.
  static Error Wrap(std::string_view message, const Error& cause);
  // An error with an exact text that still carries `cause` (for formats such as "%w: %v").
  static Error WithText(std::string text, const Error& cause);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when this is an error

  // The whole text, "failed to x: cause" included; empty for success.
  const std::string& message() const;
  const char* what() const { return message().c_str(); }
  Error cause() const;
  // The code of the error this one wraps at the root of its chain; kUnknown when it has none.
  Code code() const;

  // True when this error or any of its causes is `target` itself.
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    Code code = Code::kUnknown;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline Error New(std::string message) { return Error::New(std::move(message)); }
inline Error New(Code code, std::string message) { return Error::New(code, std::move(message)); }
inline Error Wrap(std::string_view message, const Error& cause) { return Error::Wrap(message, cause); }

// "<op>: <system error text>", the text in lower case as Go's os errors write it
// ("open /x: no such file or directory").
Error FromErrno(std::string_view op, int errnum);

// "%q": a text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string Quote(std::string_view s);

// A value or an error. Made from an error, the error must be a failure: a Result of an ok
// error would read as failed with no cause (a programming error, caught in debug builds).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT(implicit)
  Result(Error err) : v_(std::move(err)) {            // NOLINT(implicit)
    assert(!std::get<Error>(v_).ok() && "Result made from an ok error");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qv::errors
