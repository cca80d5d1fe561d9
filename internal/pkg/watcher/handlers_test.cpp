// The event handlers over an in-memory cluster and coordination store: what each notification
// writes, records and logs, and what it leaves alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/watcher.h"
#include "internal/pkg/watcher/watcher_internal_test.h"
#include "pkg/log/memory_sink.h"
#include "test/fakes/fake_k8s_client.h"
#include "test/fakes/fake_resource_locker.h"
#include "test/promtext.h"

namespace qv::watcher {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeK8sClient;
using testing::FakeResourceLocker;

// Payload shared by the reference secret in "default" and by the copies PutCopy makes. Tests
// compare the whole map, so a copy counts as intact only with exactly these three entries: a
// changed value and an extra entry are both differences. `token_id` is the entry that edits
// overwrite ("stolen", "rotated", "id2"), which makes the source of a copy's data visible
// afterwards.
const std::map<std::string, std::string> kData = {
    {".dockerconfigjson", R"({"auths":{"registry.example.org":{"auth":"dG9rOnRvaw=="}}})"},
    {"token_id", "id1"},
    {"registry_ids", "r1,r2"},
};

// The single failure that the fakes are told to return. Expected error texts end in ": boom", so
// what precedes it is exactly the chain of prefixes that the code under test wrapped around the
// cause.
errors::Error boom() { return errors::New("boom"); }

// GoogleTest builds a new fixture object for each test, so fakes, log sink, version records and
// the watcher's memory of handled versions start empty each time. Within one test they are shared,
// which is why the loops over cases restore their objects and call Reset before acting. Handlers
// are called directly through SecretsWatcherPeer, with no informer in between, so effects can be
// checked as soon as the call returns.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each of the three gets a `default` service account without the auth reference, and neither
    // team namespace has a copy yet. Tests that need a provisioned namespace call PutCopy first.
    for (const char* ns : {"default", "team-a", "team-b"}) AddNamespaceWithSA(ns);
    k8s::Secret ref;
    ref.metadata.name = kubernetes::kAuthSecretName;
    // The labels and the annotation exist only on the reference secret. They let the new-namespace
    // test show that a copy takes over data and type but no metadata.
    ref.metadata.labels = {{"app", "qv"}};
    ref.metadata.annotations = {{"note", "reference"}};
    ref.type = kubernetes::kAuthSecretType;
    ref.data = kData;
    k8s_->PutSecret("default", ref);
    // Kept so that a test which removes the reference secret can put it back or derive a new one
    // from it. NewNamespaceFailures does the first, CopiesFollowADefaultCopyMadeAnewInAWatchGap
    // the second.
    ref_ = ref;
    // The integration exists: every repair checks for it under the lock.
    ASSERT_FALSE(locker_->CreateKey(SecretsWatcherEnabledKey));
  }

  // Adds the namespace and its `default` account. `created` matters only to the age check of the
  // new-namespace handler. The account begins with one unrelated pull secret, "other", so that a
  // repair which replaced the list instead of appending to it would show up.
  void AddNamespaceWithSA(const std::string& ns, std::optional<k8s::Time> created = std::nullopt) {
    k8s_->AddNamespace(ns, "Active", created);
    k8s::ServiceAccount sa;
    sa.metadata.name = "default";
    sa.imagePullSecrets = {{"other"}};
    k8s_->PutServiceAccount(ns, sa);
  }
  // A copy as the create operation leaves it: the secret and the reference.
  k8s::Secret PutCopy(const std::string& ns) {
    k8s::Secret s;
    s.metadata.name = kubernetes::kAuthSecretName;
    s.type = kubernetes::kAuthSecretType;
    s.data = kData;
    k8s_->PutSecret(ns, s);
    // The namespace must already have a `default` service account, because the optional is
    // dereferenced without a check.
    auto sa = *k8s_->ServiceAccount(ns, "default");
    // The case loops call PutCopy repeatedly for the same namespace. With this check an account
    // that already holds the reference is not written again and so keeps its resource version.
    if (!kubernetes::HasAuthSecretReference(sa)) {
      kubernetes::AppendAuthSecretReference(sa);
      k8s_->PutServiceAccount(ns, sa);
    }
    // Read back from the store, so the result carries the namespace, UID and resource version
    // found there. Tests need those to record the version or to build a notification about this
    // very object.
    return *k8s_->Secret(ns, kubernetes::kAuthSecretName);
  }
  // Gives a secret the shape in which these tests deliver it to the handlers: metadata without
  // data or type. A handler that wants to compare data therefore has to read the secret from the
  // cluster, and that is why GetSecret calls appear in the expected calls. The parameter is a
  // copy, so the caller's secret keeps its data.
  static k8s::Secret MetadataOnly(k8s::Secret s) {
    s.data.clear();
    s.type.clear();
    return s;
  }
  // Finds the namespace as the cluster lists it, creation time included. An unknown name marks the
  // test as failed and yields an empty namespace, so the test runs on and reports its other
  // mismatches too.
  k8s::Namespace Namespace(const std::string& name) {
    auto all = k8s_->ListNamespaces(ctx::Context::Background());
    for (const auto& n : *all) {
      if (n.metadata.name == name) return n;
    }
    ADD_FAILURE() << "no namespace " << name;
    return {};
  }

  // Each line of the sink is one JSON object. The lines are parsed again on every call, so the
  // result shows the sink as it is now, and a malformed line throws and thereby fails the test.
  std::vector<json> Records() const {
    std::vector<json> out;
    for (const auto& l : sink_->Lines()) out.push_back(json::parse(l));
    return out;
  }
  // Keeps the order in which the records were written. Comparing the result with a full list
  // therefore checks the sequence of steps and the absence of extra records in one go.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r["msg"]);
    return out;
  }
  // The records other than the lock's and the version lookup's own (watcher control surface).
  std::vector<std::string> HandlerMessages() const {
    // These messages accompany the lock and the version records rather than a handler's decision.
    // They are matched by their exact text, so a reworded message would turn up in every
    // HandlerMessages comparison that goes through the lock.
    static const std::set<std::string> surface = {"lock distributed mutex", "unlock distributed mutex",
                                                  "got resource version to skip", "set resource version to skip",
                                                  "delete resource version to skip"};
    std::vector<std::string> out;
    for (const auto& m : Messages()) {
      if (!surface.count(m)) out.push_back(m);
    }
    return out;
  }
  // Returns the first match only. Where a message can occur more than once, call Reset before the
  // step under test, or an earlier record answers. On a miss the test is marked failed and an
  // empty object comes back, so indexing it gives null and the following comparison fails without
  // a crash.
  json Record(const std::string& msg) const {
    for (const auto& r : Records()) {
      if (r["msg"] == msg) return r;
    }
    ADD_FAILURE() << "no record " << msg;
    return json::object();
  }
  // Keeps the calls whose text begins with Create, Update or Delete; `rfind(x, 0) == 0` is a
  // starts-with test. Calls that the fake was told to fail are listed as well: the failed-repair
  // case of MemoTest expects the same UpdateSecret twice, once refused and once done.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& c : NewCalls()) {
      if (c.rfind("Create", 0) == 0 || c.rfind("Update", 0) == 0 || c.rfind("Delete", 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Empties the sink but leaves the fake's call list alone and only marks how far it had grown.
  // The locker's counters are not touched either, so tests that count locks or sets after a Reset
  // subtract a value taken beforehand.
  void Reset() {
    sink_->Clear();
    calls0_ = k8s_->Calls().size();
  }
  // Writes the record straight into the store, as if an operation had left it there. The start-up
  // walk then finds the "default" copy recorded at its version, and the sets that a test counts
  // belong to the team copies alone.
  void RecordDefaultCopy() {
    auto d = *k8s_->Secret("default", kubernetes::kAuthSecretName);
    ASSERT_FALSE(locker_->SetResourceVersion(d.metadata.uid, d.metadata.resourceVersion));
  }
  // The calls since the last Reset, oldest first. With 7 calls at Reset and 9 now, the last two
  // are returned. The `min` keeps the start iterator inside the list if it should be shorter than
  // the mark.
  std::vector<std::string> NewCalls() {
    auto all = k8s_->Calls();
    return {all.begin() + static_cast<long>(std::min(calls0_, all.size())), all.end()};
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeK8sClient> k8s_ = std::make_shared<FakeK8sClient>();
  std::shared_ptr<FakeResourceLocker> locker_ = std::make_shared<FakeResourceLocker>();
  // Debug level and no sampling, because skips are logged at debug and exact message lists would
  // break if records were dropped. The watcher is declared after the sink and the two fakes since
  // members are initialised in declaration order and it takes all three. The 120s limit is the one
  // NewNamespaceAgeDecides measures against.
  SecretsWatcher w_{log::Logger::ForSinks({sink_}, /*debug=*/true, {}, /*sample=*/false), k8s_, locker_,
                    WatcherOptions{.SkipOlderThan = 120s}};
  size_t calls0_ = 0;
  k8s::Secret ref_;  // the reference copy in "default"
};

// ---- new namespaces ---------------------------------------------------------------------------

TEST_F(HandlersTest, NewNamespaceGetsCopyAndReferenceUnderTheLockWithoutRecord) {
  AddNamespaceWithSA("fresh");
  SecretsWatcherPeer(w_).handlerAddNewNamespace(Namespace("fresh"));

  // The name is spelled out here, while the fixture uses the constant. A changed constant would
  // make this lookup fail, although the setup would still work.
  auto copy = k8s_->Secret("fresh", "dorvo-auth");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->data, kData);  // byte for byte
  EXPECT_EQ(copy->type, "kubernetes.io/dockerconfigjson");
  EXPECT_TRUE(copy->metadata.labels.empty());
  EXPECT_TRUE(copy->metadata.annotations.empty());
  auto sa = k8s_->ServiceAccount("fresh", "default");
  // The account's own entry stays first and the reference is added behind it.
  EXPECT_EQ(sa->imagePullSecrets, (std::vector<k8s::LocalObjectReference>{{"other"}, {"dorvo-auth"}}));

  EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"get new namespace event", "create secret",
                                                         "update default service account"}));
  EXPECT_EQ(Record("get new namespace event")["namespace"], "fresh");
  EXPECT_EQ(Record("create secret")["namespace"], "fresh");
  EXPECT_EQ(Record("update default service account")["namespace"], "fresh");
  // Creating the copy and updating the account happen under one lock, which is released at the
  // end.
  EXPECT_EQ(locker_->Locks(), 1);
  EXPECT_EQ(locker_->Held(), 0);
  // The new copy's version is not recorded. Its first resync is therefore compared with the
  // reference once and only then remembered, as
  // MemoOfUnrecordedCopiesEndsWithAChangeOfTheDefaultCopy shows.
  EXPECT_EQ(locker_->Sets(), 0);
}

