// RegistryAdm over an in-memory cluster and resource locker: what each operation writes, what
// it records, and where it stops on a failure.
#include "internal/pkg/registryadm/registryadm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/kubernetes/authsecret.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"
#include "test/fakes/fake_k8s_client.h"
#include "test/fakes/fake_resource_locker.h"

namespace qv::registryadm {
namespace {

using testfakes::FakeK8sClient;
using testfakes::FakeResourceLocker;

// Fixture that puts a RegistryAdm over two fakes which the tests keep handles to. A test can
// therefore rebuild adm_ with other options and still see the stored secrets and records, or set a
// `fail` hook on either fake. Two sinks separate what is logged through the call's logger from
// what is logged through the process logger.
class RegistryAdmTest : public ::testing::Test {
 protected:
  // The namespaces are handled in the order default, kube-system, team-a, and the failure tests
  // depend on it: a failure in kube-system leaves team-a unreached. Every namespace needs its
  // `default` account, since a missing one ends Create with "failed to get SA".
  void SetUp() override {
    for (const char* ns : {"default", "kube-system", "team-a"}) {
      k8s_->AddNamespace(ns);
      k8s::ServiceAccount sa;
      sa.metadata.name = "default";
      k8s_->PutServiceAccount(ns, sa);
    }
    // The braces set only the first option, RegistryHost. Lock timeout, write limits and scope
    // keep their defaults.
    adm_ = NewRegistryAdm(testlog::NewLogger({procSink_}, true), k8s_, resourceLocker_, {"registry.example.org"});
  }

  // Returns the error unasserted, so the same helper serves tests that expect success and tests
  // that expect failure. A second call with the same arguments is a true repeat, because the
  // defaults are fixed.
  errors::Error Create(const std::string& tokenValue = "tok", const std::string& tokenID = "id1",
                       std::vector<std::string> regs = {"r1", "r2"}, ctx::Context c = ctx::Context::Background()) {
    qvclusteradm::CreateRegistriesIntegrationTask t;
    t.set_task_id("t1");
    t.set_token_value(tokenValue);
    t.set_token_id(tokenID);
    for (auto& r : regs) t.add_registry_ids(r);
    return adm_->CreateRegistriesIntegration(c, callLog_, t);
  }
  // No task id is set on this task. The id in the log lines comes from callLog_, which already
  // carries "t1".
  errors::Error Update(const std::string& tokenValue, const std::string& tokenID, std::vector<std::string> regs) {
    qvclusteradm::UpdateRegistriesIntegrationTask t;
    t.set_token_value(tokenValue);
    t.set_token_id(tokenID);
    for (auto& r : regs) t.add_registry_ids(r);
    return adm_->UpdateRegistriesIntegration(ctx::Context::Background(), callLog_, t);
  }
  errors::Error Delete() { return adm_->DeleteRegistriesIntegration(ctx::Context::Background(), callLog_); }

  // Message texts in the order they were logged, from the call's sink alone. Lines written to
  // procSink_ do not show up here.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }

