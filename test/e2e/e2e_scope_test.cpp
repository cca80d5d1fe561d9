// The namespace and service-account scope end to end: the built daemon under its own role
// (deploy/rbac.yaml, and deploy/rbac-service-accounts.yaml where the scope lists accounts) on the
// shared control plane with RBAC on. Out-of-scope namespaces are left alone by Create, Update and
// the watcher, enter the scope at run time, and lose everything on Delete; accounts in scope keep
// the reference; the namespace gauges follow on the metrics endpoint. Runs alone: the integration
// spans every namespace, and the Lease is the shipped kube-system/qv-registry-adm.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"
#include "test/cluster/mount_point.h"
#include "test/e2e/metrics_scrape.h"
#include "test/e2e/role_fixture.h"
#include "test/e2e/rpc_client.h"
#include "test/promtext.h"

#ifndef QV_RBAC_YAML
// The fallback path is relative, so it resolves against the working directory of the test process;
// a build that defines the macro overrides it.
#define QV_RBAC_YAML "deploy/rbac.yaml"
#endif
#ifndef QV_RBAC_SA_YAML
#define QV_RBAC_SA_YAML "deploy/rbac-service-accounts.yaml"
#endif

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kExclude[] = "qv-registry-adm.vantoric.io/exclude";
constexpr char kOptIn[] = "qv-registry-adm.vantoric.io/pull-secret";

::testing::Environment* const mountPoint =
    ::testing::AddGlobalTestEnvironment(new EtcKubernetesEnvironment);

class ScopeE2ETest : public RoleE2ETest {
 protected:
  // Ends with the new daemon leading, because the watcher and gauge checks depend on the leader.
  // The checks are EXPECT, not ASSERT, since gtest's ASSERT macros need a function returning void.
  // Each call ends the daemon before it, so a reference from an earlier call must not be used
  // again.
  Daemon& StartDaemon(const std::string& integrationYAML) {
    DaemonConfig c = BaseConfig();
    c.integrationYAML = integrationYAML;
    auto port = FreeLoopbackPort();
    EXPECT_TRUE(port.ok());
    metricsAddr_ = "127.0.0.1:" + std::to_string(*port);
    c.metricsAddress = metricsAddr_;
    // The old daemon goes first and its Lease second: a daemon still running could renew or retake
    // the Lease, and the new one would then have to wait for it to expire before it leads.
    daemon_.reset();
    DeleteLease();
    Daemon& d = Launch(c);
    EXPECT_TRUE(d.WaitFor("start leading...", 60s)) << d.Output();
    return d;
  }

  // A merge patch of a namespace's metadata (null removes a key).
  void PatchNamespace(const std::string& ns, const json& metadata) {
    auto r = env_->Kubectl({"patch", "namespace", ns, "--type=merge", "-p", json{{"metadata", metadata}}.dump()});
    ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->Describe() : r.error().message());
  }
  // Plants a copy that differs from the daemon's own by its data. The POST must answer 201, so the
  // namespace may not hold a secret of that name yet.
  void PutSecret(const std::string& ns, const std::string& tokenID) {
    json s = {{"metadata", {{"name", kSecret}}}, {"type", "Opaque"}, {"data", {{"token_id", Base64(tokenID)}}}};
    auto r = env_->Api("POST", "/api/v1/namespaces/" + ns + "/secrets", s.dump());
    ASSERT_TRUE(r.ok() && r->status == 201) << (r.ok() ? r->body : r.error().message());
  }
  // False also covers a failed request, a missing account and an absent list, which suits polling
  // with Eventually. A negative check therefore says only that no reference was seen.
  bool Listed(const std::string& ns, const std::string& account) {
    auto r = env_->Api("GET", "/api/v1/namespaces/" + ns + "/serviceaccounts/" + account);
    if (!r.ok() || r->status != 200 || !r->json.contains("imagePullSecrets")) return false;
    for (const auto& e : r->json["imagePullSecrets"]) {
      if (e.value("name", "") == kSecret) return true;
    }
    return false;
  }
  // Annotations are left out of the metadata when empty. A 201 is required, so an account of that
  // name must be gone before it is made again.
  void PutAccount(const std::string& ns, const std::string& account, const json& annotations = json::object()) {
    json meta = {{"name", account}};
    if (!annotations.empty()) meta["annotations"] = annotations;
    auto r = env_->Api("POST", "/api/v1/namespaces/" + ns + "/serviceaccounts", json{{"metadata", meta}}.dump());
    ASSERT_TRUE(r.ok() && r->status == 201) << (r.ok() ? r->body : r.error().message());
  }
  void DeleteAccount(const std::string& ns, const std::string& account) {
    auto r = env_->Api("DELETE", "/api/v1/namespaces/" + ns + "/serviceaccounts/" + account);
    ASSERT_TRUE(r.ok() && r->status == 200);
  }
  bool Untouched(const std::string& ns) { return Secret(ns).is_null() && !Listed(ns, "default"); }
  // Scrapes afresh on each call. A scrape error is recorded as a test failure at once, even inside
  // Eventually, where a later successful poll does not take it back.
  double Gauge(const std::string& state) {
    PromText t = ScrapeMetrics(metricsAddr_);
    EXPECT_TRUE(t.error.empty()) << t.error;
    return t.valueOr0("qv_registry_adm_namespaces", {{"state", state}});
  }

  // Set by StartDaemon to a fresh loopback port for each daemon; Gauge has nothing to scrape
  // before that.
  std::string metricsAddr_;
};