TEST_F(HandlersTest, NoRepairOnceTheIntegrationIsGone) {
  // A Delete finished on another replica while these notifications waited: nothing is written
  // back, and nothing is logged as a failure.
  ASSERT_FALSE(locker_->DeleteKey(SecretsWatcherEnabledKey));
  AddNamespaceWithSA("fresh");
  // Taken before the copy is removed below, so the deletion can be announced with the UID and
  // version the copy really had.
  auto copy = PutCopy("team-a");
  auto sa = *k8s_->ServiceAccount("team-b", "default");
  Reset();
  SecretsWatcherPeer p(w_);
  p.handlerAddNewNamespace(Namespace("fresh"));
  k8s_->RemoveSecret("team-a", "dorvo-auth");
  p.handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));
  // An account without any pull secret would normally be repaired. Together with the new
  // namespace, the deleted copy and the deleted account, each repair path of the handlers is tried
  // once here.
  auto stripped = sa;
  stripped.imagePullSecrets.clear();
  p.handlerSAUpdate(sa, stripped);
  p.handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(sa));
  EXPECT_TRUE(Writes().empty()) << ::testing::PrintToString(Writes());
  // Finding the integration gone is an ordinary outcome, so the log may mention it but not at
  // error level.
  for (const auto& r : Records()) EXPECT_NE(r["level"], "error") << r.dump();
  EXPECT_EQ(locker_->Held(), 0);
}

TEST_F(HandlersTest, NewNamespaceAgeDecides) {
  // Read once, so that all ages are measured from the same moment. Against the limit of 120s, an
  // age of 200s is too old and one of 10s is recent, while a creation time 30s ahead gives an age
  // of -30s, which is also below the limit. The margins are wide enough that the run time of the
  // test does not matter.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    k8s::Time created;
    bool provisioned;
  } cases[] = {
      {"old-200s", now - 200s, false},
      {"recent-10s", now - 10s, true},
      {"clock-ahead", now + 30s, true},  // a negative age is processed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddNamespaceWithSA(c.name, c.created);
    // Looked up before Reset, so that whatever the lookup asks of the client stays out of the
    // calls checked below.
    const auto ns = Namespace(c.name);
    Reset();
    SecretsWatcherPeer(w_).handlerAddNewNamespace(ns);
    EXPECT_EQ(k8s_->Secret(c.name, "dorvo-auth").has_value(), c.provisioned);
    // The age is judged before anything else happens: a namespace that is too old leaves neither a
    // log record nor a cluster call, not even the record of the event.
    if (!c.provisioned) {
      EXPECT_TRUE(Messages().empty());
      EXPECT_TRUE(NewCalls().empty());
    }
  }
}

TEST_F(HandlersTest, NewNamespaceKeepsItsOwnSecretAndReference) {
  AddNamespaceWithSA("fresh");
  // A secret that a user created under the same name, with other data and another type. Its
  // existence is enough for the handler to create nothing, and the handler does not compare or
  // replace what is in it.
  k8s::Secret own;
  own.metadata.name = "dorvo-auth";
  own.type = "Opaque";
  own.data = {{"x", "y"}};
  k8s_->PutSecret("fresh", own);
  auto sa = *k8s_->ServiceAccount("fresh", "default");
  kubernetes::AppendAuthSecretReference(sa);
  k8s_->PutServiceAccount("fresh", sa);

  const auto ns = Namespace("fresh");
  Reset();
  SecretsWatcherPeer(w_).handlerAddNewNamespace(ns);
  EXPECT_EQ(k8s_->Secret("fresh", "dorvo-auth")->data, own.data);
  EXPECT_EQ(k8s_->Secret("fresh", "dorvo-auth")->type, "Opaque");
  // Only the event itself is logged. "create secret" and "update default service account" would
  // each stand for a write that must not happen here.
  EXPECT_EQ(HandlerMessages(), std::vector<std::string>{"get new namespace event"});
  // Announced again (informers restarted within the age limit): no second entry, no write.
  EXPECT_EQ(k8s_->ServiceAccount("fresh", "default")->imagePullSecrets,
            (std::vector<k8s::LocalObjectReference>{{"other"}, {"dorvo-auth"}}));
  EXPECT_TRUE(Writes().empty());
}

TEST_F(HandlersTest, NewNamespaceCreateAnsweredAlreadyExistsGoesOn) {
  AddNamespaceWithSA("fresh");
  // Plays a race: the handler's read finds no secret, yet the create is refused because somebody
  // else made it in between. The wanted state is reached either way, so the handler has to carry
  // on to the service account instead of reporting a failure.
  k8s_->fail = [](const std::string& op, const std::string&) {
    return op == "CreateSecret" ? errors::Error::WithText("secrets \"dorvo-auth\" already exists", k8s::ErrAlreadyExists())
                                : errors::Error();
  };
  SecretsWatcherPeer(w_).handlerAddNewNamespace(Namespace("fresh"));
  EXPECT_TRUE(kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("fresh", "default")));
  EXPECT_TRUE(sink_->WithMessage("failed to process new namespace").empty());
}

TEST_F(HandlersTest, NewNamespaceFailures) {
  // `fail` sees the operation and the namespace and returns an empty error to let a call through.
  // `copyExists` tells how far the handler got: the copy is created before the service account is
  // read, so the last two cases leave a copy behind although the handler reports a failure.
  struct Case {
    const char* name;
    std::function<errors::Error(const std::string&, const std::string&)> fail;
    bool withSA;
    bool removeReference;
    std::string error;
    bool copyExists;
  } cases[] = {
      {"read in new namespace",
       [](auto& op, auto& ns) { return op == "GetSecret" && ns != "default" ? boom() : errors::Error(); }, true, false,
       "failed to get secret from new namespace: boom", false},
      {"reference missing in default", nullptr, true, true,
       "failed to get secret from default namespace: secrets \"dorvo-auth\" not found", false},
      {"create", [](auto& op, auto&) { return op == "CreateSecret" ? boom() : errors::Error(); }, true, false,
       "failed to create secret in new namespace: boom", false},
      {"no service account yet", nullptr, false, false,
       "failed to get default service account: serviceaccounts \"default\" not found", true},
      {"service account update conflicts",
       [](auto& op, auto&) {
         return op == "UpdateServiceAccount" ? errors::Error::WithText("the object has been modified", k8s::ErrConflict())
                                             : errors::Error();
       },
       true, false, "failed to update default service account: the object has been modified", true},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A namespace of its own for each case, because a copy left by an earlier case would make the
    // handler skip the create that a later case wants to see fail.
    const std::string ns = "fresh-" + std::to_string(i++);
    if (c.withSA) {
      AddNamespaceWithSA(ns);
    } else {
      k8s_->AddNamespace(ns);
    }
    if (c.removeReference) k8s_->RemoveSecret("default", "dorvo-auth");
    Reset();
    // Installed after the arrangement and taken away right after the handler, so only the
    // handler's own calls can fail and not the setup or the checks.
    k8s_->fail = c.fail;
    SecretsWatcherPeer(w_).handlerAddNewNamespace(Namespace(ns));
    k8s_->fail = nullptr;
    json r = Record("failed to process new namespace");
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["name"], ns);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(k8s_->Secret(ns, "dorvo-auth").has_value(), c.copyExists);
    // The later cases need the reference secret again. Without it they would all stop at the read
    // from "default" and never reach the step they are about.
    if (c.removeReference) k8s_->PutSecret("default", ref_);
  }
}

TEST_F(HandlersTest, NewNamespaceWithoutServiceAccountLogsInOrder) {
  k8s_->AddNamespace("bare");
  SecretsWatcherPeer(w_).handlerAddNewNamespace(Namespace("bare"));
  // The copy is made and logged before the missing account is noticed, and it is not taken back.
  // What remains to be done is only the reference.
  EXPECT_EQ(HandlerMessages(),
            (std::vector<std::string>{"get new namespace event", "create secret", "failed to process new namespace"}));
  EXPECT_EQ(Record("failed to process new namespace")["error"].get<std::string>().rfind(
                "failed to get default service account: ", 0),
            0u);
}

// ---- secret updates ---------------------------------------------------------------------------

TEST_F(HandlersTest, OtherSecretsAndTombstonesCostNothing) {
  k8s::Secret other;
  other.metadata.name = "default-token-abc";
  // Objects that are not the daemon's concern: a secret with another name and, below, a service
  // account not called "default". The name decides, since both are in a namespace that is
  // provisioned.
  other.metadata.namespace_ = "team-a";
  k8s::Secret copy = MetadataOnly(PutCopy("team-a"));
  Reset();
  SecretsWatcherPeer(w_).handlerUpdateSecret(other, other);
  SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(other));
  // A DeletedFinalStateUnknown stands for a deletion that the informer missed, with the last state
  // it knew, which may be out of date. The secret handler does not restore from it, even though
  // the name is the right one.
  SecretsWatcherPeer(w_).handlerSecretDelete(
      k8s::DeletedObject<k8s::Secret>(k8s::DeletedFinalStateUnknown<k8s::Secret>{"team-a/dorvo-auth", copy}));
  k8s::ServiceAccount builder;
  builder.metadata.name = "builder";
  builder.metadata.namespace_ = "team-a";
  SecretsWatcherPeer(w_).handlerSAUpdate(builder, builder);
  SecretsWatcherPeer(w_).handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(builder));
  auto sa = *k8s_->ServiceAccount("team-a", "default");
  SecretsWatcherPeer(w_).handlerSADelete(
      k8s::DeletedObject<k8s::ServiceAccount>(k8s::DeletedFinalStateUnknown<k8s::ServiceAccount>{"team-a/default", sa}));
  // The name check and the tombstone check both come before the lock. Clusters hold many unrelated
  // secrets and accounts, and each lock is a round trip to the coordination store.
  EXPECT_EQ(locker_->Locks(), 0);
  EXPECT_TRUE(HandlerMessages().empty());  // a tombstone only drops its object's record
  EXPECT_TRUE(NewCalls().empty());
}

TEST_F(HandlersTest, SecretUpdateAtRecordedVersionIsSkipped) {
  k8s::Secret copy = MetadataOnly(PutCopy("team-a"));
  ASSERT_FALSE(w_.SetResourceVersionToSkip(copy.metadata.uid, copy.metadata.resourceVersion));
  Reset();
  // The old state differs in version, which makes this a change and not a resync. The answer thus
  // comes from the version record in the store, which is read under the lock, before any cluster
  // call.
  k8s::Secret before = copy;
  before.metadata.resourceVersion = "1";  // the echo of the daemon's own write
  SecretsWatcherPeer(w_).handlerUpdateSecret(before, copy);
  EXPECT_EQ(HandlerMessages(), std::vector<std::string>{"skip secret update"});
  json r = Record("skip secret update");
  EXPECT_EQ(r["level"], "debug");
  EXPECT_EQ(r["name"], "dorvo-auth");
  EXPECT_EQ(r["namespace"], "team-a");
  EXPECT_EQ(r["uid"], copy.metadata.uid);
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(locker_->Held(), 0);
}