  std::shared_ptr<FakeK8sClient> k8s_ = std::make_shared<FakeK8sClient>();
  std::shared_ptr<FakeResourceLocker> resourceLocker_ = std::make_shared<FakeResourceLocker>();
  std::shared_ptr<testlog::MemorySink> sink_ = std::make_shared<testlog::MemorySink>();
  // Receives what is logged through the logger given to the constructor. It has to stay empty
  // during an operation whose records belong to the call.
  std::shared_ptr<testlog::MemorySink> procSink_ = std::make_shared<testlog::MemorySink>();
  // Built from sink_, so it must stay declared after it: members are initialised in declaration
  // order, and the other way round the logger would get an unset pointer.
  log::Logger callLog_ = testlog::NewLogger({sink_}, true).WithTaskID("t1");
  std::shared_ptr<RegistryAdm> adm_;
};

TEST(AuthSecretTest, PreparedSecretHasExactDataAndType) {
  const std::string host = "registry.example.org";
  k8s::Secret s = prepareAuthSecret(host, "s3cr3t", "tid", {"a", "b", "c"});
  EXPECT_EQ(s.metadata.name, "dorvo-auth");
  // The secret is built without a namespace because the same content is written to many of them.
  EXPECT_EQ(s.metadata.namespace_, "");
  EXPECT_TRUE(s.metadata.labels.empty());
  EXPECT_TRUE(s.metadata.annotations.empty());
  EXPECT_EQ(s.type, "kubernetes.io/dockerconfigjson");
  // Checked before the lookups below, because operator[] on a map inserts an empty entry for a
  // missing key and would hide its absence.
  ASSERT_EQ(s.data.size(), 3u);
  // base64("token:s3cr3t") = dG9rZW46czNjcjN0
  EXPECT_EQ(s.data[".dockerconfigjson"], R"({"auths":{"registry.example.org":{"auth":"dG9rZW46czNjcjN0"}}})");
  EXPECT_EQ(s.data["token_id"], "tid");
  EXPECT_EQ(s.data["registry_ids"], "a,b,c");

  // Empty input still gives all three keys. With no token the encoded pair is just "token:", and
  // an empty registry list becomes an empty string, not a missing entry.
  k8s::Secret empty = prepareAuthSecret(host, "", "", {});
  EXPECT_EQ(empty.data["token_id"], "");
  EXPECT_EQ(empty.data["registry_ids"], "");
  EXPECT_EQ(empty.data[".dockerconfigjson"], R"({"auths":{"registry.example.org":{"auth":"dG9rZW46"}}})");
  EXPECT_EQ(prepareAuthSecret(host, "x", "y", {"one"}).data["registry_ids"], "one");
  // Equal arguments must give equal data. A repeated Create is expected to update nothing, which
  // needs the newly built data to match the stored copy.
  EXPECT_EQ(prepareAuthSecret(host, "x", "y", {"one"}).data, prepareAuthSecret(host, "x", "y", {"one"}).data);
}

TEST(AuthSecretTest, ReferenceAndMark) {
  k8s::ServiceAccount sa;
  sa.imagePullSecrets = {{"a"}, {"dorvo-auth"}, {"b"}, {"dorvo-auth"}};
  EXPECT_TRUE(kubernetes::HasAuthSecretReference(sa));
  // Takes out the first match only. From a, dorvo-auth, b, dorvo-auth the second dorvo-auth
  // remains, and the order of the others is kept.
  ASSERT_TRUE(kubernetes::RemoveAuthSecretReference(sa));
  EXPECT_EQ(sa.imagePullSecrets, (std::vector<k8s::LocalObjectReference>{{"a"}, {"b"}, {"dorvo-auth"}}));
  k8s::Secret s;
  // Having the annotation is not enough: only the exact value "true" marks a secret, so a
  // different case or an empty value does not.
  for (const char* v : {"false", "True", ""}) {
    s.metadata.annotations[kubernetes::DeleteMarkAnnotation] = v;
    EXPECT_FALSE(kubernetes::HasDeleteMark(s)) << v;
  }
  s.metadata.annotations[kubernetes::DeleteMarkAnnotation] = "true";
  EXPECT_TRUE(kubernetes::HasDeleteMark(s));
}

TEST_F(RegistryAdmTest, CreateWritesEveryNamespaceRecordsVersionsAndEnables) {
  k8s::ServiceAccount withPulls;
  withPulls.metadata.name = "default";
  withPulls.imagePullSecrets = {{"other"}};
  // Replaces the plain account from SetUp with one that already has a pull secret, to show that
  // the reference is appended and the existing entry survives.
  k8s_->PutServiceAccount("team-a", withPulls);

  ASSERT_TRUE(Create().ok());
  for (const char* ns : {"default", "kube-system", "team-a"}) {
    auto s = k8s_->Secret(ns, "dorvo-auth");
    ASSERT_TRUE(s) << ns;
    EXPECT_EQ(s->data, prepareAuthSecret("registry.example.org", "tok", "id1", {"r1", "r2"}).data);
    // The record is keyed by the object's uid and holds the version that the write produced.
    // Comparing with the stored object's current version shows that the last write is the recorded
    // one.
    EXPECT_EQ(resourceLocker_->Value(s->metadata.uid), s->metadata.resourceVersion) << ns;
    auto sa = k8s_->ServiceAccount(ns, "default");
    EXPECT_EQ(sa->imagePullSecrets.back().name, "dorvo-auth");
    EXPECT_EQ(resourceLocker_->Value(sa->metadata.uid), sa->metadata.resourceVersion);
  }
  EXPECT_EQ(k8s_->ServiceAccount("team-a", "default")->imagePullSecrets,
            (std::vector<k8s::LocalObjectReference>{{"other"}, {"dorvo-auth"}}));
  EXPECT_TRUE(resourceLocker_->Has(coordination::SecretsWatcherEnabledKey));
  // One lock covers the whole call, not one per namespace, and it is given back at the end.
  EXPECT_EQ(resourceLocker_->Locks(), 1);
  EXPECT_EQ(resourceLocker_->Held(), 0);
  auto msgs = Messages();
  EXPECT_EQ(msgs.front(), "creating registries integration");
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "auth secret created"), 3);