TEST_F(ScopeE2ETest, NamespacesOutOfScopeAreLeftAloneEnterAtRunTimeAndLoseEverythingOnDelete) {
  struct Case {
    const char* how;
    std::string ns;
    // How it enters the scope at run time; null: it cannot (its name is excluded).
    json enter;
  };
  // The order of the rows matters: the test puts cases[0] into the exclude list by its full name
  // and annotates cases[2]. In the patches a null value removes the key, while a null in place of
  // the whole patch marks a row that stays out.
  Case cases[] = {
      {"excluded by name", MakeNamespace("qv-scope-named"), nullptr},
      {"excluded by pattern", MakeNamespace("qv-scope-ci"), nullptr},
      {"annotated at run time", MakeNamespace("qv-scope-opt"), {{"annotations", {{kExclude, nullptr}}}}},
      {"not matching the selector", MakeNamespace("qv-scope-sel", {{"qv-scope-legacy", "yes"}}),
       {{"labels", {{"qv-scope-legacy", nullptr}}}}},
  };
  const std::string in = MakeNamespace("qv-scope-in");
  Settle();
  ApplyRole(QV_RBAC_YAML);
  // RBAC changes reach the API server's authorizer with a delay; without this wait the daemon's
  // first writes could be refused.
  WaitCan({"update", "serviceaccounts/default", "-n", "default"});

  // The selector "!qv-scope-legacy" matches namespaces that lack the label key, whatever its value
  // would be. The fourth row carries "yes" and is out; removing the label brings it in. The
  // pattern covers the second row and, later, lateOut.
  const std::string scopeYAML = "  namespaces:\n    exclude: [\"" + cases[0].ns + "\", \"qv-scope-ci-*\"]\n" +
                                "    selector: \"!qv-scope-legacy\"\n";
  Daemon& d = StartDaemon(scopeYAML);
  ASSERT_TRUE(d.WaitFor("namespace and service account scope", 5s)) << d.Output();
  // The annotation goes on while the daemon runs: no restart.
  PatchNamespace(cases[2].ns, {{"annotations", {{kExclude, "true"}}}});

  Rpc rpc(d.target(), 120s);
  Outcome r = rpc.Create("t-create", "tid-1", "s3cr3t");
  ASSERT_TRUE(r.ok()) << r.message << "\n" << d.Output();
  EXPECT_FALSE(Secret(in).is_null());
  EXPECT_TRUE(Listed(in, "default"));
  for (const auto& c : cases) EXPECT_TRUE(Untouched(c.ns)) << c.how << ": Create";
  r = rpc.Update("t-update", "tid-2", "fresh");
  ASSERT_TRUE(r.ok()) << r.message << "\n" << d.Output();
  for (const auto& c : cases) EXPECT_TRUE(Secret(c.ns).is_null()) << c.how << ": Update";

  // The watcher repairs in scope, and leaves out of scope alone: a copy with other data there
  // stays as it is, and a new namespace out of scope gets nothing.
  ASSERT_TRUE(d.WaitFor("start watching for new namespaces", 30s)) << d.Output();
  // Planted only now because the Create and Update checks above need these namespaces to hold no
  // secret, and the watcher must already be running to be tempted by them.
  for (const auto& c : cases) PutSecret(c.ns, "theirs");
  const std::string lateOut = MakeNamespace("qv-scope-ci");
  const std::string lateIn = MakeNamespace("qv-scope-in");
  ASSERT_EQ(env_->Api("DELETE", "/api/v1/namespaces/" + in + "/secrets/" + kSecret)->status, 200);
  // That nothing happens cannot be waited for. The repairs in scope, and then the "wanting" gauge
  // at 0, come first to give the watcher time to act before the namespaces out of scope are
  // examined.
  EXPECT_TRUE(Eventually([&] { return !Secret(in).is_null() && !Secret(lateIn).is_null() && Listed(lateIn, "default"); },
                         60s))
      << d.Output();
  EXPECT_TRUE(Eventually([&] { return Gauge("wanting") == 0; }, 30s));
  const double provisioned = Gauge("provisioned"), outOfScope = Gauge("out_of_scope");
  // Four rows and lateOut make 5. The control plane is shared, so more are allowed, and the later
  // checks compare with this reading instead of a fixed number.
  EXPECT_GE(outOfScope, 5);
  EXPECT_EQ(Gauge("in_scope"), provisioned);
  for (const auto& c : cases) {
    EXPECT_EQ(Secret(c.ns)["data"].value("token_id", ""), Base64("theirs")) << c.how << ": watcher";
    EXPECT_FALSE(Listed(c.ns, "default")) << c.how << ": watcher";
  }
  EXPECT_TRUE(Untouched(lateOut));

  // Entering the scope provisions at once; the gauges follow.
  size_t entered = 0;
  for (const auto& c : cases) {
    if (c.enter.is_null()) continue;
    PatchNamespace(c.ns, c.enter);
    entered++;
    // Equality with the copy in "default" shows that the planted "theirs" was replaced by the data
    // of the last Update, not merely that some secret exists.
    EXPECT_TRUE(Eventually(
        [&] { return Listed(c.ns, "default") && Secret(c.ns)["data"] == Secret("default")["data"]; }, 60s))
        << c.how << ": entering\n"
        << d.Output();
  }
  // Two rows can enter, so a reading of 5 out of scope must fall to 3 while "provisioned" rises by
  // 2.
  EXPECT_TRUE(Eventually([&] { return Gauge("out_of_scope") == outOfScope - double(entered); }, 30s));
  EXPECT_TRUE(Eventually([&] { return Gauge("provisioned") == provisioned + double(entered); }, 30s));

  // Delete: no copy anywhere, no reference in any namespace.
  r = rpc.Delete("t-delete");
  ASSERT_TRUE(r.ok()) << r.message << "\n" << d.Output();
  auto all = env_->Api("GET", "/api/v1/namespaces");
  ASSERT_TRUE(all.ok() && all->status == 200);
  for (const auto& i : all->json["items"]) {
    const std::string ns = i["metadata"]["name"];
    // The two rows excluded by name still hold the planted "theirs" here, so this also proves that
    // Delete does not stop at the scope's edge.
    EXPECT_TRUE(Secret(ns).is_null()) << ns << ": Delete";
    EXPECT_FALSE(Listed(ns, "default")) << ns << ": Delete";
  }
  NoneForbidden();
}