TEST_F(HandlersTest, SecretUpdateInDefaultNamespaceIsLeftAlone) {
  PutCopy("team-a");
  auto ref = *k8s_->Secret("default", "dorvo-auth");
  // The stored reference really differs from the copy in team-a now, so the check further down can
  // tell whether the handler spread the change.
  ref.data["token_id"] = "id2";
  k8s_->PutSecret("default", ref);
  Reset();
  SecretsWatcherPeer(w_).handlerUpdateSecret(MetadataOnly(ref), MetadataOnly(ref));
  EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"handle registry auth secret update",
                                                         "registry auth secret has been updated in default namespace, skip it"}));
  EXPECT_EQ(Record("registry auth secret has been updated in default namespace, skip it")["level"], "warn");
  // team-a keeps the old data. The handler only warns about an edit of the reference and leaves
  // the copies to their own notifications.
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->data, kData);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(HandlersTest, SecretUpdateOfMetadataOnlyChangesNothing) {
  auto copy = PutCopy("team-a");
  copy.metadata.labels = {{"user", "label"}};
  copy.metadata.annotations = {{"user", "note"}};
  // Even the type may differ: the handler compares `data` alone, so labels, annotations and type
  // set by a user stay as they are.
  copy.type = "Opaque";
  k8s_->PutSecret("team-a", copy);
  auto now = *k8s_->Secret("team-a", "dorvo-auth");
  Reset();
  SecretsWatcherPeer(w_).handlerUpdateSecret(MetadataOnly(now), MetadataOnly(now));
  EXPECT_EQ(HandlerMessages(), std::vector<std::string>{"handle registry auth secret update"});
  // One read of the copy and one of the reference are all it takes to see that the data is equal.
  // The list is exact, so an extra read or a write would fail here.
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"GetSecret team-a/dorvo-auth", "GetSecret default/dorvo-auth"}));
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->metadata.labels, now.metadata.labels);
}

TEST_F(HandlersTest, SecretDataEditIsUndoneAndItsEchoSkipped) {
  // "changed" alters a value and "added" brings in a key the reference does not have. The second
  // would slip through a comparison that only looked up the reference's keys, and undoing it
  // requires replacing the whole map, since a merge would keep `extra`.
  for (const char* edit : {"changed", "added"}) {
    SCOPED_TRACE(edit);
    const std::string ns = std::string("team-") + edit;
    AddNamespaceWithSA(ns);
    auto copy = PutCopy(ns);
    // Set together with the bad data, to show that the restore puts back the data and keeps the
    // user's labels.
    copy.metadata.labels = {{"user", "label"}};
    if (std::string(edit) == "changed") {
      copy.data["token_id"] = "stolen";
    } else {
      copy.data["extra"] = "entry";
    }
    k8s_->PutSecret(ns, copy);
    // Old and new state are the same object, as in a resync. The handler still acts, because this
    // version has not been handled before and no record matches it.
    auto edited = MetadataOnly(*k8s_->Secret(ns, "dorvo-auth"));
    Reset();
    SecretsWatcherPeer(w_).handlerUpdateSecret(edited, edited);

    auto restored = *k8s_->Secret(ns, "dorvo-auth");
    EXPECT_EQ(restored.data, kData);
    EXPECT_EQ(restored.metadata.labels, copy.metadata.labels);
    EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"handle registry auth secret update",
                                                           "update secret with values from default namespace",
                                                           "restore registry auth secret"}));
    EXPECT_EQ(Record("update secret with values from default namespace")["namespace"], ns);
    EXPECT_FALSE(Record("restore registry auth secret").contains("namespace"));
    // The record holds the version that the restoring write produced. That is what lets the
    // watcher recognise the notification caused by its own write.
    EXPECT_EQ(locker_->Value(restored.metadata.uid), restored.metadata.resourceVersion);

    Reset();
    SecretsWatcherPeer(w_).handlerUpdateSecret(edited, MetadataOnly(restored));  // the echo of the write
    EXPECT_EQ(HandlerMessages(), std::vector<std::string>{"skip secret update"});
    EXPECT_TRUE(Writes().empty());
  }
}

TEST_F(HandlersTest, SecretGoneBeforeReadBackIsRecreated) {
  auto copy = MetadataOnly(PutCopy("team-a"));
  // The notification is older than the cluster state: by the time the handler reads the secret
  // back, it is gone. The handler then creates the copy as it would for a deletion, and does not
  // give up.
  k8s_->RemoveSecret("team-a", "dorvo-auth");
  Reset();
  SecretsWatcherPeer(w_).handlerUpdateSecret(copy, copy);
  EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"handle registry auth secret update",
                                                         "registry auth secret not found", "create secret"}));
  EXPECT_EQ(Record("registry auth secret not found")["level"], "error");
  EXPECT_FALSE(Record("registry auth secret not found").contains("namespace"));
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->data, kData);
}

TEST_F(HandlersTest, SecretUpdateFailures) {
  // Builds a hook that fails one operation, in the namespace `inNs` or in any namespace if `inNs`
  // is empty. The returned lambda captures by value because it is called long after the parameters
  // of `fails` have gone.
  auto fails = [](std::string op, std::string inNs, errors::Error e = boom()) {
    return [=](const std::string& o, const std::string& ns) {
      return o == op && (inNs.empty() || ns == inNs) ? e : errors::Error();
    };
  };
  struct Case {
    const char* name;
    std::function<errors::Error(const std::string&, const std::string&)> k8sFail;
    std::string lockerFail;
    bool gone;
    std::string record;
    std::string error;
  } cases[] = {
      {"version lookup", nullptr, "GetResourceVersion", false, "failed to get resource version to skip",
       "failed to get resource version: boom"},
      {"read back", fails("GetSecret", "team-a"), "", false, "failed to process secret update",
       "failed to get registry auth secret: boom"},
      {"gone and re-create fails", fails("CreateSecret", ""), "", true, "failed to process secret update",
       "failed to create registry auth secret: failed to create secret in new namespace: boom"},
      {"reference read", fails("GetSecret", "default"), "", false, "failed to process secret update",
       "failed to get default registry auth secret: boom"},
      {"update conflict", fails("UpdateSecret", "", errors::Error::WithText("the object has been modified", k8s::ErrConflict())),
       "", false, "failed to process secret update", "failed to update registry auth secret: the object has been modified"},
      {"recording", nullptr, "SetResourceVersion", false, "failed to process secret update",
       "failed to set secret resource version to skip: failed to set resource version: boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = PutCopy("team-a");
    // Each case begins from a copy with edited data. With equal data the handler would stop after
    // the comparison, and the cases about the update and the recording would not be reached.
    copy.data["token_id"] = "stolen";
    k8s_->PutSecret("team-a", copy);
    auto note = MetadataOnly(*k8s_->Secret("team-a", "dorvo-auth"));
    if (c.gone) k8s_->RemoveSecret("team-a", "dorvo-auth");
    Reset();
    k8s_->fail = c.k8sFail;
    // An empty `lockerFail` matches no operation, so the cases about the cluster leave the store
    // working. The lambda refers to the loop variable and is therefore removed before the next
    // round.
    locker_->fail = [&](const std::string& op) { return op == c.lockerFail ? boom() : errors::Error(); };
    SecretsWatcherPeer(w_).handlerUpdateSecret(note, note);
    k8s_->fail = nullptr;
    locker_->fail = nullptr;
    json r = Record(c.record);
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["error"], c.error);
    // The failed version lookup is reported under a message of its own. The check of `name`
    // applies to the general failure record only.
    if (c.record == "failed to process secret update") {
      EXPECT_EQ(r["name"], "dorvo-auth");
    }
    // Whichever step fails, the handler has to release the lock on its way out. A lock left held
    // would block the handlers of the other replicas.
    EXPECT_EQ(locker_->Held(), 0);
  }
}

// ---- secret deletions -------------------------------------------------------------------------

TEST_F(HandlersTest, DeletedCopyIsRecreatedAndReferenceRestored) {
  struct Case {
    const char* name;
    bool saHasReference;
  } cases[] = {{"reference kept", true}, {"reference lost too", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = MetadataOnly(PutCopy("team-a"));
    // Takes the reference out of the account after PutCopy put it in. This is the state in which
    // both halves of the provisioning are lost at once.
    if (!c.saHasReference) {
      auto sa = *k8s_->ServiceAccount("team-a", "default");
      kubernetes::RemoveAuthSecretReference(sa);
      k8s_->PutServiceAccount("team-a", sa);
    }
    // Remembered so that an unneeded update can be detected: any write would move the account to a
    // new resource version.
    const auto saBefore = *k8s_->ServiceAccount("team-a", "default");
    k8s_->RemoveSecret("team-a", "dorvo-auth");
    Reset();
    SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));

    EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->data, kData);
    json restored = Record("registry auth secret has been restored");
    EXPECT_EQ(restored["level"], "info");
    EXPECT_EQ(restored["namespace"], "team-a");
    json event = Record("get registry auth secret delete event");
    EXPECT_EQ(event["uid"], copy.metadata.uid);
    EXPECT_EQ(event["resourceVersion"], copy.metadata.resourceVersion);
    auto sa = *k8s_->ServiceAccount("team-a", "default");
    if (c.saHasReference) {
      EXPECT_EQ(sa.metadata.resourceVersion, saBefore.metadata.resourceVersion);  // not written
      EXPECT_EQ(Writes(), std::vector<std::string>{"CreateSecret team-a/dorvo-auth"});
    } else {
      EXPECT_EQ(sa.imagePullSecrets, (std::vector<k8s::LocalObjectReference>{{"other"}, {"dorvo-auth"}}));
      // The account was written, so its new version is recorded and the echo of that write will be
      // skipped. The re-created copy gets no record, as in the handling of a new namespace.
      EXPECT_EQ(locker_->Value(sa.metadata.uid), sa.metadata.resourceVersion);
      EXPECT_FALSE(sink_->WithMessage("updating SA with auth secret").empty());
    }
    EXPECT_EQ(locker_->Held(), 0);
  }
}

TEST_F(HandlersTest, DeletionMarkAndVersionRules) {
  // The mark counts only with the exact value "true"; "false" and "True" do not stop a restore. A
  // recorded version stops it only if it is not empty: in the last case nothing is recorded and
  // the notification carries no version, so two empty strings are equal, and yet the copy must
  // come back.
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    bool recordVersion;
    bool emptyVersions;
    bool restored;
    std::string skipRecord;
  } cases[] = {
      {"marked true", {{kubernetes::DeleteMarkAnnotation, "true"}}, false, false, false,
       "secret marked to delete by qv-registry-adm, skip"},
      {"marked false", {{kubernetes::DeleteMarkAnnotation, "false"}}, false, false, true, ""},
      {"marked True", {{kubernetes::DeleteMarkAnnotation, "True"}}, false, false, true, ""},
      {"recorded version", {}, true, false, false, "skip secret deletion"},
      {"both versions empty", {}, false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = MetadataOnly(PutCopy("team-b"));
    copy.metadata.annotations = c.annotations;
    if (c.recordVersion) {
      ASSERT_FALSE(w_.SetResourceVersionToSkip(copy.metadata.uid, copy.metadata.resourceVersion));
    }
    if (c.emptyVersions) copy.metadata.resourceVersion.clear();
    k8s_->RemoveSecret("team-b", "dorvo-auth");
    Reset();
    SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));
    EXPECT_EQ(k8s_->Secret("team-b", "dorvo-auth").has_value(), c.restored);
    if (!c.skipRecord.empty()) {
      // The skip has to be the last thing the handler logs. Together with the empty call list this
      // shows that the decision was made without asking the cluster.
      EXPECT_EQ(HandlerMessages().back(), c.skipRecord);
      EXPECT_EQ(Record(c.skipRecord)["level"], "debug");
      EXPECT_TRUE(NewCalls().empty());
    }
    EXPECT_EQ(locker_->Held(), 0);
  }
  // The sink still holds the records of the last case, "both versions empty". Although no version
  // was recorded there, the lookup's record must carry the field `versionToSkip`.
  json lookup = Record("get resource version to skip");
  EXPECT_TRUE(lookup.contains("versionToSkip"));
}

