// The test control plane behaves as the real API server the daemon meets: kubectl and raw HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture that loads the environment once per suite and shares it through env_, while namespaces_
// belongs to a single test. Names in namespaces_ are deleted in TearDown, so a test that creates a
// namespace by other means than NewNamespace must add the name itself.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = ClusterEnv::Load();
    // The message is kept rather than asserted here, so that SetUp can report it for each test.
    if (e.ok()) env_ = new ClusterEnv(*e);
    else load_error_ = e.error().message();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // A fatal failure here skips the test body. TearDown still runs, but namespaces_ is then empty
  // and env_ is not dereferenced.
  void SetUp() override { ASSERT_NE(env_, nullptr) << load_error_; }
  void TearDown() override {
    // Best effort: the result is dropped, so a namespace the test already deleted does no harm.
    // The request does not wait for the deletion to complete.
    for (const auto& ns : namespaces_) (void)env_->Api("DELETE", "/api/v1/namespaces/" + ns);
  }

  // A fresh namespace, deleted after the test.
  std::string NewNamespace(const std::string& prefix) {
    std::string ns = UniqueName(prefix);
    auto r = env_->Api("POST", "/api/v1/namespaces", json{{"metadata", {{"name", ns}}}}.dump());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The name is
    // recorded even on failure, in case the server did create the namespace.
    EXPECT_TRUE(r.ok() && r->status == 201) << (r.ok() ? r->body : r.error().message());
    namespaces_.push_back(ns);
    return ns;
  }

  static ClusterEnv* env_;
  static std::string load_error_;
  std::vector<std::string> namespaces_;
};
ClusterEnv* ClusterTest::env_ = nullptr;
std::string ClusterTest::load_error_;

// Builds a Secret whose credentials are encoded twice: `auth` is the base64 of "user:<token>", and
// the whole config JSON is then encoded again because Secret `data` values must be base64. The
// extra token_id key holds the plain token, so tests can change and compare one small value; "t1"
// is stored as "dDE=".
json DockerConfigSecret(const std::string& name, const std::string& token) {
  json cfg = {{"auths", {{"registry.example:5000", {{"auth", Base64("user:" + token)}}}}}};
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}}},
          {"type", "kubernetes.io/dockerconfigjson"},
          {"data", {{".dockerconfigjson", Base64(cfg.dump())}, {"token_id", Base64(token)}}}};
}

TEST_F(ClusterTest, KubectlNamespaceGetsDefaultServiceAccountAndTerminates) {
  std::string ns = UniqueName("qv-smoke-ns");
  // Registered before the create call, so the namespace is cleaned up even if a later assertion
  // ends the test.
  namespaces_.push_back(ns);
  auto created = env_->Kubectl({"create", "namespace", ns});
  ASSERT_TRUE(created.ok() && created->ok()) << created->Describe();

  // The account is made by a controller some time after the namespace exists, hence the polling.
  EXPECT_TRUE(Eventually([&] { return env_->Kubectl({"-n", ns, "get", "serviceaccount", "default"})->ok(); }, 30s))
      << "the service-account controller gave " << ns << " no default service account";

  // Without --wait=false kubectl would block until the namespace is gone, and the Terminating
  // phase could not be observed.
  auto del = env_->Kubectl({"delete", "namespace", ns, "--wait=false"});
  ASSERT_TRUE(del.ok() && del->ok()) << del->Describe();
  // Its contents (service account, token secret) keep it Terminating for a moment.
  auto phase = env_->Kubectl({"get", "namespace", ns, "-o", "jsonpath={.status.phase}"});
  ASSERT_TRUE(phase.ok());
  EXPECT_EQ(phase->out, "Terminating") << phase->Describe();
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = env_->Api("GET", "/api/v1/namespaces/" + ns);
        // A failed request only means another try; just a 404 proves that the namespace is gone.
        return r.ok() && r->status == 404;
      },
      60s, 250ms))
      << "namespace deletion never completed";
}

