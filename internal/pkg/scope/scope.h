// Which namespaces and service accounts the integration writes: one definition that the
// operations, the watcher's wanted state and its informers all ask, so that they never disagree.
//
// A Scope is an immutable value, built once from the configuration; safe to share between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::scope {

// On a namespace, "true": the integration leaves the namespace alone (no restart needed).
inline constexpr const char* kExcludeAnnotation = "qv-registry-adm.vantoric.io/exclude";
// On a service account, "true": the account gets the reference (when the scope honours it).
inline constexpr const char* kPullSecretAnnotation = "qv-registry-adm.vantoric.io/pull-secret";
// The namespace of the watcher's source copy: always in scope.
inline constexpr const char* kDefaultNamespace = "default";
inline constexpr const char* kDefaultAccount = "default";
// The account list's entry for every account.
inline constexpr const char* kAllAccounts = "*";

using Labels = std::map<std::string, std::string>;

// A shell-style pattern: "*", "?" and bracket expressions, as fnmatch(3) without flags. A name
// without these characters matches only itself.
bool MatchPattern(std::string_view pattern, std::string_view name);

// A label selector in the API's own syntax: requirements separated by commas, each one of
// "k", "!k", "k=v", "k==v", "k!=v", "k in (v1,v2)", "k notin (v1,v2)". Empty: matches everything.
class Selector {
 public:
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist };
  struct Requirement {
    std::string key;
    Op op = Op::kExists;
    std::vector<std::string> values;
  };

  // Strict: keys and values are checked as the API checks them; an error names the position.
  static errors::Result<Selector> Parse(std::string_view text);

  bool Matches(const Labels& labels) const;
  bool Empty() const { return requirements_.empty(); }
  const std::vector<Requirement>& Requirements() const { return requirements_; }

 private:
  std::vector<Requirement> requirements_;
};

// The settings a Scope is built from (configuration "dorvo_integration").
struct Settings {
  // namespaces.exclude: names and shell-style patterns.
  std::vector<std::string> excludeNamespaces;
  // namespaces.selector: only namespaces whose labels match.
  std::string namespaceSelector;
  // service_accounts: names, or the one entry "*" for every account.
  std::vector<std::string> serviceAccounts = {kDefaultAccount};
  // service_accounts_by_annotation: an account annotated kPullSecretAnnotation "true" is in scope too.
  bool accountAnnotation = false;
};

class Scope {
 public:
  // The default scope: every namespace, the `default` account of each.
  Scope() = default;
  // Refuses an exclusion that takes "default" out, an empty entry and a selector that does not parse.
  static errors::Result<Scope> New(const Settings& s);

  // "default" is always in; other namespaces by name, patterns, annotation and selector.
  bool NamespaceInScope(std::string_view name, const Labels& labels, const Labels& annotations) const;
  bool AccountInScope(std::string_view name, const Labels& annotations) const;

  // Today's behaviour: every namespace (but those annotated out), only the `default` accounts.
  bool IsDefault() const;
  // The `default` account is in scope by name (or by "*"), so its errors stay those of today.
  bool DefaultAccountByName() const { return allAccounts_ || named("default"); }
  // Accounts are found by listing each namespace's accounts ("*" or the annotation), not by name.
  bool ListsAccounts() const { return allAccounts_ || accountAnnotation_; }
  bool AllAccounts() const { return allAccounts_; }
  bool AccountAnnotation() const { return accountAnnotation_; }
  // The accounts named in scope, in the configured order ("default" first when named).
  const std::vector<std::string>& AccountNames() const { return accountNames_; }
  // The one account name the account informer can select by field selector; empty: it lists all.
  std::string AccountFieldSelectorName() const;
  // Drops the labels and annotations the namespace scope does not judge by (what a cache keeps).
  void TrimNamespaceMeta(Labels& labels, Labels& annotations) const;
  // A line for the start-up log.
  std::string Describe() const;
  // The service-account rules of the cluster role that this scope needs, for the start-up log:
  // deploy/rbac.yaml grants the default; deploy/rbac-service-accounts.yaml what lists accounts.
  std::string ServiceAccountRules() const;

 private:
  bool named(std::string_view name) const;
  std::vector<std::string> exclude_;
  Selector selector_;
  std::string selectorText_;
  std::vector<std::string> accountNames_ = {kDefaultAccount};
  bool allAccounts_ = false;
  bool accountAnnotation_ = false;
};

}  // namespace qv::scope