TEST_F(HandlersTest, DeletionWhereRestoringIsWrong) {
  struct Case {
    const char* name;
    std::string ns;
    std::string record;
    std::string level;
  } cases[] = {
      {"namespace terminating", "team-a", "namespace has been deleted, skipping secret restore", "info"},
      {"namespace gone", "gone", "namespace has been deleted, skipping secret restore", "info"},
      {"default namespace", "default", "registry auth secret has been deleted in default namespace, skipping", "warn"},
  };
  // A terminating namespace still exists but accepts no new objects, while "gone" is a name the
  // fake never knew. The handler treats both alike and logs at info, since nothing is wrong.
  k8s_->SetNamespacePhase("team-a", "Terminating");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because the namespace "gone" has no stored object to copy. UID and version are
    // made up and match no record, so the handler gets past the version check to the question
    // about the namespace.
    k8s::Secret s;
    s.metadata.name = "dorvo-auth";
    s.metadata.namespace_ = c.ns;
    s.metadata.uid = "uid-" + c.ns;
    s.metadata.resourceVersion = "5";
    // Removed for real and not put back: the last part of this test depends on the reference
    // secret being absent.
    if (c.ns == "default") k8s_->RemoveSecret("default", "dorvo-auth");
    Reset();
    SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(s));
    EXPECT_EQ(HandlerMessages().back(), c.record);
    EXPECT_EQ(Record(c.record)["level"], c.level);
    EXPECT_EQ(Record(c.record)["namespace"], c.ns);
    EXPECT_TRUE(Writes().empty());
  }
  // With the reference copy gone, later restorations fail until it is back.
  auto copy = MetadataOnly(PutCopy("team-b"));
  k8s_->RemoveSecret("team-b", "dorvo-auth");
  Reset();
  SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));
  // Two records describe one failure. The inner one names the namespace, the outer one holds the
  // complete error chain down to the missing secret in "default".
  EXPECT_EQ(Record("failed to create registry auth secret")["namespace"], "team-b");
  EXPECT_EQ(Record("failed to process secret delete")["error"],
            "failed to create registry auth secret: failed to get secret from default namespace: secrets \"dorvo-auth\" "
            "not found");
}

TEST_F(HandlersTest, SecretDeleteFailures) {
  struct Case {
    const char* name;
    std::string op;
    std::string error;
  } cases[] = {
      {"namespace read", "GetNamespace", "failed to get namespace: boom"},
      {"SA read", "GetServiceAccount", "failed to add registry secret to default service account: failed to get SA: boom"},
      {"SA update", "UpdateServiceAccount",
       "failed to add registry secret to default service account: failed to update SA: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = MetadataOnly(PutCopy("team-a"));
    auto sa = *k8s_->ServiceAccount("team-a", "default");
    // Without the reference in the account, the handler has to update the account after creating
    // the copy. An intact account would not be written, and the "SA update" case could not fail.
    kubernetes::RemoveAuthSecretReference(sa);
    k8s_->PutServiceAccount("team-a", sa);
    k8s_->RemoveSecret("team-a", "dorvo-auth");
    Reset();
    k8s_->fail = [&](const std::string& op, const std::string&) { return op == c.op ? boom() : errors::Error(); };
    SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));
    k8s_->fail = nullptr;
    EXPECT_EQ(Record("failed to process secret delete")["error"], c.error);
  }
  // Recording the service account's version fails: logged, and the restoration still counts.
  auto copy = MetadataOnly(PutCopy("team-a"));
  auto sa = *k8s_->ServiceAccount("team-a", "default");
  kubernetes::RemoveAuthSecretReference(sa);
  k8s_->PutServiceAccount("team-a", sa);
  k8s_->RemoveSecret("team-a", "dorvo-auth");
  Reset();
  locker_->fail = [](const std::string& op) { return op == "SetResourceVersion" ? boom() : errors::Error(); };
  SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));
  locker_->fail = nullptr;
  // The copy and the reference are back, so a lost record costs at most one more look at the echo
  // of the write. SecretUpdateFailures shows the other treatment: after a data restore, a failed
  // recording is reported as "failed to process secret update".
  EXPECT_EQ(Record("failed to set SA resource version to skip")["error"], "failed to set resource version: boom");
  EXPECT_TRUE(sink_->WithMessage("failed to process secret delete").empty());
  EXPECT_TRUE(kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("team-a", "default")));
}

// ---- service accounts -------------------------------------------------------------------------

TEST_F(HandlersTest, ServiceAccountAtRecordedVersionWritesNoRecordOfItsOwn) {
  PutCopy("team-a");
  auto sa = *k8s_->ServiceAccount("team-a", "default");
  kubernetes::RemoveAuthSecretReference(sa);
  k8s_->PutServiceAccount("team-a", sa);
  // Read again after the write, since the version to record is the one the store gave to the
  // account without the reference.
  sa = *k8s_->ServiceAccount("team-a", "default");
  ASSERT_FALSE(w_.SetResourceVersionToSkip(sa.metadata.uid, sa.metadata.resourceVersion));
  Reset();
  // The account lacks the reference, and still nothing is repaired: a matching record outweighs
  // the contents. The only traces are taking the lock, looking up the version and releasing the
  // lock.
  SecretsWatcherPeer(w_).handlerSAUpdate(sa, sa);
  EXPECT_TRUE(HandlerMessages().empty());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"lock distributed mutex", "got resource version to skip",
                                                  "unlock distributed mutex"}));
  EXPECT_TRUE(NewCalls().empty());
}

TEST_F(HandlersTest, LostReferenceIsAppendedAndEchoSkipped) {
  for (const char* ns : {"team-a", "default"}) {  // "default" is treated like any other
    SCOPED_TRACE(ns);
    // "default" needs no PutCopy, because SetUp already placed the reference secret there. Only
    // its service account lacks the reference.
    if (std::string(ns) != "default") PutCopy(ns);
    auto sa = *k8s_->ServiceAccount(ns, "default");
    // Two entries in a fixed order, neither of them the reference. The repair must keep both in
    // place and add its own at the end.
    sa.imagePullSecrets = {{"first"}, {"second"}};
    k8s_->PutServiceAccount(ns, sa);
    sa = *k8s_->ServiceAccount(ns, "default");
    Reset();
    SecretsWatcherPeer(w_).handlerSAUpdate(sa, sa);
    auto now = *k8s_->ServiceAccount(ns, "default");
    EXPECT_EQ(now.imagePullSecrets, (std::vector<k8s::LocalObjectReference>{{"first"}, {"second"}, {"dorvo-auth"}}));
    EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"handle default service account update",
                                                           "restore default service account"}));
    EXPECT_EQ(Record("restore default service account")["namespace"], ns);
    EXPECT_EQ(locker_->Value(now.metadata.uid), now.metadata.resourceVersion);
    Reset();
    // The echo of the repair, delivered as a change from the old to the new state. It matches the
    // recorded version, so it ends without a record from the handler and without a write.
    SecretsWatcherPeer(w_).handlerSAUpdate(sa, now);
    EXPECT_TRUE(HandlerMessages().empty());
    EXPECT_TRUE(Writes().empty());
  }
}

TEST_F(HandlersTest, LostReferenceWithMissingCopyCreatesTheCopyFirst) {
  // team-b has had no PutCopy in this test, so the account lacks the reference and the secret it
  // would point to is missing as well.
  auto sa = *k8s_->ServiceAccount("team-b", "default");
  Reset();
  SecretsWatcherPeer(w_).handlerSAUpdate(sa, sa);
  EXPECT_EQ(k8s_->Secret("team-b", "dorvo-auth")->data, kData);
  // The order is part of the check: with the copy created first, the restored reference does not
  // name a secret that is still missing.
  EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"handle default service account update", "create secret",
                                                         "restore default service account"}));
  EXPECT_TRUE(kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("team-b", "default")));
}

TEST_F(HandlersTest, ResyncOfServiceAccountWithReferenceAsksNothing) {
  PutCopy("team-a");
  auto sa = *k8s_->ServiceAccount("team-a", "default");
  Reset();
  SecretsWatcherPeer(w_).handlerSAUpdate(sa, sa);
  // The account in the notification already holds the reference, and that settles the matter. The
  // handler does not go on to ask whether the copy exists; a missing copy is found by the secret's
  // own deletion event or by the reconcile pass.
  EXPECT_EQ(HandlerMessages(), std::vector<std::string>{"handle default service account update"});
  EXPECT_TRUE(NewCalls().empty());
}

TEST_F(HandlersTest, ServiceAccountUpdateFailures) {
  struct Case {
    const char* name;
    std::function<errors::Error(const std::string&, const std::string&)> k8sFail;
    std::string lockerFail;
    bool copyMissing;
    bool staleNotification;
    std::string record;
    std::string error;
  } cases[] = {
      {"version lookup", nullptr, "GetResourceVersion", false, false, "failed to get resource version to skip",
       "failed to get resource version: boom"},
      {"copy missing, create fails", [](auto& op, auto&) { return op == "CreateSecret" ? boom() : errors::Error(); },
       "", true, false, "failed to process service account update",
       "failed to create auth secret: failed to create secret in new namespace: boom"},
      {"secret read", [](auto& op, auto&) { return op == "GetSecret" ? boom() : errors::Error(); }, "", false,
       false, "failed to process service account update", "failed to get secret from namespace: boom"},
      {"newer state exists", nullptr, "", false, true, "failed to process service account update",
       "failed to update default service account: the object has been modified"},
      {"recording", nullptr, "SetResourceVersion", false, false, "failed to process service account update",
       "failed to set SA resource version to skip: failed to set resource version: boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutCopy("team-a");
    if (c.copyMissing) k8s_->RemoveSecret("team-a", "dorvo-auth");
    auto sa = *k8s_->ServiceAccount("team-a", "default");
    kubernetes::RemoveAuthSecretReference(sa);
    k8s_->PutServiceAccount("team-a", sa);
    auto note = *k8s_->ServiceAccount("team-a", "default");
    // Puts the same contents again, which gives the account a newer version than `note` carries.
    // The handler updates at the version of the notification, so the write is refused as a
    // conflict and cannot overwrite a state it has not seen.
    if (c.staleNotification) k8s_->PutServiceAccount("team-a", note);  // a newer version exists
    Reset();
    k8s_->fail = c.k8sFail;
    // An empty name matches no store operation, so the cases about cluster calls see a working
    // store.
    locker_->fail = [&](const std::string& op) { return op == c.lockerFail ? boom() : errors::Error(); };
    SecretsWatcherPeer(w_).handlerSAUpdate(note, note);
    k8s_->fail = nullptr;
    locker_->fail = nullptr;
    json r = Record(c.record);
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["error"], c.error);
    if (c.record == "failed to process service account update") {
      EXPECT_EQ(r["name"], "default");
    }
    // A failed create leaves an additional record that names the namespace, besides the general
    // failure record checked above.
    if (c.copyMissing) {
      EXPECT_EQ(Record("failed to create auth secret")["namespace"], "team-a");
    }
    EXPECT_EQ(locker_->Held(), 0);
  }
}