// Follows one Secret through create, duplicate create, current update, stale update and
// unconditional update. The steps depend on each other, since `upd` keeps the version from the
// creation until it is erased.
TEST_F(ClusterTest, DockerConfigSecretWritesWithOptimisticConcurrency) {
  std::string ns = NewNamespace("qv-smoke-secret");
  std::string base = "/api/v1/namespaces/" + ns + "/secrets";

  auto created = env_->Api("POST", base, DockerConfigSecret("regcred", "t1").dump());
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(created->json["type"], "kubernetes.io/dockerconfigjson");
  // Resource versions are opaque strings: the test compares them for equality and never orders
  // them.
  std::string rv1 = created->json["metadata"]["resourceVersion"];

  auto again = env_->Api("POST", base, DockerConfigSecret("regcred", "t1").dump());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 409);
  // A duplicate create and a stale update both answer 409, so only `reason` tells them apart.
  EXPECT_EQ(again->json["reason"], "AlreadyExists") << again->body;

  // Update with the current version.
  json upd = created->json;
  upd["data"]["token_id"] = Base64("t2");
  // `upd` still carries rv1, which is the stored version at this point, so the write is accepted
  // and the server moves on to rv2.
  auto updated = env_->Api("PUT", base + "/regcred", upd.dump());
  ASSERT_TRUE(updated.ok());
  ASSERT_EQ(updated->status, 200) << updated->body;
  std::string rv2 = updated->json["metadata"]["resourceVersion"];
  EXPECT_NE(rv1, rv2);

  // A stale version is refused with a Status.
  upd["data"]["token_id"] = Base64("t3");
  // `upd` was not refreshed from the previous response: it sends rv1 while the server holds rv2.
  auto stale = env_->Api("PUT", base + "/regcred", upd.dump());
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(stale->json["kind"], "Status");
  EXPECT_EQ(stale->json["reason"], "Conflict") << stale->body;

  // Without a version the update is unconditional.
  upd["metadata"].erase("resourceVersion");
  auto blind = env_->Api("PUT", base + "/regcred", upd.dump());
  ASSERT_TRUE(blind.ok());
  EXPECT_EQ(blind->status, 200) << blind->body;
  auto got = env_->Api("GET", base + "/regcred");
  ASSERT_TRUE(got.ok());
  // The value refused as stale above is now stored, which shows that only the version stood in its
  // way.
  EXPECT_EQ(got->json["data"]["token_id"], Base64("t3"));

  // The server validates the docker config.
  json bad = DockerConfigSecret("broken", "t");
  // The value is still valid base64, so decoding succeeds and it is the check of the decoded
  // content that fails, giving 422.
  bad["data"][".dockerconfigjson"] = Base64("not json");
  auto invalid = env_->Api("POST", base, bad.dump());
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(invalid->status, 422);
  EXPECT_EQ(invalid->json["reason"], "Invalid") << invalid->body;

  auto missing = env_->Api("GET", base + "/nothing-here");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->json["reason"], "NotFound");

  // kubectl sees the same object.
  auto k = env_->Kubectl({"-n", ns, "get", "secret", "regcred", "-o", "jsonpath={.type}"});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->out, "kubernetes.io/dockerconfigjson") << k->Describe();
}

TEST_F(ClusterTest, MetadataOnlyListOmitsSecretData) {
  std::string ns = NewNamespace("qv-smoke-meta");
  std::string base = "/api/v1/namespaces/" + ns + "/secrets";
  auto created = env_->Api("POST", base, DockerConfigSecret("regcred", "t1").dump());
  ASSERT_TRUE(created.ok() && created->status == 201);

  // Asks for the metadata-only form of the list. Passing an Accept header here replaces the plain
  // JSON one ApiCall would add.
  auto list = env_->Api("GET", base, "", {"Accept: application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1"});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->status, 200) << list->body;
  EXPECT_EQ(list->json["kind"], "PartialObjectMetadataList");
  EXPECT_EQ(list->json["apiVersion"], "meta.k8s.io/v1");
  EXPECT_FALSE(list->json["metadata"]["resourceVersion"].get<std::string>().empty());
  // The checks in the loop would pass on an empty list, so the test also has to see its own
  // secret.
  bool found = false;
  for (const auto& item : list->json["items"]) {
    EXPECT_FALSE(item.contains("data")) << item.dump();
    EXPECT_FALSE(item.contains("type")) << item.dump();
    if (item["metadata"]["name"] == "regcred") {
      found = true;
      // The uid ties the entry to the very object created above, not just to one with the same
      // name.
      EXPECT_EQ(item["metadata"]["uid"], created->json["metadata"]["uid"]);
    }
  }
  EXPECT_TRUE(found) << list->body;
}

