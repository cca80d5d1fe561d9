/*
 * Builds errors as immutable nodes linked from the outermost text to the root cause. Wrapping adds
 * a node that shares the existing chain, so nothing is copied or changed below it. Lookups by
 * identity and by code walk that chain from the outside in.
 */
#include "pkg/errors/error.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qv::errors {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::New(Code code, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, code}));
}

Error Error::Wrap(std::string_view message, const Error& cause) {
  std::string text(message);
  // Wrapping a success still gives an error, with the message alone as its text.
  if (cause) {
    text += ": ";
    text += cause.message();
  }
  // The new node keeps kUnknown as its code, which lets code() look past it to the cause.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::WithText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::message() const {
  // Static, so the reference returned for a success stays valid after the call.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Code Error::code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code != Code::kUnknown) return n->code;
  }
  return Code::kUnknown;
}

bool Error::Is(const Error& target) const {
  // A success as target matches only a success; the walk below could never find it.
  if (!target.node_) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error FromErrno(std::string_view op, int errnum) {
  std::string text(std::strerror(errnum));
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return New(std::string(op) + ": " + text);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Read as unsigned, or bytes from 0x80 up could be negative and be escaped as control
  // characters; this way they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qv::errors