TEST_F(HandlersTest, DeletedServiceAccountIsWrittenBack) {
  // Both variants must end in the same list. With the reference, the deleted account contributes
  // "other" and "dorvo-auth" behind "controller-made". Without it, only "other" is carried over,
  // and the handler then appends the reference itself.
  struct Case {
    const char* name;
    std::vector<k8s::LocalObjectReference> pullSecrets;
  } cases[] = {
      {"with reference", {{"other"}, {"dorvo-auth"}}},
      {"without reference", {{"other"}}},  // the reference is what the integration wants there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sa = *k8s_->ServiceAccount("team-a", "default");
    sa.metadata.labels = {{"team", "a"}};
    sa.metadata.annotations = {{"owner", "ops"}};
    sa.imagePullSecrets = c.pullSecrets;
    k8s_->PutServiceAccount("team-a", sa);
    auto deleted = *k8s_->ServiceAccount("team-a", "default");
    k8s_->RemoveServiceAccount("team-a", "default");
    // The controller has made a new one meanwhile: the deleted one's state goes onto it, at its
    // version, keeping what the controller put there.
    k8s::ServiceAccount fresh;
    fresh.metadata.name = "default";
    fresh.imagePullSecrets = {{"controller-made"}};
    k8s_->PutServiceAccount("team-a", fresh);
    // Read back for its UID and version. The account after the handler must have this same UID,
    // which shows that the handler updated the new object and did not replace it.
    fresh = *k8s_->ServiceAccount("team-a", "default");
    Reset();
    SecretsWatcherPeer(w_).handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(deleted));

    auto now = *k8s_->ServiceAccount("team-a", "default");
    EXPECT_EQ(now.metadata.uid, fresh.metadata.uid);
    EXPECT_EQ(now.imagePullSecrets,
              (std::vector<k8s::LocalObjectReference>{{"controller-made"}, {"other"}, {"dorvo-auth"}}));
    EXPECT_EQ(now.metadata.labels, deleted.metadata.labels);
    EXPECT_EQ(now.metadata.annotations, deleted.metadata.annotations);
    EXPECT_EQ(locker_->Value(now.metadata.uid), now.metadata.resourceVersion);
    // The record belongs to the new account. A deleted object's UID does not come back, so a
    // record under the old one would serve nothing.
    EXPECT_FALSE(locker_->Has(deleted.metadata.uid));
    EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"get default SA delete event", "handle default SA delete",
                                                           "default SA has been restored"}));
    json event = Record("get default SA delete event");
    // This record spells its key `UID`, whereas the deletion record of a secret uses `uid`.
    // Anything that filters the log by these fields has to know both.
    EXPECT_EQ(event["UID"], deleted.metadata.uid);
    EXPECT_EQ(event["namespace"], "team-a");
    EXPECT_EQ(Record("default SA has been restored")["namespace"], "team-a");
  }
}

TEST_F(HandlersTest, ServiceAccountDeleteSkipsAndFailures) {
  auto sa = *k8s_->ServiceAccount("team-a", "default");
  // No "default" exists yet: nothing to write onto, and no failure; it is written once it exists.
  k8s_->RemoveServiceAccount("team-a", "default");
  Reset();
  SecretsWatcherPeer(w_).handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(sa));
  EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"get default SA delete event", "handle default SA delete",
                                                         "default SA not found, restored once it exists again"}));
  EXPECT_TRUE(Writes().empty());

  // The recorded version.
  auto sb = *k8s_->ServiceAccount("team-b", "default");
  ASSERT_FALSE(w_.SetResourceVersionToSkip(sb.metadata.uid, sb.metadata.resourceVersion));
  Reset();
  SecretsWatcherPeer(w_).handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(sb));
  // A deletion at the recorded version ends after two records. The namespace is not looked up, as
  // the empty call list below confirms.
  EXPECT_EQ(HandlerMessages(), (std::vector<std::string>{"get default SA delete event", "skip SA deletion"}));
  EXPECT_TRUE(NewCalls().empty());

  // A namespace on its way out, or gone.
  k8s_->SetNamespacePhase("team-b", "Terminating");
  for (const char* ns : {"team-b", "gone"}) {
    SCOPED_TRACE(ns);
    // Built by hand, since "gone" has no stored account. The version matches no record, so the
    // decision rests on the state of the namespace alone.
    k8s::ServiceAccount d;
    d.metadata.name = "default";
    d.metadata.namespace_ = ns;
    d.metadata.uid = std::string("uid-sa-") + ns;
    d.metadata.resourceVersion = "7";
    Reset();
    SecretsWatcherPeer(w_).handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(d));
    EXPECT_EQ(HandlerMessages().back(), "namespace has been deleted, skipping SA restore");
    EXPECT_TRUE(Writes().empty());
  }

  // Reading the namespace fails; recording the write fails.
  auto sd = *k8s_->ServiceAccount("default", "default");
  Reset();
  k8s_->fail = [](const std::string& op, const std::string&) { return op == "GetNamespace" ? boom() : errors::Error(); };
  SecretsWatcherPeer(w_).handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(sd));
  k8s_->fail = nullptr;
  EXPECT_EQ(Record("failed to process SA delete")["error"], "failed to get namespace: boom");
  Reset();
  locker_->fail = [](const std::string& op) { return op == "SetResourceVersion" ? boom() : errors::Error(); };
  SecretsWatcherPeer(w_).handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(sd));
  locker_->fail = nullptr;
  // For a deleted account a failed recording counts as a failed restore: the success message is
  // missing, although the write itself had gone through by then.
  EXPECT_EQ(Record("failed to process SA delete")["error"],
            "failed to set SA resource version to skip: failed to set resource version: boom");
  EXPECT_TRUE(sink_->WithMessage("default SA has been restored").empty());
  EXPECT_EQ(locker_->Held(), 0);
}

TEST_F(HandlersTest, FailedLockStopsTheHandlerAndLaterOnesWaitForTheBackoff) {
  WatcherTiming slow;
  // The back-off lasts a minute, far longer than this test runs, so the calls further down are
  // sure to fall within it.
  slow.LockRetryInitial = slow.LockRetryMax = 60s;
  SecretsWatcherPeer(w_).setTiming(slow);
  auto copy = MetadataOnly(PutCopy("team-a"));
  k8s_->RemoveSecret("team-a", "dorvo-auth");
  Reset();
  int attempts = 0;
  // The comma expression counts each attempt and then returns the failure. The count shows whether
  // later handlers really asked the store for the lock again.
  locker_->fail = [&](const std::string& op) { return op == "Lock" ? (attempts++, boom()) : errors::Error(); };
  SecretsWatcherPeer(w_).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));
  EXPECT_FALSE(sink_->WithMessage("failed to lock distributed mutex").empty());
  // Fails closed: nothing is read or written without the lock.
  EXPECT_TRUE(NewCalls().empty()) << NewCalls().front();
  EXPECT_FALSE(k8s_->Secret("team-a", "dorvo-auth").has_value());
  EXPECT_EQ(locker_->Unlocks(), 0);  // nothing held, nothing released

  // Within the back-off, later notifications do not wait for the lock again.
  SecretsWatcherPeer(w_).handlerUpdateSecret(copy, copy);
  // Two different handlers, one for secrets and one for accounts, follow the failed one. The
  // attempt count stays at 1, so the back-off applies to the watcher as a whole and not to a
  // single handler or object.
  SecretsWatcherPeer(w_).handlerSAUpdate(*k8s_->ServiceAccount("team-a", "default"),
                                         *k8s_->ServiceAccount("team-a", "default"));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(NewCalls().empty());
  locker_->fail = nullptr;
}

TEST_F(HandlersTest, NotificationsAndTheLockAreCountedInTheMetrics) {
  auto m = metrics::Metrics::New({"test", "test"});
  // A second watcher over the same fakes, because the fixture's own was built without metrics.
  SecretsWatcher w(log::Logger::ForSinks({sink_}, /*debug=*/true, {}, /*sample=*/false), k8s_, locker_,
                   WatcherOptions{.SkipOlderThan = 120s}, m);
  WatcherTiming slow;
  slow.LockRetryInitial = slow.LockRetryMax = 60s;
  SecretsWatcherPeer(w).setTiming(slow);
  auto copy = MetadataOnly(PutCopy("team-a"));
  // Renders the metrics anew on each call, so every check sees the current counts. A series that
  // does not exist yet reads as 0.
  auto at = [&](const char* handler, const char* outcome) {
    return testinfra::ParsePromText(m->Render()).valueOr0("qv_registry_adm_notifications_total",
                                               {{"handler", handler}, {"outcome", outcome}});
  };

  k8s_->RemoveSecret("team-a", "dorvo-auth");
  SecretsWatcherPeer(w).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(copy));  // re-created: a repair
  EXPECT_EQ(at("secret_delete", "repaired"), 1);
  auto now = *k8s_->Secret("team-a", "dorvo-auth");
  // The re-created copy has no record of its own, so one is placed here to make the next
  // notification a skip by recorded version.
  ASSERT_FALSE(locker_->SetResourceVersion(now.metadata.uid, now.metadata.resourceVersion));
  SecretsWatcherPeer(w).handlerUpdateSecret(MetadataOnly(now), MetadataOnly(now));  // at the recorded version
  EXPECT_EQ(at("secret_update", "skipped"), 1);
  const k8s::Secret teamB = MetadataOnly(PutCopy("team-b"));
  SecretsWatcherPeer(w).handlerUpdateSecret(teamB, teamB);
  EXPECT_EQ(at("secret_update", "skipped"), 2);  // handled, nothing to write

  locker_->fail = [](const std::string& op) { return op == "Lock" ? boom() : errors::Error(); };
  k8s::Secret earlier = MetadataOnly(now);
  // With equal versions this would be a resync of a version already handled, which is answered
  // from memory without the lock, and the failing lock would never be tried.
  earlier.metadata.resourceVersion = "1";  // a change, which the lock is needed for
  SecretsWatcherPeer(w).handlerUpdateSecret(earlier, MetadataOnly(now));
  locker_->fail = nullptr;
  EXPECT_EQ(at("secret_update", "failed"), 1);
  testinfra::PromText t = testinfra::ParsePromText(m->Render());
  EXPECT_EQ(t.valueOr0("qv_registry_adm_mutex_lock_failures_total"), 1);
  EXPECT_EQ(t.valueOr0("qv_registry_adm_repair_latency_seconds_count"), 1);
  // Four notifications went to the lock: the deletion, the two updates that were skipped, and the
  // one whose lock failed. The wait is thus counted for a failed attempt too, while the latency
  // above counts only the single repair.
  EXPECT_EQ(t.valueOr0("qv_registry_adm_mutex_wait_seconds_count"), 4);
}

// ---- reconcile passes -------------------------------------------------------------------------

struct ReconcileCase {
  const char* name;
  std::function<void(FakeK8sClient&)> arrange;  // on team-a, which starts fully provisioned
  bool flag = true;                             // the integration still exists
  bool copyAfter = true;                        // team-a then has a copy with the reference data
  bool referenceAfter = true;                   // and its `default` service account the reference
  int repaired = 0;
  bool recorded = true;  // the copy's version is recorded (a re-created copy is not)
};

// GoogleTest picks this up to print a parameter. Without it a failure message would show the raw
// bytes of the struct.
void PrintTo(const ReconcileCase& c, std::ostream* os) { *os << c.name; }