  // Again: everything is in place, nothing is written or recorded, the watcher is enabled again.
  const size_t writes = k8s_->WriteCount();
  const int sets = resourceLocker_->Sets();
  sink_->Clear();
  // The flag is removed first, so finding it after the second Create proves that this call set it
  // and that it is not left over from the first.
  ASSERT_TRUE(resourceLocker_->DeleteKey(ctx::Context::Background(), coordination::SecretsWatcherEnabledKey).ok());
  ASSERT_TRUE(Create().ok());
  EXPECT_EQ(k8s_->WriteCount(), writes + 3);  // three refused creates, no update
  // Refused creates change no version, so no new version is recorded.
  EXPECT_EQ(resourceLocker_->Sets(), sets);
  msgs = Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "auth secret already exists"), 3);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "auth secret already added to SA"), 3);
  EXPECT_TRUE(resourceLocker_->Has(coordination::SecretsWatcherEnabledKey));
}

struct FailCase {
  const char* name;
  std::string op;      // fake client operation or locker operation ("locker:...")
  std::string ns;      // namespace where it fails ("" any)
  std::string prefix;  // returned error text begins with this
  // Namespaces run in order, and within one the secret is written before the account. A failing
  // account update in team-a therefore leaves its secret behind (true), while a failure in
  // kube-system means team-a has none (false).
  bool secretInTeamA;  // whether the last namespace was reached
};

// Found by the test framework through argument lookup, so a failing case is reported by its name
// instead of a dump of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RegistryAdmCreateFailureTest : public RegistryAdmTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RegistryAdmCreateFailureTest, StopsAtTheFailingNamespace) {
  const FailCase& fc = GetParam();
  // The prefix selects which fake fails. It is seven characters long, so "locker:CreateKey"
  // becomes the operation "CreateKey".
  if (fc.op.rfind("locker:", 0) == 0) {
    std::string op = fc.op.substr(7);
    // `op` is captured by value because it goes out of scope with this block, before Create calls
    // the hook.
    resourceLocker_->fail = [op](const std::string& o) { return o == op ? errors::New("etcd down") : errors::Error(); };
  } else {
    k8s_->fail = [fc](const std::string& op, const std::string& ns) {
      return op == fc.op && (fc.ns.empty() || ns == fc.ns) ? errors::New("boom") : errors::Error();
    };
  }
  errors::Error err = Create();
  ASSERT_TRUE(err);
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test.
  EXPECT_EQ(err.message().rfind(fc.prefix, 0), 0u) << err.message();
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth").has_value(), fc.secretInTeamA);
  // Enabling the watcher is the last step of Create, so no failure in the table may leave the flag
  // set.
  EXPECT_FALSE(resourceLocker_->Has(coordination::SecretsWatcherEnabledKey));
  EXPECT_EQ(resourceLocker_->Held(), 0);  // the mutex is released on every way out
}

