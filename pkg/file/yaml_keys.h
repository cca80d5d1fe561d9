// A check the daemon's YAML inputs (configuration, kubeconfig) share before they are decoded:
// YAML forbids a key twice in one mapping, but the reader silently keeps the first.
#pragma once

#include <string>

namespace YAML {
class Node;
}

namespace qv::file {

// Nesting deeper than this is refused, so that a hostile file cannot exhaust the stack.
inline constexpr int kMaxYamlDepth = 256;

// What CheckDuplicateKeys found; false when the document is fine. Lines count from 1.
struct YamlKeyProblem {
  enum class Kind { kNone, kTooDeep, kDuplicateKey };
  Kind kind = Kind::kNone;
  int line = 0;       // the node nested too deeply, or the key given again
  std::string key;    // kDuplicateKey: the key
  int firstLine = 0;  // kDuplicateKey: where the key was first given
  explicit operator bool() const { return kind != Kind::kNone; }
};

// The first problem in document order. Only scalar keys are compared.
YamlKeyProblem CheckDuplicateKeys(const YAML::Node& doc);

}  // namespace qv::file