// The three informers over the fake cluster, synced, until `stop`.
std::unique_ptr<k8s::InformerFactory> SyncedInformers(FakeK8sClient& k8s, const ctx::Context& stop) {
  auto factory = k8s.NewInformerFactory(std::chrono::seconds(3600));
  // Requested before Start, as in client-go, where Start runs just the informers that were asked
  // for by then.
  factory->Namespaces();
  factory->Secrets();
  factory->ServiceAccounts();
  factory->Start(stop);
  EXPECT_TRUE(factory->Namespaces().WaitForCacheSync(stop));
  EXPECT_TRUE(factory->Secrets().WaitForCacheSync(stop));
  EXPECT_TRUE(factory->ServiceAccounts().WaitForCacheSync(stop));
  return factory;
}

class ReconcileTest : public HandlersTest, public ::testing::WithParamInterface<ReconcileCase> {
 protected:
  // What a start of watching does: the walk over the existing copies, then a reconcile pass over
  // the synced caches.
  int StartOfWatching() {
    auto [stop, fire] = ctx::Context::WithCancel(ctx::Context::Background());
    auto factory = SyncedInformers(*k8s_, stop);
    // The walk comes first and restores edited copies by itself. Such a repair is therefore not
    // part of the number returned here, which counts only what the reconcile pass did.
    EXPECT_FALSE(SecretsWatcherPeer(w_).setSecretVersionsFromCache(*factory));
    // No set of earlier findings is passed, so the pass repairs at once what it finds.
    // LaterPassesLeaveAFreshChangeToTheHandlersForOnePass covers the variant with such a set.
    int repaired = SecretsWatcherPeer(w_).reconcileNamespaces(stop, *factory);
    fire();
    return repaired;
  }
};

TEST_P(ReconcileTest, RepairsWhatNoNotificationReports) {
  const ReconcileCase& c = GetParam();
  PutCopy("team-a");
  PutCopy("team-b");
  // SetUp leaves the account in "default" without the reference. The pass would repair that as
  // well, and every expected count would be one too low.
  auto sa = *k8s_->ServiceAccount("default", "default");
  kubernetes::AppendAuthSecretReference(sa);
  k8s_->PutServiceAccount("default", sa);
  if (!c.flag) {
    ASSERT_FALSE(locker_->DeleteKey(SecretsWatcherEnabledKey));
  }
  c.arrange(*k8s_);
  Reset();
  const int setsBefore = locker_->Sets();

  EXPECT_EQ(StartOfWatching(), c.repaired);
  auto copy = k8s_->Secret("team-a", "dorvo-auth");
  // Absence and wrong data both count as "no copy" here, so the terminating namespace and the
  // deleted integration expect false.
  EXPECT_EQ(copy.has_value() && copy->data == kData, c.copyAfter);
  EXPECT_EQ(kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("team-a", "default")), c.referenceAfter);
  // Whatever the daemon wrote or accepted was recorded, so that its echo is skipped.
  if (copy && c.recorded) {
    EXPECT_EQ(locker_->Value(copy->metadata.uid), copy->metadata.resourceVersion);
  }
  EXPECT_EQ(locker_->Held(), 0);
  if (std::string(c.name) == "nothing_to_do") {
    // The walk reads each unrecorded copy and records it; the pass itself asks nothing and locks nothing.
    EXPECT_EQ(locker_->Locks(), 0);
    // The three records are those of the "default" copy and of the copies in team-a and team-b,
    // none of which was recorded before.
    EXPECT_EQ(locker_->Sets() - setsBefore, 3);
    for (const auto& call : NewCalls()) {
      EXPECT_TRUE(call.rfind("Get", 0) == 0 || call.rfind("List", 0) == 0) << call;
    }
  }
}

TEST_F(HandlersTest, LaterPassesLeaveAFreshChangeToTheHandlersForOnePass) {
  PutCopy("team-a");
  PutCopy("team-b");
  auto sa = *k8s_->ServiceAccount("default", "default");
  kubernetes::AppendAuthSecretReference(sa);
  k8s_->PutServiceAccount("default", sa);
  ASSERT_FALSE(locker_->CreateKey(SecretsWatcherEnabledKey));
  // Removed before the informers start, so the caches never contained this copy and no deletion
  // event for it is delivered.
  k8s_->RemoveSecret("team-a", "dorvo-auth");

  auto [stop, fire] = ctx::Context::WithCancel(ctx::Context::Background());
  auto factory = SyncedInformers(*k8s_, stop);
  // Carries the namespaces found wanting from one pass to the next. The first pass enters team-a
  // and returns 0, which gives the handler time to act; the second finds it there already and
  // repairs it. Without this, a pass could compete with a handler over a change that has just
  // arrived.
  std::set<std::string> seen;
  EXPECT_EQ(SecretsWatcherPeer(w_).reconcileNamespaces(stop, *factory, &seen), 0);  // first seen: the handler's turn
  EXPECT_EQ(seen, std::set<std::string>{"team-a"});
  EXPECT_FALSE(k8s_->Secret("team-a", "dorvo-auth").has_value());
  EXPECT_EQ(SecretsWatcherPeer(w_).reconcileNamespaces(stop, *factory, &seen), 1);  // still wanting: repaired
  EXPECT_TRUE(k8s_->Secret("team-a", "dorvo-auth").has_value());
  fire();
}

// ---- the memo of handled versions ----------------------------------------------------------------

// Each case starts with team-a as a create leaves it: the copy at V1 with V1 recorded and the
// reference in its `default` service account, both handled once (so both are in the memo).
struct MemoCase {
  const char* name;
  // Changes made after the memo was filled (by users, or by an operation on another replica).
  std::function<void(FakeK8sClient&, FakeResourceLocker&)> arrange;
  // The notifications delivered then; `before` is the copy as first handled.
  std::function<void(SecretsWatcher&, FakeK8sClient&, const k8s::Secret& before)> act;
  int locks = 0;                         // locks taken by `act`
  std::vector<std::string> writes = {};  // cluster writes made by `act`
  std::string tokenAfter = "id1";        // the copy's token_id afterwards
};

void PrintTo(const MemoCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's fakes and helpers with the case as parameter. Each case runs as a test of
// its own and so starts with an empty memo.
class MemoTest : public HandlersTest, public ::testing::WithParamInterface<MemoCase> {};

// Does the same as the fixture's MetadataOnly. The cases are lambdas at namespace scope and cannot
// reach a protected member of the fixture.
k8s::Secret metadataOnly(k8s::Secret s) {
  s.data.clear();
  s.type.clear();
  return s;
}

// Changes one entry behind the watcher's back. The stored secret gets a new version by this, which
// the cases rely on: that version is neither in the memo nor, unless a case adds it, in the
// records. The secret must exist.
void editToken(FakeK8sClient& k, const std::string& ns, const std::string& value) {
  auto s = *k.Secret(ns, "dorvo-auth");
  s.data["token_id"] = value;
  k.PutSecret(ns, s);
}

TEST_P(MemoTest, ResyncsSkipOnlyWhatWasHandledAtTheSameVersion) {
  const MemoCase& c = GetParam();
  const k8s::Secret copy = PutCopy("team-a");
  ASSERT_FALSE(locker_->SetResourceVersion(copy.metadata.uid, copy.metadata.resourceVersion));
  const k8s::ServiceAccount sa = *k8s_->ServiceAccount("team-a", "default");
  // The first handling of each object takes the lock, which the count of 2 below confirms. After
  // it, both versions are in the memo, so a lock taken by `act` can only come from something the
  // memo does not answer.
  SecretsWatcherPeer(w_).handlerUpdateSecret(metadataOnly(copy), metadataOnly(copy));
  SecretsWatcherPeer(w_).handlerSAUpdate(sa, sa);
  ASSERT_EQ(locker_->Locks(), 2);

  c.arrange(*k8s_, *locker_);
  // Placed after `arrange`, so that the calls of the arrangement do not count as writes of the
  // watcher.
  Reset();
  const int locks = locker_->Locks();
  c.act(w_, *k8s_, metadataOnly(copy));
  EXPECT_EQ(locker_->Locks() - locks, c.locks);
  EXPECT_EQ(Writes(), c.writes);
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->data.at("token_id"), c.tokenAfter);
  EXPECT_TRUE(kubernetes::HasAuthSecretReference(*k8s_->ServiceAccount("team-a", "default")));
  EXPECT_EQ(locker_->Held(), 0);
}