// The "record" case fails at the first recorded version, already in the first namespace, so team-a
// gets nothing. The "enable" case fails after the namespaces are done, so team-a has its secret
// although the call returns an error.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryAdmCreateFailureTest,
    ::testing::Values(
        FailCase{"list", "ListNamespaces", "", "failed to get namespaces: boom", false},
        FailCase{"create", "CreateSecret", "kube-system", "failed to create secret: boom", false},
        FailCase{"get_sa", "GetServiceAccount", "kube-system", "failed to get SA: boom", false},
        FailCase{"update_sa", "UpdateServiceAccount", "team-a", "failed to update SA: boom", true},
        FailCase{"record", "locker:SetResourceVersion", "",
                 "failed to set secret resource version to skip: failed to set resource version: etcd down", false},
        FailCase{"enable", "locker:CreateKey", "", "failed to enable secret watcher: etcd down", true}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_F(RegistryAdmTest, CreateWithCancelledContextWritesNothing) {
  auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  // Cancelled before the call starts, so the error has to come from the locking step and not from
  // a later read or write.
  cancel();
  errors::Error err = Create("tok", "id1", {"r"}, c);
  // It does not even wait for the mutex.
  EXPECT_EQ(err.message(), "failed to lock distributed mutex: context canceled");
  EXPECT_EQ(resourceLocker_->Locks(), 0);
  EXPECT_EQ(k8s_->WriteCount(), 0u);
}

struct UpdateCase {
  const char* name;
  std::string tokenID, tokenValue;
  std::vector<std::string> regs;
  std::map<std::string, std::string> expected;  // data after the update; empty: errNoTokenValue
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class RegistryAdmUpdateTest : public RegistryAdmTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(RegistryAdmUpdateTest, RewritesByTheTokenRules) {
  ASSERT_TRUE(Create("old-token", "id1", {"r1"}).ok());
  // An extra entry a user added: kept unless the credentials are rebuilt.
  auto s = *k8s_->Secret("team-a", "dorvo-auth");
  // The entry goes into team-a only. The copy in default stays as Create wrote it and can be
  // compared with the expected data exactly.
  s.data["extra"] = "x";
  k8s_->PutSecret("team-a", s);
  // Taken before the update, so that the refused case can show the data is unchanged.
  const auto before = k8s_->Secret("default", "dorvo-auth")->data;

  // A new host makes the outcome visible: credentials that still name registry.example.org were
  // kept, and credentials that name new.example.org were rebuilt.
  const UpdateCase& uc = GetParam();
  // The host changed (a restart with a new configuration) before the update.
  adm_ = NewRegistryAdm(testlog::NewLogger({procSink_}, true), k8s_, resourceLocker_, {"new.example.org"});
  sink_->Clear();
  errors::Error err = Update(uc.tokenValue, uc.tokenID, uc.regs);
  if (uc.expected.empty()) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.SameAs(errNoTokenValue()));
    EXPECT_EQ(err.message(), "token ID is changed, but token value is empty");
    // The refusal comes before the copy is changed, and it is not logged as a failed update
    // either.
    EXPECT_EQ(k8s_->Secret("default", "dorvo-auth")->data, before);
    auto msgs = Messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "failed to update secret"), 0);
    return;
  }
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(k8s_->Secret("default", "dorvo-auth")->data, uc.expected);
  auto teamA = *k8s_->Secret("team-a", "dorvo-auth");
  // Finding the new host in the expected credentials means they were rebuilt, so the extra entry
  // must be gone (0). Otherwise only single entries were rewritten and it must still be there (1).
  EXPECT_EQ(teamA.data.count("extra"), uc.expected.count(".dockerconfigjson") &&
                                               uc.expected.at(".dockerconfigjson").find("new.example.org") != std::string::npos
                                           ? 0u
                                           : 1u);
  EXPECT_EQ(resourceLocker_->Value(teamA.metadata.uid), teamA.metadata.resourceVersion);
  // Every record of the operation carries the call's task id.
  EXPECT_TRUE(procSink_->Lines().empty());
  const auto recorded = sink_->WithMessage("set resource version to skip");
  // One record per namespace, for the secret. Update changes no accounts here, so a higher count
  // would mean an unexpected write.
  EXPECT_EQ(recorded.size(), 3u);
  for (const auto& line : recorded) EXPECT_NE(line.find("\"task_id\":\"t1\""), std::string::npos) << line;
}

// What Create stores for "old-token" on the first host; the cases that keep the credentials expect
// exactly this text.
const std::string kOldCreds = R"({"auths":{"registry.example.org":{"auth":"dG9rZW46b2xkLXRva2Vu"}}})";
// What a rebuild with the value "new" gives on the second host.
const std::string kNewCreds = R"({"auths":{"new.example.org":{"auth":"dG9rZW46bmV3"}}})";

// An empty token id leaves the token alone even when a value is sent, and only the registries
// change. The stored id without a value does the same. Any case with an id and a value rebuilds
// the whole data, so an empty list clears registry_ids. A different id without a value is refused,
// as the stored token would not belong to it.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryAdmUpdateTest,
    ::testing::Values(
        UpdateCase{"empty_id_rewrites_only_registries", "", "new", {"r9"},
                   {{".dockerconfigjson", kOldCreds}, {"token_id", "id1"}, {"registry_ids", "r9"}}},
        UpdateCase{"same_id_no_value", "id1", "", {"r9", "r8"},
                   {{".dockerconfigjson", kOldCreds}, {"token_id", "id1"}, {"registry_ids", "r9,r8"}}},
        UpdateCase{"same_id_with_value_rebuilds", "id1", "new", {},
                   {{".dockerconfigjson", kNewCreds}, {"token_id", "id1"}, {"registry_ids", ""}}},
        UpdateCase{"new_id_no_value_fails", "id2", "", {"r9"}, {}},
        UpdateCase{"new_id_with_value_rebuilds", "id2", "new", {"r9"},
                   {{".dockerconfigjson", kNewCreds}, {"token_id", "id2"}, {"registry_ids", "r9"}}}),
    [](const ::testing::TestParamInfo<UpdateCase>& i) { return std::string(i.param.name); });

TEST_F(RegistryAdmTest, UpdateWithoutSecretStops) {
  ASSERT_TRUE(Create().ok());
  // Removed straight through the client, so the gap lies in the second namespace, with one handled
  // before it and one after it.
  ASSERT_TRUE(k8s_->DeleteSecret(ctx::Context::Background(), "kube-system", "dorvo-auth").ok());
  errors::Error err = Update("v", "id1", {"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to get secret: secrets \"dorvo-auth\" not found");
  // The added prefix must not hide the cause: the wrapped error can still be classified as not
  // found.
  EXPECT_TRUE(k8s::IsNotFound(err));
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->data["registry_ids"], "r1,r2");  // not reached
}

