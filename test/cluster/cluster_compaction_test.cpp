// An etcd compaction of the control plane's etcd makes older watch versions answer 410 Expired.
// Runs alone (SERIAL): the compaction affects every client of the shared control plane.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json FirstWatchEvent(const ClusterEnv& env, const std::string& path, const std::string& rv, std::string* error) {
  HttpRequest req;
  req.url = env.server + path + "?watch=true&resourceVersion=" + rv;
  req.timeout = 30s;
  HttpStream w(req, env.tls());
  w.Start();
  auto line = w.NextLine(10s);
  w.Stop();
  if (!line) {
    *error = "no event: " + w.transfer_error();
    return nullptr;
  }
  return json::parse(*line, nullptr, false);
}

TEST(ClusterCompactionTest, OldWatchVersionExpiresAfterCompaction) {
  auto env = ClusterEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error().message();
  std::string ns = UniqueName("qv-compact");
  ASSERT_EQ(env->Api("POST", "/api/v1/namespaces", json{{"metadata", {{"name", ns}}}}.dump())->status, 201);
  std::string base = "/api/v1/namespaces/" + ns + "/configmaps";
  auto created = env->Api("POST", base, json{{"metadata", {{"name", "c"}}}, {"data", {{"v", "1"}}}}.dump());
  ASSERT_TRUE(created.ok() && created->status == 201);
  std::string rv1 = created->json["metadata"]["resourceVersion"];
  json upd = created->json;
  upd["data"]["v"] = "2";
  auto updated = env->Api("PUT", base + "/c", upd.dump());
  ASSERT_TRUE(updated.ok() && updated->status == 200);

  // Before the compaction the old version still replays the update.
  std::string err;
  json before = FirstWatchEvent(*env, base, rv1, &err);
  ASSERT_FALSE(before.is_null()) << err;
  EXPECT_EQ(before["type"], "MODIFIED");

  // Compacted past the next write after rv1 too: had the compaction revision been exactly that
  // write's, the watch would start there and the server fail on its missing previous value (500).
  ASSERT_EQ(env->Api("POST", base, json{{"metadata", {{"name", "bump"}}}}.dump())->status, 201);
  auto status = env->Etcdctl({"endpoint", "status", "-w", "json"});
  ASSERT_TRUE(status.ok() && status->ok()) << status->Describe();
  long long revision = json::parse(status->out)[0]["Status"]["header"]["revision"].get<long long>();
  ASSERT_GT(revision, std::stoll(updated->json["metadata"]["resourceVersion"].get<std::string>()));
  auto compact = env->Etcdctl({"compact", std::to_string(revision)});
  ASSERT_TRUE(compact.ok() && compact->ok()) << compact->Describe();

  json after = FirstWatchEvent(*env, base, rv1, &err);
  ASSERT_FALSE(after.is_null()) << err;
  EXPECT_EQ(after["type"], "ERROR") << after.dump();
  EXPECT_EQ(after["object"]["code"], 410) << after.dump();
  EXPECT_EQ(after["object"]["reason"], "Expired") << after.dump();

  // A watch from a current version keeps working.
  auto list = env->Api("GET", base);
  ASSERT_TRUE(list.ok() && list->status == 200);
  HttpRequest req;
  req.url = env->server + base + "?watch=true&resourceVersion=" + list->json["metadata"]["resourceVersion"].get<std::string>();
  HttpStream w(req, env->tls());
  w.Start();
  ASSERT_EQ(w.WaitStatus(10s), 200);
  upd = updated->json;
  upd["data"]["v"] = "3";
  ASSERT_EQ(env->Api("PUT", base + "/c", upd.dump())->status, 200);
  auto line = w.NextLine(10s);
  ASSERT_TRUE(line) << w.transfer_error();
  EXPECT_EQ(json::parse(*line)["type"], "MODIFIED");
  w.Stop();
  (void)env->Api("DELETE", "/api/v1/namespaces/" + ns);
}

}  // namespace
}  // namespace qv::testinfra