// The last argument turns the case name into part of the test name. GoogleTest allows only
// letters, digits and underscores there and requires the names to be unique, hence the snake_case.
INSTANTIATE_TEST_SUITE_P(
    Races, MemoTest,
    ::testing::Values(
        // Nothing changed: no lock, no record read, no API call.
        MemoCase{"quiet_resync",
                 [](FakeK8sClient&, FakeResourceLocker&) {},
                 [](SecretsWatcher& w, FakeK8sClient& k, const k8s::Secret& before) {
                   SecretsWatcherPeer(w).handlerUpdateSecret(before, before);
                   auto sa = *k.ServiceAccount("team-a", "default");
                   SecretsWatcherPeer(w).handlerSAUpdate(sa, sa);
                 }},
        // An update on another replica wrote the copy and then its record, under the mutex. The
        // resync still carries the cached copy: it must not restore over that write; the change's
        // own notification then finds the record.
        MemoCase{"stale_resync_after_an_operation_wrote_copy_and_record",
                 [](FakeK8sClient& k, FakeResourceLocker& l) {
                   editToken(k, "team-a", "rotated");
                   auto now = *k.Secret("team-a", "dorvo-auth");
                   ASSERT_FALSE(l.SetResourceVersion(now.metadata.uid, now.metadata.resourceVersion));
                 },
                 [](SecretsWatcher& w, FakeK8sClient& k, const k8s::Secret& before) {
                   // Both states are at the first version, which the memo holds, so no lock is
                   // taken. The next call is a change to the rotated version: it takes the one
                   // expected lock, finds the record made by the other replica and leaves
                   // "rotated" in place.
                   SecretsWatcherPeer(w).handlerUpdateSecret(before, before);
                   SecretsWatcherPeer(w).handlerUpdateSecret(before, metadataOnly(*k.Secret("team-a", "dorvo-auth")));
                 },
                 1, {}, "rotated"},
        // A user's edit arrives as a change, which the memo never answers.
        MemoCase{"edit_arrives_as_a_change",
                 [](FakeK8sClient& k, FakeResourceLocker&) { editToken(k, "team-a", "stolen"); },
                 [](SecretsWatcher& w, FakeK8sClient& k, const k8s::Secret& before) {
                   // The record still names the first version while the copy is at a newer one.
                   // The edit is therefore taken as foreign and overwritten with the reference
                   // data, which brings "id1" back.
                   SecretsWatcherPeer(w).handlerUpdateSecret(before, metadataOnly(*k.Secret("team-a", "dorvo-auth")));
                 },
                 1, {"UpdateSecret team-a/dorvo-auth"}},
        // The change was only seen by a relist: the resync is at a version the memo does not hold.
        MemoCase{"resync_at_a_version_not_handled",
                 [](FakeK8sClient& k, FakeResourceLocker&) { editToken(k, "team-a", "stolen"); },
                 [](SecretsWatcher& w, FakeK8sClient& k, const k8s::Secret&) {
                   auto now = metadataOnly(*k.Secret("team-a", "dorvo-auth"));
                   SecretsWatcherPeer(w).handlerUpdateSecret(now, now);
                 },
                 1, {"UpdateSecret team-a/dorvo-auth"}},
        // A repair that failed leaves nothing in the memo: the next resync repairs.
        MemoCase{"failed_repair_is_tried_again_by_the_resync",
                 [](FakeK8sClient& k, FakeResourceLocker&) {
                   editToken(k, "team-a", "stolen");
                   // Only the update is refused, so the first attempt gets through the lock and
                   // the comparison and fails at the write. `act` removes the hook before the
                   // second attempt.
                   k.fail = [](const std::string& op, const std::string&) {
                     return op == "UpdateSecret" ? boom() : errors::Error();
                   };
                 },
                 [](SecretsWatcher& w, FakeK8sClient& k, const k8s::Secret& before) {
                   auto now = metadataOnly(*k.Secret("team-a", "dorvo-auth"));
                   SecretsWatcherPeer(w).handlerUpdateSecret(before, now);
                   k.fail = nullptr;
                   // The same version is delivered as a resync. Had the failed attempt put it into
                   // the memo, this call would return at once and the edit would stay; instead a
                   // second lock and a second write are expected.
                   SecretsWatcherPeer(w).handlerUpdateSecret(now, now);
                 },
                 2, {"UpdateSecret team-a/dorvo-auth", "UpdateSecret team-a/dorvo-auth"}},
        // The service account lost the reference: its change is repaired.
        MemoCase{"reference_removed",
                 [](FakeK8sClient& k, FakeResourceLocker&) {
                   auto sa = *k.ServiceAccount("team-a", "default");
                   sa.imagePullSecrets = {{"other"}};
                   k.PutServiceAccount("team-a", sa);
                 },
                 [](SecretsWatcher& w, FakeK8sClient& k, const k8s::Secret&) {
                   auto now = *k.ServiceAccount("team-a", "default");
                   auto before = now;
                   // Any version other than the current one will do. It makes the notification a
                   // change, as an informer would deliver the loss of the reference.
                   before.metadata.resourceVersion = "1";
                   SecretsWatcherPeer(w).handlerSAUpdate(before, now);
                 },
                 1, {"UpdateServiceAccount team-a/default"}},
        // Deleted and re-created by a user: the new object has a UID of its own.
        MemoCase{"copy_deleted_then_resynced",
                 [](FakeK8sClient& k, FakeResourceLocker&) { k.RemoveSecret("team-a", "dorvo-auth"); },
                 [](SecretsWatcher& w, FakeK8sClient& k, const k8s::Secret& before) {
                   k8s::Secret gone = before;
                   gone.metadata.resourceVersion = "999";  // a deletion carries a version of its own
                   // The version differs from the recorded one, so the deletion is not taken for
                   // one to skip and the copy is created again. Of the two resyncs that follow,
                   // the first takes the second lock and the other is answered from the memo,
                   // which gives two locks and one write in all.
                   SecretsWatcherPeer(w).handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(gone));
                   auto now = metadataOnly(*k.Secret("team-a", "dorvo-auth"));
                   SecretsWatcherPeer(w).handlerUpdateSecret(now, now);  // not the daemon's record: judged once
                   SecretsWatcherPeer(w).handlerUpdateSecret(now, now);  // then remembered
                 },
                 2, {"CreateSecret team-a/dorvo-auth"}}),
    [](const ::testing::TestParamInfo<MemoCase>& i) { return std::string(i.param.name); });

// The "default" copy deleted while nobody watched (the informer reports a final state it did not
// see) and made anew with other data: copies the daemon itself wrote and recorded follow it at the
// next resync, and at the resync after that nothing is asked again.
TEST_F(HandlersTest, CopiesFollowADefaultCopyMadeAnewInAWatchGap) {
  SecretsWatcherPeer p(w_);
  std::vector<k8s::Secret> copies;
  for (const char* ns : {"team-a", "team-b"}) {
    auto c = PutCopy(ns);
    ASSERT_FALSE(locker_->SetResourceVersion(c.metadata.uid, c.metadata.resourceVersion));
    copies.push_back(metadataOnly(c));
    // At this point each copy is both recorded in the store and held in the memo. Either would be
    // enough to skip a resync, so the test fails unless the change of the "default" copy overrides
    // both.
    p.handlerUpdateSecret(copies.back(), copies.back());  // remembered as handled
  }
  const auto oldDefault = *k8s_->Secret("default", "dorvo-auth");
  // Tells the watcher which "default" copy it has to do with, before that copy is replaced.
  p.handlerSecretAdd(metadataOnly(oldDefault));

  // Gone in the gap, back with a new token.
  k8s_->RemoveSecret("default", "dorvo-auth");
  p.handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(
      k8s::DeletedFinalStateUnknown<k8s::Secret>{"default/dorvo-auth", metadataOnly(oldDefault)}));
  k8s::Secret fresh = ref_;
  // The new secret must not carry the identity of the old one, as a secret made anew in a real
  // cluster has a UID of its own.
  fresh.metadata.uid.clear();
  fresh.data["token_id"] = "id-new";
  k8s_->PutSecret("default", fresh);
  p.handlerSecretAdd(metadataOnly(*k8s_->Secret("default", "dorvo-auth")));

  Reset();
  // The notifications are the same as before the gap, at unchanged versions. Nothing in them shows
  // that the copies are out of date.
  for (const auto& c : copies) p.handlerUpdateSecret(c, c);  // the resync
  EXPECT_EQ(Writes(), (std::vector<std::string>{"UpdateSecret team-a/dorvo-auth", "UpdateSecret team-b/dorvo-auth"}));
  for (const char* ns : {"team-a", "team-b"}) EXPECT_EQ(k8s_->Secret(ns, "dorvo-auth")->data.at("token_id"), "id-new");

  // The next resync (of the restored versions) asks nothing.
  Reset();
  // The restoring writes gave the copies new versions and recorded them. Those are accepted
  // without a cluster call, so the comparison after a change of "default" happens once and not at
  // every resync.
  for (const char* ns : {"team-a", "team-b"}) {
    auto now = metadataOnly(*k8s_->Secret(ns, "dorvo-auth"));
    p.handlerUpdateSecret(now, now);
  }
  EXPECT_TRUE(NewCalls().empty()) << ::testing::PrintToString(NewCalls());
}

// A copy the daemon wrote stays recorded at its version, but the record no longer vouches for it
// once the "default" copy changed (an update that failed after "default"): the resync compares.
TEST_F(HandlersTest, ResyncOfARecordedCopyComparesAfterTheDefaultCopyChanged) {
  SecretsWatcherPeer p(w_);
  auto c = PutCopy("team-a");
  ASSERT_FALSE(locker_->SetResourceVersion(c.metadata.uid, c.metadata.resourceVersion));
  auto copy = metadataOnly(c);
  p.handlerUpdateSecret(copy, copy);
  // An operation rewrote "default" and recorded it, then failed before team-a.
  const auto before = metadataOnly(*k8s_->Secret("default", "dorvo-auth"));
  auto d = *k8s_->Secret("default", "dorvo-auth");
  d.data["token_id"] = "id2";
  k8s_->PutSecret("default", d);
  d = *k8s_->Secret("default", "dorvo-auth");
  // The new "default" version is recorded, as an operation would do it. The notification about it
  // must still end the trust in the older copies, even though it reports a write of the daemon
  // itself.
  ASSERT_FALSE(locker_->SetResourceVersion(d.metadata.uid, d.metadata.resourceVersion));
  p.handlerUpdateSecret(before, metadataOnly(d));

  Reset();
  // The copy is at its recorded version and was handled before, and still it is compared and
  // rewritten: it holds "id1" while the reference now holds "id2".
  p.handlerUpdateSecret(copy, copy);
  EXPECT_EQ(Writes(), std::vector<std::string>{"UpdateSecret team-a/dorvo-auth"});
  EXPECT_EQ(k8s_->Secret("team-a", "dorvo-auth")->data.at("token_id"), "id2");
}

TEST_F(HandlersTest, RecordsOfDeletedObjectsGo) {
  SecretsWatcherPeer p(w_);
  auto c = PutCopy("team-a");
  auto sa = *k8s_->ServiceAccount("team-a", "default");
  ASSERT_FALSE(locker_->SetResourceVersion(c.metadata.uid, c.metadata.resourceVersion));
  ASSERT_FALSE(locker_->SetResourceVersion(sa.metadata.uid, sa.metadata.resourceVersion));
  // The namespace goes: its objects' deletions arrive while it terminates.
  k8s_->RemoveSecret("team-a", "dorvo-auth");
  // Both deletions arrive at exactly the recorded versions, so the handlers restore nothing. The
  // records are removed all the same; since UIDs are not reused, they would otherwise pile up in
  // the store.
  p.handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(c));
  p.handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(sa));
  EXPECT_FALSE(locker_->Has(c.metadata.uid));
  EXPECT_FALSE(locker_->Has(sa.metadata.uid));
  // Also when the lock could not be had, and for a final state nobody saw.
  auto other = PutCopy("team-b");
  ASSERT_FALSE(locker_->SetResourceVersion(other.metadata.uid, other.metadata.resourceVersion));
  locker_->fail = [](const std::string& op) { return op == "Lock" ? boom() : errors::Error(); };
  p.handlerSecretDelete(k8s::DeletedObject<k8s::Secret>(
      k8s::DeletedFinalStateUnknown<k8s::Secret>{"team-b/dorvo-auth", other}));
  EXPECT_FALSE(locker_->Has(other.metadata.uid));
}

// A deleted `default` service account: its pull secrets, labels and annotations go back onto the
// account that exists again, never over a newer state, and only while the integration exists.
TEST_F(HandlersTest, DeletedAccountIsWrittenBackOntoTheOneThatExistsAgain) {
  SecretsWatcherPeer p(w_);
  PutCopy("team-a");
  auto old = *k8s_->ServiceAccount("team-a", "default");
  old.metadata.labels = {{"team", "a"}};
  k8s_->PutServiceAccount("team-a", old);
  old = *k8s_->ServiceAccount("team-a", "default");
  k8s_->RemoveServiceAccount("team-a", "default");
  // No account exists to write onto, so the watcher keeps the deleted account's state for later.
  // The update handler below finishes the work once an account of that name appears.
  p.handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(old));
  EXPECT_FALSE(k8s_->ServiceAccount("team-a", "default"));  // nothing to write onto yet

  // The controller makes it again; its resync (or change) brings the rest back.
  k8s::ServiceAccount made;
  made.metadata.name = "default";
  // A UID different from the old one: the kept state is matched by namespace and not by the
  // identity of the account.
  made.metadata.uid = "uid-new";
  k8s_->PutServiceAccount("team-a", made);
  made = *k8s_->ServiceAccount("team-a", "default");
  p.handlerSAUpdate(made, made);
  auto now = *k8s_->ServiceAccount("team-a", "default");
  EXPECT_EQ(now.metadata.uid, "uid-new");
  EXPECT_EQ(now.metadata.labels.at("team"), "a");
  // The new account had no pull secrets at all. Both entries come from the deleted one, which held
  // "other" from the setup and the reference from PutCopy.
  EXPECT_EQ(now.imagePullSecrets, (std::vector<k8s::LocalObjectReference>{{"other"}, {"dorvo-auth"}}));
  EXPECT_EQ(locker_->Value("uid-new"), now.metadata.resourceVersion);

  // The namespace itself goes before its account comes back: a namespace made later under the
  // same name starts clean.
  old.metadata.namespace_ = "team-a";
  k8s_->RemoveServiceAccount("team-a", "default");
  p.handlerSADelete(k8s::DeletedObject<k8s::ServiceAccount>(old));
  k8s::Namespace gone;
  gone.metadata.name = "team-a";
  // Drops the state kept for team-a. Without this step, the label and "other" would reappear on
  // the account created next.
  p.handlerNamespaceDelete(k8s::DeletedObject<k8s::Namespace>(gone));
  made.metadata.uid = "uid-newer";
  // `made` was read back from the store earlier and carries that version and the restored fields.
  // Clearing them turns it into a newly created, empty account.
  made.metadata.resourceVersion.clear();
  made.imagePullSecrets.clear();
  made.metadata.labels.clear();
  k8s_->PutServiceAccount("team-a", made);
  made = *k8s_->ServiceAccount("team-a", "default");
  p.handlerSAUpdate(made, made);
  now = *k8s_->ServiceAccount("team-a", "default");
  EXPECT_FALSE(now.metadata.labels.contains("team"));
  // Only the usual repair is left: the reference is added, and neither "other" nor the label of
  // the earlier account returns.
  EXPECT_EQ(now.imagePullSecrets, (std::vector<k8s::LocalObjectReference>{{"dorvo-auth"}}));
}

