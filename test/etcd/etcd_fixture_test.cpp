/*
 * Checks the fixture against real etcd processes, and the RunCommand helper its etcdctl calls go
 * through. The first test follows one server through writing, refused clients, a restart and
 * cleanup; the others cover isolation between servers and command results.
 */
#include "test/etcd/etcd_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "test/cluster/https_client.h"
#include "test/cluster/pki.h"

namespace qv::testinfra {
namespace {

TEST(EtcdServerTest, ServesTlsWithClientCertsAndRestartsWithItsData) {
  // Declared outside the inner scope so that the path outlives the server and can be checked after
  // its destructor has run.
  std::string dir;
  {
    EtcdServer etcd;
    ASSERT_FALSE(etcd.Start()) << etcd.log_file();
    dir = etcd.dir();
    ASSERT_EQ(etcd.endpoints().size(), 1u);
    EXPECT_EQ(etcd.endpoint().rfind("https://127.0.0.1:", 0), 0u);

    auto put = etcd.Etcdctl({"put", "/qv/k", "v1"});
    ASSERT_TRUE(put.ok()) << put.error().message();
    // The outer ok() covers the Result, the inner one the command itself, which can fail while the
    // Result is fine.
    ASSERT_TRUE(put->ok()) << put->Describe();

    // Without a client certificate the server refuses the request.
    HttpRequest req;
    req.url = etcd.endpoint() + "/health";
    req.timeout = std::chrono::seconds(5);
    auto anon = HttpsDo(req, TlsFiles{etcd.ca_file(), "", ""});
    // Accepts a failed TLS handshake as well as any status other than 200.
    EXPECT_FALSE(anon.ok() && anon->status == 200);

    // A certificate from another CA is refused too.
    auto other = CertAuthority::Create("other-ca");
    ASSERT_TRUE(other.ok());
    CertSpec spec;
    spec.common_name = "intruder";
    spec.client = true;
    auto foreign = other->Issue(spec);
    ASSERT_TRUE(foreign.ok());
    TempDir tmp;
    ASSERT_FALSE(foreign->WriteFiles(tmp.File("c.crt"), tmp.File("c.key")));
    // Still trusts etcd's own CA, so the server check passes and only the foreign client
    // certificate can cause the refusal.
    auto bad = HttpsDo(req, TlsFiles{etcd.ca_file(), tmp.File("c.crt"), tmp.File("c.key")});
    EXPECT_FALSE(bad.ok() && bad->status == 200);

    // Stop and start again: same endpoint, same data.
    std::string endpoint = etcd.endpoint();
    etcd.Stop();
    EXPECT_FALSE(etcd.Running());
    // The short command timeout keeps this expected failure quick.
    EXPECT_FALSE(etcd.Etcdctl({"get", "/qv/k", "--command-timeout=1s"})->ok());
    ASSERT_FALSE(etcd.Start()) << etcd.log_file();
    EXPECT_EQ(etcd.endpoint(), endpoint);
    auto get = etcd.Etcdctl({"get", "/qv/k", "--print-value-only"});
    ASSERT_TRUE(get.ok());
    EXPECT_EQ(get->out, "v1\n") << get->Describe();
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "fixture directory left behind";
}

TEST(EtcdServerTest, TwoServersRunSideBySide) {
  EtcdServer a, b;
  ASSERT_FALSE(a.Start());
  ASSERT_FALSE(b.Start());
  EXPECT_NE(a.endpoint(), b.endpoint());
  ASSERT_TRUE(a.Etcdctl({"put", "k", "a"})->ok());
  auto got = b.Etcdctl({"get", "k", "--print-value-only"});
  ASSERT_TRUE(got.ok());
  // etcdctl prints nothing for a missing key and still succeeds, so empty output means b never saw
  // a's write.
  EXPECT_EQ(got->out, "") << "servers share data";
}

TEST(RunCommandTest, CapturesOutputExitCodeAndTimeout) {
  auto r = RunCommand({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = "hello"});
  ASSERT_TRUE(r.ok());
  // A nonzero exit leaves the Result ok and shows up only in exit_code.
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");

  auto slow = RunCommand({"sleep", "30"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->ok());

  // The added variable prints 1 and the cleared one falls back to "unset", giving "1-unset"
  // whatever the caller's environment holds.
  auto env = RunCommand({"sh", "-c", "echo \"$QV_A-${ETCDCTL_API:-unset}\""},
                        {.env = {"QV_A=1"}, .unset_env_prefixes = {"ETCD"}});
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->out, "1-unset\n");

  EXPECT_FALSE(RunCommand({"/nonexistent/binary"})->ok());
}

}  // namespace
}  // namespace qv::testinfra