TEST_F(RegistryAdmTest, DeleteMarksDeletesRemovesFirstReferenceAndDisables) {
  ASSERT_TRUE(Create().ok());
  auto sa = *k8s_->ServiceAccount("team-a", "default");
  // Two references in one account, to show that a single Delete removes one and leaves the later
  // one in place.
  sa.imagePullSecrets = {{"x"}, {"dorvo-auth"}, {"y"}, {"dorvo-auth"}};
  k8s_->PutServiceAccount("team-a", sa);
  auto sec = *k8s_->Secret("kube-system", "dorvo-auth");
  sec.metadata.annotations["keep"] = "me";
  k8s_->PutSecret("kube-system", sec);

  ASSERT_TRUE(Delete().ok());
  for (const char* ns : {"default", "kube-system", "team-a"}) EXPECT_FALSE(k8s_->Secret(ns, "dorvo-auth")) << ns;
  EXPECT_EQ(k8s_->ServiceAccount("team-a", "default")->imagePullSecrets,
            (std::vector<k8s::LocalObjectReference>{{"x"}, {"y"}, {"dorvo-auth"}}));
  EXPECT_TRUE(k8s_->ServiceAccount("default", "default")->imagePullSecrets.empty());
  EXPECT_FALSE(resourceLocker_->Has(coordination::SecretsWatcherEnabledKey));
  // Each secret was marked (keeping other annotations) right before its deletion.
  auto calls = k8s_->Calls();
  // The call log also holds the calls of Create, but that used CreateSecret here. The first
  // UpdateSecret for kube-system is therefore the mark, and the next entry shows that no other
  // call came between it and the deletion.
  auto mark = std::find(calls.begin(), calls.end(), "UpdateSecret kube-system/dorvo-auth");
  ASSERT_NE(mark, calls.end());
  EXPECT_EQ(*(mark + 1), "DeleteSecret kube-system/dorvo-auth");
  EXPECT_EQ(resourceLocker_->Held(), 0);

  // Again on a cluster without the integration: nothing to do, still succeeds.
  sink_->Clear();
  ASSERT_TRUE(Delete().ok());
  auto msgs = Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "auth secret not found"), 3);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "updating SA without auth secret"), 1);  // team-a's second ref
}

// Three failures with two outcomes. A copy that cannot be read or deleted is counted and the loop
// goes on, with one summary error at the end. A copy that cannot be marked ends the call at once.
TEST_F(RegistryAdmTest, DeleteFailures) {
  ASSERT_TRUE(Create().ok());
  // The deletion itself fails: logged, the reference is still removed, later namespaces handled,
  // and the call does not answer success over the copy left behind.
  k8s_->fail = [](const std::string& op, const std::string& ns) {
    return op == "DeleteSecret" && ns == "kube-system" ? errors::New("boom") : errors::Error();
  };
  errors::Error err = Delete();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to delete secret: 1 copies remain, first: boom");
  auto marked = k8s_->Secret("kube-system", "dorvo-auth");
  ASSERT_TRUE(marked);
  // The mark is written before the deletion is tried, so it stays on the copy when the deletion
  // fails.
  EXPECT_TRUE(kubernetes::HasDeleteMark(*marked));
  EXPECT_FALSE(kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("kube-system", "default")));
  EXPECT_FALSE(k8s_->Secret("team-a", "dorvo-auth"));
  // The watcher is disabled even though a copy remains.
  EXPECT_FALSE(resourceLocker_->Has(coordination::SecretsWatcherEnabledKey));
  EXPECT_EQ(sink_->WithMessage("failed to delete secret").size(), 1u);
  // A second Delete finishes the work.
  k8s_->fail = nullptr;
  EXPECT_TRUE(Delete().ok());
  EXPECT_FALSE(k8s_->Secret("kube-system", "dorvo-auth"));

  // Reading a secret fails for another reason: counted the same way; the rest is still done.
  ASSERT_TRUE(Create().ok());
  // The unreadable copy counts as remaining because its removal cannot be confirmed, and the first
  // cause is quoted in the summary.
  k8s_->fail = [](const std::string& op, const std::string& ns) {
    return op == "GetSecret" && ns == "kube-system" ? errors::New("etcdserver: request timed out") : errors::Error();
  };
  err = Delete();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to delete secret: 1 copies remain, first: etcdserver: request timed out");
  EXPECT_TRUE(k8s_->Secret("kube-system", "dorvo-auth"));
  EXPECT_FALSE(kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("kube-system", "default")));
  EXPECT_FALSE(k8s_->Secret("team-a", "dorvo-auth"));

  // Marking fails: the operation ends with that error.
  ASSERT_TRUE(Create().ok());
  // Assigning `fail` replaces the previous hook, so reads in kube-system work again and only the
  // marking fails.
  k8s_->fail = [](const std::string& op, const std::string& ns) {
    return op == "UpdateSecret" && ns == "kube-system" ? errors::New("conflict") : errors::Error();
  };
  err = Delete();
  EXPECT_EQ(err.message(), "failed to mark secret as to delete: conflict");
  EXPECT_EQ(resourceLocker_->Held(), 0);
}

