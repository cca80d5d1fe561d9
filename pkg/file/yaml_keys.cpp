/*
 * Walks the node tree depth first, each mapping with its own record of scalar keys, and returns
 * the first problem up through the recursion.
 */
#include "pkg/file/yaml_keys.h"

#include <yaml-cpp/yaml.h>

#include <map>

namespace qv::file {

namespace {

// yaml-cpp counts lines from 0.
int Line(const YAML::Node& n) { return n.Mark().line + 1; }

YamlKeyProblem Check(const YAML::Node& n, int depth) {
  if (depth > kMaxYamlDepth) return {YamlKeyProblem::Kind::kTooDeep, Line(n), {}, 0};
  if (n.IsSequence()) {
    for (const auto& e : n) {
      if (auto p = Check(e, depth + 1)) return p;
    }
  } else if (n.IsMap()) {
    std::map<std::string, int> seen;
    for (const auto& kv : n) {
      if (kv.first.IsScalar()) {
        // On a repeat, emplace keeps the old entry, so `it->second` is still the line of the first
        // occurrence.
        auto [it, fresh] = seen.emplace(kv.first.Scalar(), Line(kv.first));
        if (!fresh) return {YamlKeyProblem::Kind::kDuplicateKey, Line(kv.first), kv.first.Scalar(), it->second};
      }
      if (auto p = Check(kv.second, depth + 1)) return p;
    }
  }
  return {};
}

}  // namespace

YamlKeyProblem CheckDuplicateKeys(const YAML::Node& doc) { return Check(doc, 0); }

}  // namespace qv::file