// Plays a leader election: host-b takes the lease over from host-a, then host-c tries the same
// with the version host-b has already used up.
TEST_F(ClusterTest, LeaseCreateRenewAndConflict) {
  std::string ns = NewNamespace("qv-smoke-lease");
  std::string base = "/apis/coordination.k8s.io/v1/namespaces/" + ns + "/leases";
  json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                {"kind", "Lease"},
                {"metadata", {{"name", "qv-leader"}}},
                {"spec",
                 {{"holderIdentity", "host-a"},
                  {"leaseDurationSeconds", 15},
                  {"acquireTime", "2024-01-01T00:00:00.000000Z"},
                  {"renewTime", "2024-01-01T00:00:00.000000Z"},
                  {"leaseTransitions", 0}}}};
  auto created = env_->Api("POST", base, lease.dump());
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->status, 201) << created->body;
  // The timestamp must come back exactly as sent, with its six fractional digits.
  EXPECT_EQ(created->json["spec"]["renewTime"], "2024-01-01T00:00:00.000000Z");

  json taken = created->json;
  taken["spec"]["holderIdentity"] = "host-b";
  taken["spec"]["leaseTransitions"] = 1;
  auto renewed = env_->Api("PUT", base + "/qv-leader", taken.dump());
  ASSERT_TRUE(renewed.ok());
  ASSERT_EQ(renewed->status, 200) << renewed->body;

  taken["spec"]["holderIdentity"] = "host-c";  // still the old version
  // Both contenders start from the version returned by the creation. The write for host-b changed
  // the stored version, so this one loses with 409.
  auto lost = env_->Api("PUT", base + "/qv-leader", taken.dump());
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(lost->status, 409) << lost->body;

  auto k = env_->Kubectl({"-n", ns, "get", "lease", "qv-leader", "-o", "jsonpath={.spec.holderIdentity}"});
  ASSERT_TRUE(k.ok());
  // The refused write must leave the holder untouched.
  EXPECT_EQ(k->out, "host-b") << k->Describe();
}

// Makes the update and the deletion before the watch opens, so the first two events must come from
// the server's history and only the third is live.
TEST_F(ClusterTest, WatchResumesFromResourceVersion) {
  std::string ns = NewNamespace("qv-smoke-watch");
  std::string base = "/api/v1/namespaces/" + ns + "/secrets";
  auto created = env_->Api("POST", base, DockerConfigSecret("regcred", "t1").dump());
  ASSERT_TRUE(created.ok() && created->status == 201);
  std::string rv1 = created->json["metadata"]["resourceVersion"];
  json upd = created->json;
  upd["data"]["token_id"] = Base64("t2");
  auto updated = env_->Api("PUT", base + "/regcred", upd.dump());
  ASSERT_TRUE(updated.ok() && updated->status == 200);
  auto deleted = env_->Api("DELETE", base + "/regcred");
  ASSERT_TRUE(deleted.ok() && deleted->status == 200);

  // Resumed from the creation's version: the update and the deletion follow, in order.
  HttpRequest req;
  // %3D is the `=` inside the fieldSelector value, encoded so that it stays part of that
  // parameter. The selector keeps events for other secrets in the namespace out of the stream.
  req.url = env_->server + base + "?watch=true&resourceVersion=" + rv1 + "&fieldSelector=metadata.name%3Dregcred";
  req.headers = {"Accept: application/json"};
  // Limits the whole life of the stream, not one read. The status wait and three line waits of 10s
  // each add up to at most 40s, which fits.
  req.timeout = 60s;
  HttpStream watch(req, env_->tls());
  watch.Start();
  EXPECT_EQ(watch.WaitStatus(10s), 200);
  auto first = watch.NextLine(10s);
  // No line means a timeout or an ended stream; transfer_error() gives the reason in the second
  // case.
  ASSERT_TRUE(first) << watch.transfer_error();
  json e1 = json::parse(*first);
  EXPECT_EQ(e1["type"], "MODIFIED");
  // Matching the version from the PUT response shows that the event is that very update.
  EXPECT_EQ(e1["object"]["metadata"]["resourceVersion"], updated->json["metadata"]["resourceVersion"]);
  auto second = watch.NextLine(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second)["type"], "DELETED");

  // New writes arrive on the open stream.
  auto again = env_->Api("POST", base, DockerConfigSecret("regcred", "t4").dump());
  ASSERT_TRUE(again.ok() && again->status == 201);
  auto third = watch.NextLine(10s);
  ASSERT_TRUE(third);
  // The old object was deleted, so reusing its name makes a new object and the event is ADDED, not
  // MODIFIED.
  EXPECT_EQ(json::parse(*third)["type"], "ADDED");
  watch.Stop();
}