TEST_F(RegistryAdmTest, DeleteRemovesTheRecordsOfTheCopiesItDeletes) {
  ASSERT_TRUE(Create().ok());
  std::vector<std::string> uids;
  // The uids are collected now because the secrets that hold them are gone after Delete.
  for (const char* ns : {"default", "kube-system", "team-a"}) uids.push_back(k8s_->Secret(ns, "dorvo-auth")->metadata.uid);
  // Without this check the absence tested after Delete would also hold if nothing had ever been
  // recorded.
  for (const auto& uid : uids) ASSERT_TRUE(resourceLocker_->Has(uid)) << uid;
  ASSERT_TRUE(Delete().ok());
  for (const auto& uid : uids) EXPECT_FALSE(resourceLocker_->Has(uid)) << uid;
}

TEST_F(RegistryAdmTest, DeleteSparesACopyChangedAfterItWasMarked) {
  ASSERT_TRUE(Create().ok());
  // Another writer changes the copy between its mark and its deletion: the conditional delete
  // leaves it, and the call says so.
  k8s_->fail = [this](const std::string& op, const std::string& ns) {
    if (op == "DeleteSecret" && ns == "team-a") {
      auto s = *k8s_->Secret("team-a", "dorvo-auth");
      s.metadata.annotations.erase(std::string(kubernetes::DeleteMarkAnnotation));
      k8s_->PutSecret("team-a", s);
    }
    return errors::Error();
  };
  auto err = Delete();
  ASSERT_TRUE(err);
  // The deletion is tied to the version that the mark produced. The other writer's change has
  // moved the copy on, so the result is a conflict.
  EXPECT_TRUE(k8s::IsConflict(err)) << err.message();
  auto kept = k8s_->Secret("team-a", "dorvo-auth");
  ASSERT_TRUE(kept);
  // The copy stays as the other writer left it, without the mark.
  EXPECT_FALSE(kubernetes::HasDeleteMark(*kept));
}

TEST_F(RegistryAdmTest, CreateBringsAnOlderDefaultCopyToItsToken) {
  ASSERT_TRUE(Create("old-token", "id-old").ok());
  // Kept from before the second Create, to show that this call leaves the kube-system copy alone.
  auto kubeSystemBefore = k8s_->Secret("kube-system", "dorvo-auth")->data;
  ASSERT_TRUE(Create("new-token", "id-new").ok());
  // The source of every repair carries the new token, and is recorded as the daemon's own write.
  auto def = *k8s_->Secret("default", "dorvo-auth");
  EXPECT_EQ(def.data["token_id"], "id-new");
  EXPECT_EQ(resourceLocker_->Value(def.metadata.uid), def.metadata.resourceVersion);
  // Logged once over both calls: the first Create made the copy new, and only the second had an
  // older one to align.
  EXPECT_EQ(sink_->WithMessage("update auth secret in default namespace").size(), 1u);
  // The other copies follow through the watcher, not through Create.
  EXPECT_EQ(k8s_->Secret("kube-system", "dorvo-auth")->data, kubeSystemBefore);
}

