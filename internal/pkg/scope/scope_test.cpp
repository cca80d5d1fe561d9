// The scope's answers from names, labels and annotations, and what it refuses at start-up.
#include "internal/pkg/scope/scope.h"

#include <gtest/gtest.h>

namespace qv::scope {
namespace {

// Each pattern form is paired with a near miss: "ci-*" accepts "ci-" because the star may match
// nothing, and refuses "team-ci-1" because the whole name has to match.
TEST(MatchPatternTest, ShellPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"kube-system", "kube-system", true}, {"kube-system", "kube-system2", false},
      {"ci-*", "ci-1234", true},            {"ci-*", "ci-", true},
      {"ci-*", "team-ci-1", false},         {"*-tmp", "build-tmp", true},
      {"ns-?", "ns-a", true},               {"ns-?", "ns-ab", false},
      {"ns-[ab]", "ns-b", true},            {"ns-[ab]", "ns-c", false},
      {"ns-[!ab]", "ns-c", true},           {"*", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// Every selector is judged against three label sets: team x with more labels, team y alone, and no
// labels. The last one separates the operators that accept an absent key ("!=", "notin", "!") from
// those that need it.
TEST(SelectorTest, ParsesAndMatchesTheAPISyntax) {
  const Labels teamX = {{"team", "x"}, {"tier", "web"}, {"example.com/owner", "ops"}};
  const Labels teamY = {{"team", "y"}};
  const Labels none = {};
  struct Case {
    const char* text;
    bool x, y, empty;
  } cases[] = {
      {"", true, true, true},
      {"team=x", true, false, false},
      {"team==x", true, false, false},
      {"team!=x", false, true, true},  // absent key matches "!="
      {"team in (x, y)", true, true, false},
      {"team notin (x)", false, true, true},
      {"team", true, true, false},
      {"!team", false, false, true},
      {" team = x , tier ", true, false, false},
      {"example.com/owner=ops", true, false, false},
      {"team in (x,)", true, false, false},
      {"tier=", false, false, false},
  };
  for (const auto& c : cases) {
    auto s = Selector::Parse(c.text);
    // Asserted before the arrow operator below uses the parsed selector.
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->Matches(teamX), c.x) << c.text;
    EXPECT_EQ(s->Matches(teamY), c.y) << c.text;
    // "team in (x,)" and "tier=" list an empty value yet expect false here, since an absent label
    // is not an empty one.
    EXPECT_EQ(s->Matches(none), c.empty) << c.text;
  }
}

// The offsets count from 0 in the text as given: in "team in (x y)" the stray y stands at 11, and
// where the text ends too early the offset is its length, as 10 for "team in (x".
TEST(SelectorTest, RefusesBadInputNamingThePlace) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"team=x,", "at 7: expected a label key, found the end"},
      {",team", "at 0: expected a label key, found \",\""},
      {"team x", "at 5: expected an operator (=, ==, !=, in, notin), \",\" or the end, found \"x\""},
      {"team in x", "at 8: expected \"(\", found \"x\""},
      {"team in (x", "at 10: expected \",\" or \")\", found the end"},
      {"team in (x y)", "at 11: expected \",\" or \")\", found \"y\""},
      {"-team=x", "at 0: invalid label key \"-team\""},
      {"Upper.Prefix/a=b", "at 0: invalid label key \"Upper.Prefix/a\""},
      {"team=x_", "at 5: invalid label value \"x_\""},
      {"team=x=y", "at 6: expected \",\" or the end, found \"=\""},
      {"!team=x", "at 5: expected \",\" or the end, found \"=\""},
      {"team=(x)", "at 5: expected \",\" or the end, found \"(\""},
  };
  for (const auto& c : cases) {
    auto s = Selector::Parse(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    // Compares the whole message, so a change to the parser's wording or to the wrapping in
    // Selector::Parse shows up here.
    EXPECT_EQ(s.error().message(), "invalid label selector \"" + std::string(c.text) + "\": " + c.why) << c.text;
  }
  // The two sides of the limit on a value: 64 characters are refused and 63 accepted.
  EXPECT_FALSE(Selector::Parse("k=" + std::string(64, 'v')).ok());
  EXPECT_TRUE(Selector::Parse("k=" + std::string(63, 'v')).ok());
}

// Holds the default-constructed Scope and the one built from default Settings to the same answer;
// the two take their defaults from separate declarations.
TEST(ScopeTest, DefaultIsEveryNamespaceAndTheDefaultAccount) {
  Scope s;
  EXPECT_TRUE(s.IsDefault());
  EXPECT_TRUE(s.NamespaceInScope("kube-system", {}, {}));
  EXPECT_TRUE(s.AccountInScope("default", {}));
  // The opt-in annotation is present but not honoured, because the setting for it is off.
  EXPECT_FALSE(s.AccountInScope("builder", {{kPullSecretAnnotation, "true"}}));
  EXPECT_EQ(s.AccountFieldSelectorName(), "default");
  EXPECT_FALSE(s.ListsAccounts());
  auto built = Scope::New({});
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(built->IsDefault());
}