TEST_F(ScopeE2ETest, ServiceAccountsInScopeKeepTheReference) {
  // In the last row "default" is kept although it has no annotation; only "deployer" owes its
  // place to kOptIn.
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> kept, skipped;
  } cases[] = {
      {"named", "  service_accounts: [default, builder]\n", {"default", "builder"}, {"deployer", "other"}},
      {"all", "  service_accounts: \"*\"\n", {"default", "builder", "deployer", "other"}, {}},
      {"annotation", "  service_accounts_by_annotation: true\n", {"default", "deployer"}, {"builder", "other"}},
  };
  Settle();
  ApplyRole(QV_RBAC_YAML);
  ApplyRole(QV_RBAC_SA_YAML);
  WaitCan({"list", "serviceaccounts"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = MakeNamespace("qv-scope-sa");
    // A controller creates the default account some time after the namespace, and Create is
    // expected to put the reference on it.
    ASSERT_TRUE(Eventually(
        [&] {
          auto sa = env_->Api("GET", "/api/v1/namespaces/" + ns + "/serviceaccounts/default");
          return sa.ok() && sa->status == 200;
        },
        60s));
    // All three exist before the daemon starts, so the Create call itself has to handle them, not
    // the watcher.
    PutAccount(ns, "builder");
    PutAccount(ns, "deployer", {{kOptIn, "true"}});
    PutAccount(ns, "other");
    Daemon& d = StartDaemon(c.yaml);
    Rpc rpc(d.target(), 120s);
    Outcome r = rpc.Create("t-create", "tid-1", "s3cr3t");
    ASSERT_TRUE(r.ok()) << r.message << "\n" << d.Output();
    for (const auto& a : c.kept) EXPECT_TRUE(Listed(ns, a)) << a << ": Create";
    for (const auto& a : c.skipped) EXPECT_FALSE(Listed(ns, a)) << a << ": Create";
    ASSERT_TRUE(d.WaitFor("start watching for new namespaces", 30s)) << d.Output();

    // A removed reference, a deleted and re-made account, and a new account in scope.
    const std::string account = c.kept.back();
    // The account is the last kept one: builder, other and deployer in turn, so never "default".
    // Writing only "mine" drops the daemon's reference.
    SetPullSecrets(ns, account, {"mine"});
    EXPECT_TRUE(Eventually([&] { return Listed(ns, account); }, 60s)) << account << ": reference removed\n" << d.Output();
    DeleteAccount(ns, account);
    // The annotation went with the old object. In the row where "deployer" is picked, the
    // annotation is what puts it in scope, so it must be set again.
    PutAccount(ns, account, account == "deployer" ? json{{kOptIn, "true"}} : json::object());
    EXPECT_TRUE(Eventually([&] { return Listed(ns, account); }, 60s)) << account << ": re-made\n" << d.Output();
    const std::string late = "late";
    // The "named" row lists only default and builder, so "late" stays out there; the other two
    // rows take it in, by "*" or by its annotation.
    const bool lateKept = std::string(c.name) != "named";
    PutAccount(ns, late, lateKept ? json{{kOptIn, "true"}} : json::object());
    if (lateKept) EXPECT_TRUE(Eventually([&] { return Listed(ns, late); }, 60s)) << "new account\n" << d.Output();
    // Once nothing is wanting, the watcher has caught up, and the negative checks that follow
    // carry weight.
    EXPECT_TRUE(Eventually([&] { return Gauge("wanting") == 0; }, 30s));
    for (const auto& a : c.skipped) EXPECT_FALSE(Listed(ns, a)) << a << ": watcher";
    if (!lateKept) EXPECT_FALSE(Listed(ns, late));

    r = rpc.Delete("t-delete");
    ASSERT_TRUE(r.ok()) << r.message << "\n" << d.Output();
    for (const auto& a : c.kept) EXPECT_FALSE(Listed(ns, a)) << a << ": Delete";
    if (lateKept) EXPECT_FALSE(Listed(ns, late)) << "late: Delete";
    EXPECT_TRUE(Secret(ns).is_null());
    // Checked inside the loop because the next row's StartDaemon replaces this daemon.
    NoneForbidden();
  }
}

}  // namespace
}  // namespace qv::testinfra