TEST_F(RegistryAdmTest, NoWriteWithoutTheMutex) {
  // The three operations take different arguments, so each is wrapped in a closure that the loop
  // can call in the same way.
  struct Case {
    std::string name;
    std::function<errors::Error()> op;
  };
  const std::vector<Case> cases = {
      {"create", [this] { return Create(); }},
      {"update", [this] { return Update("tok2", "id2", {"r3"}); }},
      {"delete", [this] { return Delete(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    resourceLocker_->fail = [](const std::string& op) { return op == "Lock" ? errors::New("context deadline exceeded") : errors::Error(); };
    // Clears the calls made so far, including those of the previous case, so the emptiness check
    // covers this operation alone.
    k8s_->ClearCalls();
    sink_->Clear();
    auto err = tc.op();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "failed to lock distributed mutex: context deadline exceeded");
    EXPECT_TRUE(k8s_->Calls().empty());  // not even a read
    EXPECT_EQ(sink_->WithMessage("failed to lock distributed mutex").size(), 1u);
    resourceLocker_->fail = nullptr;
  }
  EXPECT_EQ(resourceLocker_->Held(), 0);
}

TEST_F(RegistryAdmTest, AHoldThatMayBeLostStopsBeforeTheNextWrite) {
  // The session runs out after the third write of the create.
  int writes = 0;
  // Counts attempted writes. The first is the secret in default, the second its account, the third
  // the secret in kube-system.
  k8s_->fail = [&](const std::string& op, const std::string&) {
    if (op == "CreateSecret" || op == "UpdateServiceAccount") ++writes;
    return errors::Error();
  };
  // From the third write on, the hold check fails. It runs before a write, so the account update
  // in kube-system is never tried and the count stays at 3. The sentinel is wrapped to show that
  // it can still be recognised through added text.
  resourceLocker_->fail = [&](const std::string& op) {
    return op == "CheckHold" && writes >= 3 ? errors::Wrap("etcd session lost", coordination::ErrMutexHoldLost())
                                            : errors::Error();
  };
  auto err = Create();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, coordination::ErrMutexHoldLost())) << err.message();
  EXPECT_EQ(writes, 3);
  // The flag is a write under the mutex too, so it is not set once the hold is in doubt.
  EXPECT_FALSE(resourceLocker_->Has(coordination::SecretsWatcherEnabledKey));
}


