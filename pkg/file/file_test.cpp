/*
 * Pins the exact strings the path helpers return and what whole-file reads yield. The path tests
 * compare strings only and need no such files on disk. The read test works in a temporary
 * directory it creates, taking one file through a full and a capped read, then a missing name and
 * the directory itself. Error texts are compared in full, so rewording a message breaks these
 * tests.
 */
#include "pkg/file/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "pkg/file/read_file.h"

namespace {

TEST(FileTest, PathToFileInMTLSDir) {
  EXPECT_EQ(qv::file::PathToFileInMTLSDir("mtls-ca-bundle.crt"), "/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt");
  EXPECT_EQ(qv::file::PathToFileInMTLSDir("mtls-server-masters.key"), "/etc/kubernetes/pki/mtls/mtls-server-masters.key");
  EXPECT_EQ(qv::file::PathToFileInMTLSDir(""), "/etc/kubernetes/pki/mtls");
  // A name cannot be used to escape the root, only to move within the tree, as a lexical join does.
  EXPECT_EQ(qv::file::PathToFileInMTLSDir("../x.crt"), "/etc/kubernetes/pki/x.crt");
  // Five ".." meet four directories (etc, kubernetes, pki, mtls); the surplus one is dropped at
  // the root, which leaves "/x".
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

TEST(FileTest, ReadFile) {
  char tmpl[] = "/tmp/qv-file-test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/f";
  // With a 16384-byte buffer, 40000 bytes arrive as 16384, 16384 and 7232.
  std::string big(40000, 'x');  // more than one read
  // A trailing NUL shows that the content is kept by length, not cut as a C string.
  big[39999] = '\0';
  std::ofstream(path, std::ios::binary) << big;

  auto got = qv::file::ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, big);

  auto capped = qv::file::ReadFile(path, 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), "read " + path + ": file too large");

  auto missing = qv::file::ReadFile(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/none: no such file or directory");

  // Opening a directory read-only succeeds; it is the read that fails, hence the "read" prefix.
  auto isDir = qv::file::ReadFile(dir);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "read " + dir + ": is a directory");

  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