TEST(ScopeTest, NamespacesByNamePatternAnnotationAndSelector) {
  // The accounts are left out and so stay at "default"; IsDefault is false because of the
  // namespace settings alone.
  auto s = Scope::New({.excludeNamespaces = {"kube-system", "ci-*"}, .namespaceSelector = "team in (x)"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->IsDefault());
  const Labels teamX = {{"team", "x"}};
  const Labels out = {{kExcludeAnnotation, "true"}};
  struct Case {
    const char* name;
    Labels labels, annotations;
    bool in;
  } cases[] = {
      {"team-x", teamX, {}, true},
      {"kube-system", teamX, {}, false},
      {"ci-42", teamX, {}, false},
      {"team-y", {{"team", "y"}}, {}, false},
      {"unlabelled", {}, {}, false},
      {"team-x", teamX, out, false},
      {"team-x", teamX, {{kExcludeAnnotation, "false"}}, true},
      // The source copy's namespace: never out, whatever its labels and annotations.
      {"default", {}, out, true},
  };
  // The kube-system and ci-42 cases carry the label the selector wants, so only the exclusion list
  // can put them out; "unlabelled" is out because "in" needs the key.
  for (const auto& c : cases) EXPECT_EQ(s->NamespaceInScope(c.name, c.labels, c.annotations), c.in) << c.name;
  // The annotation also works in the default scope, without a restart.
  EXPECT_FALSE(Scope().NamespaceInScope("team-x", {}, out));

  // A cache keeps what the scope judges by, and judges the same from it.
  Labels labels = {{"team", "x"}, {"tier", "web"}};
  // One entry of each map is judged by the scope and one is not, so the trim has something to keep
  // and something to drop.
  Labels annotations = {{kExcludeAnnotation, "true"}, {"kubectl.kubernetes.io/last-applied-configuration", "{}"}};
  s->TrimNamespaceMeta(labels, annotations);
  EXPECT_EQ(labels, (Labels{{"team", "x"}}));
  EXPECT_EQ(annotations, (Labels{{kExcludeAnnotation, "true"}}));
  Labels none = {{"tier", "web"}};
  Labels noAnnotations;
  // Without a selector no label is judged, so even "tier" goes.
  Scope().TrimNamespaceMeta(none, noAnnotations);
  EXPECT_TRUE(none.empty());
}

// Covers the four ways to choose accounts: several names, one name, "*", and the annotation on top
// of the default name.
TEST(ScopeTest, AccountsByListAllAndAnnotation) {
  const Labels optIn = {{kPullSecretAnnotation, "true"}};
  auto named = Scope::New({.serviceAccounts = {"builder", "default"}});
  ASSERT_TRUE(named.ok());
  // Given as builder, default and returned with "default" in front, as Scope::New reorders them.
  EXPECT_EQ(named->AccountNames(), (std::vector<std::string>{"default", "builder"}));
  EXPECT_TRUE(named->AccountInScope("builder", {}));
  EXPECT_FALSE(named->AccountInScope("deployer", optIn));
  EXPECT_EQ(named->AccountFieldSelectorName(), "");  // two names: no single field selector
  EXPECT_TRUE(named->DefaultAccountByName());

  auto one = Scope::New({.serviceAccounts = {"builder"}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->AccountFieldSelectorName(), "builder");
  EXPECT_FALSE(one->DefaultAccountByName());
  // Naming only "builder" replaces the default list instead of adding to it.
  EXPECT_FALSE(one->AccountInScope("default", {}));

  auto all = Scope::New({.serviceAccounts = {"*"}});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->AccountInScope("anything", {}));
  EXPECT_TRUE(all->ListsAccounts());
  EXPECT_TRUE(all->DefaultAccountByName());

  auto annotated = Scope::New({.accountAnnotation = true});
  ASSERT_TRUE(annotated.ok());
  EXPECT_TRUE(annotated->AccountInScope("default", {}));
  EXPECT_TRUE(annotated->AccountInScope("deployer", optIn));
  // Only the exact value "true" opts in; "yes" does not.
  EXPECT_FALSE(annotated->AccountInScope("deployer", {{kPullSecretAnnotation, "yes"}}));
  EXPECT_TRUE(annotated->ListsAccounts());
  // One name is configured, yet no field selector may be used: it would hide the annotated
  // accounts from the informer.
  EXPECT_EQ(annotated->AccountFieldSelectorName(), "");
}

// Each case breaks one rule of Scope::New and leaves the other settings at their defaults, so the
// expected message can only come from that rule. "d*" stands second in its list, which shows that
// entries after the first are checked too.
TEST(ScopeTest, RefusesWhatCannotWork) {
  struct Case {
    Settings s;
    const char* why;
  } cases[] = {
      {{.excludeNamespaces = {"default"}},
       "dorvo_integration.namespaces.exclude: \"default\" excludes the namespace \"default\", which holds the source "
       "copy of the auth secret and cannot be excluded"},
      {{.excludeNamespaces = {"kube-system", "d*"}},
       "dorvo_integration.namespaces.exclude: \"d*\" excludes the namespace \"default\", which holds the source copy "
       "of the auth secret and cannot be excluded"},
      {{.excludeNamespaces = {""}}, "dorvo_integration.namespaces.exclude: empty entry"},
      {{.namespaceSelector = "team in"},
       "dorvo_integration.namespaces.selector: invalid label selector \"team in\": at 7: expected \"(\", found the end"},
      {{.serviceAccounts = {"*", "default"}},
       "dorvo_integration.service_accounts: \"*\" takes every account and stands alone"},
      {{.serviceAccounts = {"build-*"}},
       "dorvo_integration.service_accounts: \"build-*\" is not an account name (use \"*\" alone for every account)"},
      {{.serviceAccounts = {""}}, "dorvo_integration.service_accounts: empty entry"},
  };
  for (const auto& c : cases) {
    auto s = Scope::New(c.s);
    ASSERT_FALSE(s.ok()) << c.why;
    // The full text is compared, including the configuration key at its start, which tells the
    // operator which setting to correct.
    EXPECT_EQ(s.error().message(), c.why);
  }
}

}  // namespace
}  // namespace qv::scope