// Create, Update and Delete under a scope: which namespaces are written and which accounts get
// (and lose) the reference, for each kind of account scope.
struct ScopeCase {
  const char* name;
  scope::Settings accounts;                // namespaces are set by the test
  std::vector<std::string> withReference;  // accounts of an in-scope namespace that get it
};

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class RegistryAdmScopeTest : public RegistryAdmTest, public ::testing::WithParamInterface<ScopeCase> {
 protected:
  void SetUp() override {
    // Runs first because it creates the three basic namespaces and an unscoped adm_, which the end
    // of this method replaces.
    RegistryAdmTest::SetUp();
    // Out of scope by name, by pattern, by annotation and by selector; team-a and default stay in.
    for (const char* ns : {"ci-42", "opted-out", "legacy"}) {
      k8s_->AddNamespace(ns);
      k8s::ServiceAccount sa;
      sa.metadata.name = "default";
      k8s_->PutServiceAccount(ns, sa);
    }
    k8s_->SetNamespaceMeta("opted-out", {}, {{scope::kExcludeAnnotation, "true"}});
    k8s_->SetNamespaceMeta("legacy", {{"legacy", "yes"}}, {});
    // team-a's extra accounts; other namespaces have only `default` (a named account that does not
    // exist is no error).
    for (const char* name : {"builder", "deployer", "other"}) {
      k8s::ServiceAccount sa;
      sa.metadata.name = name;
      // Only deployer opts in by annotation, which sets it apart from builder and other when the
      // annotation decides.
      if (std::string(name) == "deployer") sa.metadata.annotations[scope::kPullSecretAnnotation] = "true";
      k8s_->PutServiceAccount("team-a", sa);
      k8s_->PutServiceAccount("legacy", sa);
    }
    scope::Settings settings = GetParam().accounts;
    // The three ways out are combined in one scope: a plain name and a pattern here, the namespace
    // annotation above, and the selector below, which requires that the label `legacy` is absent.
    settings.excludeNamespaces = {"kube-system", "ci-*"};
    settings.namespaceSelector = "!legacy";
    auto sc = scope::Scope::New(settings);
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    RegistryAdmOptions opts;
    opts.RegistryHost = "registry.example.org";
    opts.Scope = *sc;
    adm_ = NewRegistryAdm(testlog::NewLogger({procSink_}, true), k8s_, resourceLocker_, opts);
  }
  // An account that does not exist counts as not listed, so callers can ask about any name in any
  // namespace.
  bool Listed(const std::string& ns, const std::string& account) {
    auto sa = k8s_->ServiceAccount(ns, account);
    return sa && kubernetes::HasAuthSecretReference(*sa);
  }
  // Whether any call named the namespace.
  bool Touched(const std::string& ns) {
    for (const auto& c : k8s_->Calls()) {
      // Calls are logged as "Operation namespace/name". The leading space and the slash make the
      // match exact, so an object called default in another namespace does not count as the
      // namespace default.
      if (c.find(" " + ns + "/") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_P(RegistryAdmScopeTest, OperationsFollowTheScope) {
  const ScopeCase& sc = GetParam();
  const std::vector<std::string> out = {"kube-system", "ci-42", "opted-out", "legacy"};
  ASSERT_TRUE(Create().ok());
  for (const char* ns : {"default", "team-a"}) EXPECT_TRUE(k8s_->Secret(ns, "dorvo-auth")) << ns;
  for (const std::string account : {"default", "builder", "deployer", "other"}) {
    // A name in the settings that matches no account, such as "missing", is absent from
    // withReference and causes no error.
    const bool wanted = std::count(sc.withReference.begin(), sc.withReference.end(), account) > 0;
    EXPECT_EQ(Listed("team-a", account), wanted) << account;
    EXPECT_FALSE(Listed("legacy", account)) << account;
  }
  for (const auto& ns : out) {
    EXPECT_FALSE(k8s_->Secret(ns, "dorvo-auth")) << ns;
    // Stronger than finding no secret: the excluded namespaces are not even read.
    EXPECT_FALSE(Touched(ns)) << ns;
  }

  // Update writes in-scope copies only; an out-of-scope namespace without a copy is no error.
  k8s_->ClearCalls();
  // kube-system and the other excluded namespaces have no copy, which would end an unscoped Update
  // with "failed to get secret".
  ASSERT_TRUE(Update("tok2", "id2", {"r3"}).ok());
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->data.at("token_id"), "id2");
  for (const auto& ns : out) EXPECT_FALSE(Touched(ns)) << ns;

  // Copies and references in out-of-scope namespaces (left from before they left the scope) go
  // too on Delete: no credentials outlive the integration.
  for (const auto& ns : out) {
    k8s::Secret copy = *k8s_->Secret("team-a", "dorvo-auth");
    // Records are keyed by uid, so the planted copies must not carry the uid of team-a's secret.
    copy.metadata.uid.clear();
    k8s_->PutSecret(ns, copy);
    for (const std::string account : {"default", "builder", "deployer", "other"}) {
      auto sa = k8s_->ServiceAccount(ns, account);
      // Only legacy has all four accounts; the other excluded namespaces have just `default`.
      if (!sa) continue;
      // Added whatever the account scope says, so that Delete has references it must remove and
      // references it must leave.
      kubernetes::AppendAuthSecretReference(*sa);
      k8s_->PutServiceAccount(ns, *sa);
    }
  }
  ASSERT_TRUE(Delete().ok());
  for (const char* ns : {"default", "team-a", "kube-system", "ci-42", "opted-out", "legacy"}) {
    EXPECT_FALSE(k8s_->Secret(ns, "dorvo-auth")) << ns;
    for (const auto& account : sc.withReference) EXPECT_FALSE(Listed(ns, account)) << ns << " " << account;
  }
  // Accounts outside the account scope are not the integration's to change.
  if (std::count(sc.withReference.begin(), sc.withReference.end(), "other") == 0) EXPECT_TRUE(Listed("legacy", "other"));
}

// Empty settings mean the `default` account alone. Once names are given, `default` is included
// only if it is named, as "named_without_default" shows. The annotation setting keeps `default`
// and adds the accounts that opt in, here deployer.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryAdmScopeTest,
    ::testing::Values(ScopeCase{"default_account", {}, {"default"}},
                      ScopeCase{"named", {.serviceAccounts = {"builder", "default", "missing"}}, {"default", "builder"}},
                      ScopeCase{"all", {.serviceAccounts = {"*"}}, {"default", "builder", "deployer", "other"}},
                      ScopeCase{"annotation", {.accountAnnotation = true}, {"default", "deployer"}},
                      ScopeCase{"named_without_default", {.serviceAccounts = {"builder"}}, {"builder"}}),
    [](const ::testing::TestParamInfo<ScopeCase>& i) { return std::string(i.param.name); });

TEST_F(RegistryAdmTest, AccountScopeKeepsTheDefaultAccountsErrors) {
  // Under "*" a missing `default` account still ends Create; another account's absence is none.
  auto sc = scope::Scope::New({.serviceAccounts = {"*"}});
  ASSERT_TRUE(sc.ok());
  RegistryAdmOptions opts;
  opts.Scope = *sc;
  adm_ = NewRegistryAdm(testlog::NewLogger({procSink_}, true), k8s_, resourceLocker_, opts);
  // Removed in the second namespace, so the untouched team-a shows that Create stopped there.
  k8s_->RemoveServiceAccount("kube-system", "default");
  errors::Error err = Create();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to get SA: serviceaccounts \"default\" not found");
  EXPECT_FALSE(k8s_->Secret("team-a", "dorvo-auth"));
  // A failed list of the namespace's accounts ends it too, with its own text.
  k8s_->fail = [](const std::string& op, const std::string&) {
    return op == "ListServiceAccounts" ? errors::New("boom") : errors::Error();
  };
  // Under "*" the accounts are found by listing them, so this error has its own text, distinct
  // from the one for a single account that cannot be read.
  EXPECT_EQ(Create().message(), "failed to list SAs: boom");
}
}  // namespace
}  // namespace qv::registryadm
