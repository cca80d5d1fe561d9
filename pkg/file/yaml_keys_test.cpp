#include "pkg/file/yaml_keys.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace qv::file {
namespace {

using Kind = YamlKeyProblem::Kind;

// `depth` sequences inside one another around a scalar; the scalar sits at that depth.
std::string Nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(YamlKeysTest, FindsTheFirstKeyGivenTwiceInOneMapping) {
  const struct {
    std::string doc;
    Kind kind;
    int line;
    std::string key;
    int firstLine;
  } cases[] = {
      {"a: 1\nb: 2\n", Kind::kNone, 0, "", 0},
      // The same key in two mappings is no repeat.
      {"a: {x: 1}\nb: {x: 2}\n", Kind::kNone, 0, "", 0},
      {"a: 1\nb: 2\na: 3\n", Kind::kDuplicateKey, 3, "a", 1},
      // Found below sequences and mappings, and the first one in document order wins.
      {"l:\n  - {k: 1}\n  - k: 1\n    k: 2\nm:\n  z: 1\n  z: 2\n", Kind::kDuplicateKey, 4, "k", 3},
      // Keys that are not scalars are not compared.
      {"? [1]\n: a\n? [1]\n: b\n", Kind::kNone, 0, "", 0},
      {Nested(kMaxYamlDepth), Kind::kNone, 0, "", 0},
      {"x:\n  " + Nested(kMaxYamlDepth), Kind::kTooDeep, 2, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 60));
    auto p = CheckDuplicateKeys(YAML::Load(c.doc));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(static_cast<bool>(p), c.kind != Kind::kNone);
    EXPECT_EQ(p.line, c.line);
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.firstLine, c.firstLine);
  }
}

}  // namespace
}  // namespace qv::file
