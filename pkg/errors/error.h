// Error values with a cause chain. An Error is a cheap handle (shared, immutable);
// a null handle means success. Wrapping keeps the cause reachable so that fixed
// error values can be recognised by identity through any depth of wrapping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv::errors {

class Error {
 public:
  Error() = default;  // success

  // A new error with its own identity and the given text.
  static Error New(std::string message);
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

  // True when this error or any of its causes is `target` itself.
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline Error New(std::string message) { return Error::New(std::move(message)); }
inline Error Wrap(std::string_view message, const Error& cause) { return Error::Wrap(message, cause); }

// "<op>: <system error text>", the text in lower case as Go's os errors write it
// ("open /x: no such file or directory").
Error FromErrno(std::string_view op, int errnum);

// "%q": a text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string Quote(std::string_view s);

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT(implicit)
  Result(Error err) : v_(std::move(err)) {}           // NOLINT(implicit)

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
