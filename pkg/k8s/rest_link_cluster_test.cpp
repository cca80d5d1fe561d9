// The API server link through a TCP proxy that turns into a black hole: a request stuck on a
// kept-alive connection that no longer answers is given up by the client itself, well before
// the API server's own request limit, and the next request opens a new connection.
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/k8s/kubeconfig.h"
#include "pkg/k8s/rest.h"
#include "test/cluster/cluster_env.h"
#include "test/faultproxy/api_server_proxy.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;

TEST(RestLinkClusterTest, RequestOnABlackHoledConnectionIsGivenUpAndANewConnectionOpened) {
  auto env = testinfra::ClusterEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error().message();
  auto cfg = LoadKubeconfig(env->kubeconfig);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto proxy = testinfra::ProxyAPIServer(*cfg);
  ASSERT_NE(proxy, nullptr);
  auto client = RestClient::New(*cfg);
  ASSERT_TRUE(client.ok()) << client.error().message();

  const HttpRequest get{.path = "/api/v1/namespaces/default"};
  auto first = (*client)->Do(ctx::Context::Background(), get);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->status, 200);

  // The kept-alive connection falls into the hole; new ones pass again.
  proxy->BlackHole(true);
  proxy->BlackHole(false);
  // The caller allows as long as the API server would take at most; the client must not need it.
  auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 60s);
  auto stuck = (*client)->Do(c, get);
  EXPECT_FALSE(c.Err()) << "the request waited for its caller's deadline";
  if (!stuck.ok()) {
    EXPECT_FALSE(stuck.error().Is(ctx::ErrDeadlineExceeded())) << stuck.error().message();
  }

  auto next = (*client)->Do(ctx::Context::Background(), get);
  ASSERT_TRUE(next.ok()) << next.error().message() << " (connections: " << proxy->accepted() << ")";
  EXPECT_EQ(next->status, 200);
  EXPECT_GE(proxy->accepted(), 2u) << "a new connection is opened";
}

}  // namespace
}  // namespace qv::k8s