TEST_F(ClusterTest, GarbageCollectorDeletesDependents) {
  std::string ns = NewNamespace("qv-smoke-gc");
  std::string base = "/api/v1/namespaces/" + ns + "/configmaps";
  auto owner = env_->Api("POST", base, json{{"metadata", {{"name", "owner"}}}}.dump());
  ASSERT_TRUE(owner.ok() && owner->status == 201);
  // The additional braces around the owner reference make it an array with one object. The uid
  // must be the real one from the server, because the collector identifies an owner by uid and not
  // by name alone.
  json child = {{"metadata",
                 {{"name", "child"},
                  {"ownerReferences",
                   {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"},
                     {"uid", owner->json["metadata"]["uid"]}}}}}}};
  auto dep = env_->Api("POST", base, child.dump());
  ASSERT_TRUE(dep.ok() && dep->status == 201) << dep->body;
  ASSERT_EQ(env_->Api("DELETE", base + "/owner")->status, 200);
  // The owner's deletion returns before the collector has dealt with the child, so its removal is
  // polled for.
  EXPECT_TRUE(Eventually([&] { return env_->Api("GET", base + "/child")->status == 404; }, 60s, 200ms))
      << "the garbage collector left the dependent";
}

TEST_F(ClusterTest, RefusesClientsWithoutCertificate) {
  // Only the CA is given: the server can still be verified, but Setup passes no client certificate
  // to curl.
  auto anon = ApiCall(env_->server, TlsFiles{env_->ca_file, "", ""}, "GET", "/api/v1/namespaces");
  ASSERT_TRUE(anon.ok()) << anon.error().message();
  // The handshake succeeds and the refusal comes as an HTTP status. With anonymous access enabled
  // the answer would be 403 instead.
  EXPECT_EQ(anon->status, 401);
}

// Authorization is RBAC: a user issued by the script has no right until a binding grants one
// (here the bootstrap role `view`), while a certificate in system:masters has every right.
TEST_F(ClusterTest, IssuedUserHasOnlyWhatABindingGrants) {
  const std::string user = UniqueName("qv-smoke-user");
  auto kc = env_->UserKubeconfig(user);
  ASSERT_TRUE(kc.ok()) << kc.error().message();
  // Runs kubectl under a given kubeconfig, since env_->Kubectl always uses the admin one. The
  // flags are put in front first and the program name after that, so the order ends up as kubectl,
  // flags, args.
  auto as = [&](const std::string& kubeconfig, std::vector<std::string> args) {
    args.insert(args.begin(), {"--kubeconfig=" + kubeconfig, "--request-timeout=30s",
                               "--cache-dir=" + env_->state_dir + "/kubectl-cache"});
    args.insert(args.begin(), "kubectl");
    return RunCommand(args);
  };
  auto denied = as(*kc, {"get", "namespaces"});
  ASSERT_TRUE(denied.ok());
  EXPECT_FALSE(denied->ok());
  // Checking the text tells a refusal by RBAC from a connection or certificate failure, and shows
  // that the server read the user name from the certificate.
  EXPECT_NE(denied->err.find("namespaces is forbidden: User \"" + user + "\" cannot list resource \"namespaces\""),
            std::string::npos)
      << denied->Describe();

  // A ClusterRoleBinding lives outside any namespace, so TearDown does not remove it and the test
  // deletes it itself below.
  const std::string binding = user + "-view";
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings";
  auto made = env_->Api("POST", rbac,
                        json{{"metadata", {{"name", binding}}},
                             {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "view"}}},
                             {"subjects", {{{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "User"}, {"name", user}}}}}
                            .dump());
  ASSERT_TRUE(made.ok() && made->status == 201) << (made.ok() ? made->body : made.error().message());
  // The authorizer learns of a new binding with a short delay, so the first attempts may still be
  // refused.
  EXPECT_TRUE(Eventually([&] { return as(*kc, {"get", "namespaces"})->ok(); }, 30s, 200ms));
  auto write = as(*kc, {"create", "namespace", UniqueName("qv-smoke-view")});
  ASSERT_TRUE(write.ok());
  EXPECT_FALSE(write->ok()) << "the view role let the user create a namespace";
  EXPECT_EQ(env_->Api("DELETE", rbac + "/" + binding)->status, 200);

  // The group is written into the certificate, so this user needs no binding.
  auto master = env_->UserKubeconfig(UniqueName("qv-smoke-master"), {"system:masters"});
  ASSERT_TRUE(master.ok()) << master.error().message();
  const std::string ns = UniqueName("qv-smoke-master");
  auto created = as(*master, {"create", "namespace", ns});
  ASSERT_TRUE(created.ok());
  // Recorded before the check below, and only if the namespace exists.
  if (created->ok()) namespaces_.push_back(ns);
  EXPECT_TRUE(created->ok()) << created->Describe();
}

}  // namespace
}  // namespace qv::testinfra
