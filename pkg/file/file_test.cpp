#include "pkg/file/file.h"

#include <gtest/gtest.h>

namespace {

TEST(FileTest, PathToFileInMTLSDir) {
  EXPECT_EQ(qv::file::PathToFileInMTLSDir("mtls-ca-bundle.crt"), "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt");
  EXPECT_EQ(qv::file::PathToFileInMTLSDir("mtls-server-masters.key"), "/etc/kubernetes/pki/mtls/mtls-server-masters.key");
  EXPECT_EQ(qv::file::PathToFileInMTLSDir(""), "/etc/kubernetes/pki/mtls");
  // A name cannot be used to escape the root, only to move within the tree, as a lexical join does.
  EXPECT_EQ(qv::file::PathToFileInMTLSDir("../x.crt"), "/etc/kubernetes/pki/x.crt");
  EXPECT_EQ(qv::file::PathToFileInMTLSDir("../../../../../x"), "/x");
}

TEST(FileTest, JoinAndClean) {
  const struct {
    std::initializer_list<std::string_view> in;
    const char* want;
  } cases[] = {
      {{"a", "b"}, "a/b"},       {{"a/", "/b/"}, "a/b"},   {{"", "b"}, "b"},
      {{"", ""}, ""},            {{"/", "a"}, "/a"},       {{"a", "../b"}, "b"},
      {{"a", "../../b"}, "../b"}, {{"/a/./b", "c//"}, "/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::file::Join(c.in), c.want);
  EXPECT_EQ(qv::file::Clean(""), ".");
  EXPECT_EQ(qv::file::Clean("/../.."), "/");
  EXPECT_EQ(qv::file::Clean("./"), ".");
}

}  // namespace