// A copy without a record (made by a handler) is remembered as equal to the "default" copy; once
// the "default" copy changes, it is compared again, as it was before there was a memo.
TEST_F(HandlersTest, MemoOfUnrecordedCopiesEndsWithAChangeOfTheDefaultCopy) {
  const k8s::Secret copy = metadataOnly(PutCopy("team-b"));
  // The first handling reads the copy and the reference and finds them equal. The second, after
  // Reset, makes no call, so the result was remembered although no version was recorded.
  SecretsWatcherPeer(w_).handlerUpdateSecret(copy, copy);
  Reset();
  SecretsWatcherPeer(w_).handlerUpdateSecret(copy, copy);
  EXPECT_TRUE(NewCalls().empty());

  const k8s::Secret before = metadataOnly(*k8s_->Secret("default", "dorvo-auth"));
  editToken(*k8s_, "default", "id2");
  SecretsWatcherPeer(w_).handlerUpdateSecret(before, metadataOnly(*k8s_->Secret("default", "dorvo-auth")));
  // Exactly one, counted since the last Reset. The warning shows that the change of "default"
  // reached its own branch, where the memo of unrecorded copies ends.
  EXPECT_EQ(sink_->WithMessage("registry auth secret has been updated in default namespace, skip it").size(), 1u);
  Reset();
  SecretsWatcherPeer(w_).handlerUpdateSecret(copy, copy);
  EXPECT_EQ(Writes(), std::vector<std::string>{"UpdateSecret team-b/dorvo-auth"});
  EXPECT_EQ(k8s_->Secret("team-b", "dorvo-auth")->data.at("token_id"), "id2");
}

// ---- the start-up walk over the synced caches ------------------------------------------------------

TEST_F(HandlersTest, CacheWalkReadsOnlyCopiesWhoseRecordDiffers) {
  RecordDefaultCopy();
  const k8s::Secret a = PutCopy("team-a");  // recorded at its version, as a create leaves it
  ASSERT_FALSE(locker_->SetResourceVersion(a.metadata.uid, a.metadata.resourceVersion));
  const k8s::Secret b = PutCopy("team-b");  // made by a handler: no record
  AddNamespaceWithSA("team-c");
  PutCopy("team-c");
  // The copy gets a version without a record, like that of team-b. Only its data tells the two
  // apart, so the walk has to read both to decide which to record and which to restore.
  editToken(*k8s_, "team-c", "stolen");  // edited while nobody watched
  auto [stop, fire] = ctx::Context::WithCancel(ctx::Context::Background());
  auto factory = SyncedInformers(*k8s_, stop);
  Reset();
  const int sets = locker_->Sets();

  ASSERT_FALSE(SecretsWatcherPeer(w_).setSecretVersionsFromCache(*factory));
  // team-a costs nothing; team-b and team-c are read, with the "default" copy read once.
  std::vector<std::string> reads;
  // Only single reads are of interest. Listing calls are left out, and sorting makes the
  // comparison independent of the order in which the copies are read.
  for (const auto& call : NewCalls()) {
    if (call.rfind("Get", 0) == 0) reads.push_back(call);
  }
  std::sort(reads.begin(), reads.end());
  // Five reads: the walk reads the copies of team-b and team-c and the "default" copy once for
  // both, which makes three. Restoring team-c reads that copy and the "default" copy once more.
  EXPECT_EQ(reads, (std::vector<std::string>{"GetSecret default/dorvo-auth", "GetSecret default/dorvo-auth",
                                             "GetSecret team-b/dorvo-auth", "GetSecret team-c/dorvo-auth",
                                             "GetSecret team-c/dorvo-auth"}))
      << "the restore of team-c reads it and the default copy again, under the lock";
  EXPECT_EQ(k8s_->Secret("team-c", "dorvo-auth")->data.at("token_id"), "id1");  // restored
  EXPECT_EQ(locker_->Value(b.metadata.uid), b.metadata.resourceVersion);        // recorded
  EXPECT_EQ(locker_->Sets() - sets, 2);  // team-b by the walk, team-c by the restore

  // Copies recorded at their versions (before or by the walk) and service accounts that hold the
  // reference are remembered: their resyncs take no lock. One without it still does.
  const int locks = locker_->Locks();
  SecretsWatcherPeer(w_).handlerUpdateSecret(metadataOnly(a), metadataOnly(a));
  SecretsWatcherPeer(w_).handlerUpdateSecret(metadataOnly(b), metadataOnly(b));
  const auto sa = *k8s_->ServiceAccount("team-a", "default");
  SecretsWatcherPeer(w_).handlerSAUpdate(sa, sa);
  EXPECT_EQ(locker_->Locks(), locks);
  // An account that lacks the reference must not be remembered by the walk. Its resync takes a
  // lock and gets repaired.
  const auto bare = *k8s_->ServiceAccount("default", "default");  // no reference in this fixture
  SecretsWatcherPeer(w_).handlerSAUpdate(bare, bare);
  EXPECT_EQ(locker_->Locks(), locks + 1);
  fire();
}

TEST_F(HandlersTest, CacheWalkKeepsNewerRecordsAndStopsAtAFailure) {
  RecordDefaultCopy();
  const k8s::Secret a = PutCopy("team-a");
  const k8s::Secret b = PutCopy("team-b");
  // A record that does not match the copy's version, so the walk has to read this copy and will
  // want to replace the record.
  ASSERT_FALSE(locker_->SetResourceVersion(a.metadata.uid, "stale"));
  auto [stop, fire] = ctx::Context::WithCancel(ctx::Context::Background());
  auto factory = SyncedInformers(*k8s_, stop);

  // An operation records team-a's copy while the walk runs: its record is newer and stays.
  bool written = false;
  // The hook serves as a point in time, not as a failure: at the walk's first attempt to record
  // something, another writer records team-a. The inner call enters this hook again, and because
  // `written` is set before it, the recursion ends there.
  locker_->fail = [&](const std::string& op) {
    if (op == "SetResourceVersion" && !written) {
      written = true;
      EXPECT_FALSE(locker_->SetResourceVersion(a.metadata.uid, "newer"));
    }
    return errors::Error();
  };
  EXPECT_FALSE(SecretsWatcherPeer(w_).setSecretVersionsFromCache(*factory));
  locker_->fail = nullptr;
  EXPECT_EQ(locker_->Value(a.metadata.uid), "newer");
  // Only the newer record is spared. The copy in team-b, which nobody else touched, is recorded by
  // the same walk as usual.
  EXPECT_EQ(locker_->Value(b.metadata.uid), b.metadata.resourceVersion);

  struct Case {
    const char* name;
    std::string lockerFail;
    bool k8sFail;
    std::string error;
  } cases[] = {
      {"revision", "CurrentRevision", false, "failed to get store revision: boom"},
      {"records", "GetResourceVersion", false, "failed to get resource version: boom"},
      {"read", "", true, "failed to get auth secret from namespace team-a: boom"},
      {"record", "SetResourceVersion", false, "failed to set resource version: boom"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Puts the record out of step with the copy's version before each case, since a matching one
    // would spare team-a the read and the write that the last two cases make fail.
    ASSERT_FALSE(locker_->SetResourceVersion(a.metadata.uid, "other"));  // team-a must be read
    locker_->fail = [&](const std::string& op) { return op == cs.lockerFail ? boom() : errors::Error(); };
    if (cs.k8sFail) {
      k8s_->fail = [](const std::string& op, const std::string&) { return op == "GetSecret" ? boom() : errors::Error(); };
    }
    // The first failure ends the walk and is returned to the caller with its text. It is not just
    // logged, so the start of watching can react to it.
    EXPECT_EQ(SecretsWatcherPeer(w_).setSecretVersionsFromCache(*factory).message(), cs.error);
    locker_->fail = nullptr;
    k8s_->fail = nullptr;
  }
  fire();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconcileTest,
    ::testing::Values(
        ReconcileCase{"nothing_to_do", [](FakeK8sClient&) {}},
        ReconcileCase{"copy_deleted_during_a_gap", [](FakeK8sClient& k) { k.RemoveSecret("team-a", "dorvo-auth"); },
                      true, true, true, 1, false},
        // Restored by the walk rather than recorded as the daemon's own.
        ReconcileCase{"copy_edited_during_a_gap",
                      [](FakeK8sClient& k) {
                        // The expected repairs stay at the default of 0: the walk has already
                        // restored the data when the reconcile pass looks, and the restored
                        // version is recorded.
                        auto s = *k.Secret("team-a", "dorvo-auth");
                        s.data["token_id"] = "stolen";
                        k.PutSecret("team-a", s);
                      }},
        ReconcileCase{"reference_removed_during_a_gap",
                      [](FakeK8sClient& k) {
                        // The copy is untouched and gets recorded by the walk. The one repair
                        // counted is the reference that the pass puts back into the account.
                        auto sa = *k.ServiceAccount("team-a", "default");
                        sa.imagePullSecrets = {{"other"}};
                        k.PutServiceAccount("team-a", sa);
                      },
                      true, true, true, 1},
        ReconcileCase{"terminating_namespace",
                      [](FakeK8sClient& k) {
                        // The missing copy would call for a repair, but the namespace is on its
                        // way out. No copy comes back, nothing is counted, and the account keeps
                        // the reference it had.
                        k.RemoveSecret("team-a", "dorvo-auth");
                        k.SetNamespacePhase("team-a", "Terminating");
                      },
                      true, false, true, 0},
        ReconcileCase{"integration_deleted_meanwhile",
                      [](FakeK8sClient& k) { k.RemoveSecret("team-a", "dorvo-auth"); }, false, false, true, 0}),
    [](const ::testing::TestParamInfo<ReconcileCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv::watcher
