/*
 * Decides from names, labels and annotations which namespaces and service accounts are in scope.
 * Scope::New checks the settings in turn and returns the first error; its selector text goes
 * through lex and Parser to become a list of requirements, which Selector::Matches applies as a
 * conjunction. Once built, a Scope is only read by its queries. The field selector name, the
 * trimmed metadata and the log texts are derived from the same fields as those queries, so a new
 * criterion in NamespaceInScope or AccountInScope has to be reflected there too.
 */
#include "internal/pkg/scope/scope.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

namespace qv::scope {

namespace {

// The cast matters: passing a negative char, such as a UTF-8 byte where char is signed, to
// std::isalnum is undefined behaviour.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A label name or value: at most 63 bytes, alphanumerics with "-", "_", "." inside.
bool qualifiedName(std::string_view s) {
  // The empty check comes first because front() and back() need at least one character.
  if (s.empty() || s.size() > 63 || !alnum(s.front()) || !alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A key's prefix: a DNS subdomain.
bool dnsSubdomain(std::string_view s) {
  // An uppercase first letter gets past this line, but the scan below accepts lowercase letters
  // only.
  if (s.empty() || s.size() > 253 || !alnum(s.front()) || !alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (std::islower(static_cast<unsigned char>(c)) != 0) || std::isdigit(static_cast<unsigned char>(c)) ||
           c == '-' || c == '.';
  });
}

// Splits at the first slash: "example.com/owner" gives the prefix "example.com" and the name
// "owner". A second slash lands in the name and is refused there, and "/a" fails on its empty
// prefix.
bool labelKey(std::string_view k) {
  const size_t slash = k.find('/');
  if (slash == std::string_view::npos) return qualifiedName(k);
  return dnsSubdomain(k.substr(0, slash)) && qualifiedName(k.substr(slash + 1));
}

bool labelValue(std::string_view v) { return v.empty() || qualifiedName(v); }

// The selector's tokens: words and the operators "=", "==", "!=", "!", "(", ")", ",".
struct Token {
  enum Kind { kWord, kEq, kDoubleEq, kNotEq, kNot, kOpen, kClose, kComma, kEnd } kind;
  std::string text;
  size_t pos;
};

// Must stay the exact complement of the characters lex handles before its word branch. That branch
// then consumes at least one character, without which its loop would not advance.
bool wordChar(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != '=' && c != '!' && c != '(' && c != ')' && c != ',';
}

// Never fails: bad characters end up inside words and are refused later by the key and value
// checks. "team in (x)" becomes the words team and in, then "(", x, ")" and the end, at offsets 0,
// 5, 8, 9, 10 and 11.
std::vector<Token> lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Two-character operators are tried before their one-character prefixes; otherwise "k==v"
      // would give two "=" tokens and be refused.
      ++i;
    } else if (c == '=' && i + 1 < s.size() && s[i + 1] == '=') {
      out.push_back({Token::kDoubleEq, "==", i});
      i += 2;
    } else if (c == '=') {
      out.push_back({Token::kEq, "=", i++});
    } else if (c == '!' && i + 1 < s.size() && s[i + 1] == '=') {
      out.push_back({Token::kNotEq, "!=", i});
      i += 2;
    } else if (c == '!') {
      out.push_back({Token::kNot, "!", i++});
    } else if (c == '(') {
      out.push_back({Token::kOpen, "(", i++});
    } else if (c == ')') {
      out.push_back({Token::kClose, ")", i++});
    } else if (c == ',') {
      out.push_back({Token::kComma, ",", i++});
    } else {
      const size_t start = i;
      while (i < s.size() && wordChar(s[i])) ++i;
      out.push_back({Token::kWord, std::string(s.substr(start, i - start)), start});
    }
  }
  // The end token lets the parser look ahead without a bounds check, and its offset is the text's
  // length, so a missing part is reported just past the last character.
  out.push_back({Token::kEnd, "", s.size()});
  return out;
}

// Recursive descent over the tokens with one token of look-ahead. i_ only moves forward, so a
// Parser serves one Run.
class Parser {
 public:
  explicit Parser(std::string_view text) : toks_(lex(text)) {}

  errors::Result<std::vector<Selector::Requirement>> Run() {
    std::vector<Selector::Requirement> out;
    // Empty or all-blank text yields no requirements, which matches everything.
    if (peek().kind == Token::kEnd) return out;
    for (;;) {
      auto r = requirement();
      if (!r.ok()) return r.error();
      out.push_back(std::move(*r));
      if (peek().kind == Token::kEnd) return out;
      if (peek().kind != Token::kComma) return unexpected("\",\" or the end");
      // A comma commits to another requirement, so "team=x," fails in key() at the end token
      // instead of being accepted.
      next();
    }
  }

 private:
  const Token& peek() const { return toks_[i_]; }
  // Callers have first checked that the current token is not the end, which keeps i_ within toks_.
  // The returned reference stays valid because toks_ does not change after construction.
  const Token& next() { return toks_[i_++]; }
  errors::Error unexpected(const std::string& wanted) const {
    const Token& t = peek();
    const std::string found = t.kind == Token::kEnd ? "the end" : "\"" + t.text + "\"";
    return errors::New("at " + std::to_string(t.pos) + ": expected " + wanted + ", found " + found);
  }
  errors::Result<std::string> key() {
    if (peek().kind != Token::kWord) return unexpected("a label key");
    const Token& t = next();
    if (!labelKey(t.text)) return errors::New("at " + std::to_string(t.pos) + ": invalid label key \"" + t.text + "\"");
    return t.text;
  }
  // A value may be empty ("k=" and "k in (a,)").
  errors::Result<std::string> value() {
    // Leaves the token alone for the caller to judge: in "team=(x)" the value is empty and Run
    // then refuses the "(" at 5.
    if (peek().kind != Token::kWord) return std::string();
    const Token& t = next();
    if (!labelValue(t.text)) {
      return errors::New("at " + std::to_string(t.pos) + ": invalid label value \"" + t.text + "\"");
    }
    return t.text;
  }
  errors::Result<Selector::Requirement> requirement() {
    Selector::Requirement r;
    if (peek().kind == Token::kNot) {
      next();
      auto k = key();
      if (!k.ok()) return k.error();
      r.key = *k;
      r.op = Selector::Op::kDoesNotExist;
      // Returns without looking for an operator, so "!team=x" is refused by Run at the "=".
      return r;
    }
    auto k = key();
    if (!k.ok()) return k.error();
    r.key = *k;
    const Token& op = peek();
    if (op.kind == Token::kEnd || op.kind == Token::kComma) {
      r.op = Selector::Op::kExists;
      return r;
    }
    if (op.kind == Token::kEq || op.kind == Token::kDoubleEq || op.kind == Token::kNotEq) {
      r.op = op.kind == Token::kNotEq ? Selector::Op::kNotEquals : Selector::Op::kEquals;
      next();
      auto v = value();
      if (!v.ok()) return v.error();
      r.values.push_back(*v);
      return r;
    }
    // "in" and "notin" are ordinary words to lex and act as operators only in this position, so a
    // label key or value may also be called "in".
    if (op.kind == Token::kWord && (op.text == "in" || op.text == "notin")) {
      r.op = op.text == "in" ? Selector::Op::kIn : Selector::Op::kNotIn;
      next();
      if (peek().kind != Token::kOpen) return unexpected("\"(\"");
      next();
      for (;;) {
        auto v = value();
        if (!v.ok()) return v.error();
        r.values.push_back(*v);
        // Checked after a value has been read, so "k in ()" holds one empty value, and "k in (a,)"
        // holds "a" and the empty one.
        if (peek().kind == Token::kClose) break;
        if (peek().kind != Token::kComma) return unexpected("\",\" or \")\"");
        next();
      }
      next();
      return r;
    }
    return unexpected("an operator (=, ==, !=, in, notin), \",\" or the end");
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
};

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view name) {
  // The copies supply the terminating null that fnmatch needs and a string_view does not promise.
  // A nonzero answer, be it no match or an error, counts as no match.
  return fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

errors::Result<Selector> Selector::Parse(std::string_view text) {
  auto reqs = Parser(text).Run();
  if (!reqs.ok()) return errors::Wrap("invalid label selector " + errors::Quote(text), reqs.error());
  Selector s;
  s.requirements_ = std::move(*reqs);
  return s;
}

// All requirements must hold, so the first that fails decides, and an empty list matches.
bool Selector::Matches(const Labels& labels) const {
  for (const auto& r : requirements_) {
    auto it = labels.find(r.key);
    const bool has = it != labels.end();
    // Testing has first keeps the end iterator from being dereferenced; an absent key is therefore
    // never in the values, not even when they include the empty string.
    const bool inValues = has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end();
    switch (r.op) {
      case Op::kEquals:
      case Op::kIn:
        // An absent key fails here, so "tier=" needs the label to be present with an empty value.
        if (!inValues) return false;
        break;
      // As the API: a namespace without the key matches "!=" and "notin".
      case Op::kNotEquals:
      case Op::kNotIn:
        if (inValues) return false;
        break;
      case Op::kExists:
        if (!has) return false;
        break;
      case Op::kDoesNotExist:
        if (has) return false;
        break;
    }
  }
  return true;
}

errors::Result<Scope> Scope::New(const Settings& s) {
  Scope out;
  for (const auto& e : s.excludeNamespaces) {
    if (e.empty()) return errors::New("dorvo_integration.namespaces.exclude: empty entry");
    // Tested by matching, not by comparing, so that a pattern such as "d*" or "*" is refused as
    // well as the plain name.
    if (MatchPattern(e, kDefaultNamespace)) {
      return errors::New("dorvo_integration.namespaces.exclude: " + errors::Quote(e) +
                         " excludes the namespace \"default\", which holds the source copy of the auth secret and "
                         "cannot be excluded");
    }
  }
  out.exclude_ = s.excludeNamespaces;
  auto sel = Selector::Parse(s.namespaceSelector);
  if (!sel.ok()) return errors::Wrap("dorvo_integration.namespaces.selector", sel.error());
  out.selector_ = std::move(*sel);
  out.selectorText_ = s.namespaceSelector;

  // A new Scope already names "default"; without clearing, a list of just "builder" would keep
  // that account in scope too.
  out.accountNames_.clear();
  for (const auto& a : s.serviceAccounts) {
    if (a.empty()) return errors::New("dorvo_integration.service_accounts: empty entry");
    // Has to precede the pattern check below, which would refuse the "*".
    if (a == kAllAccounts) {
      out.allAccounts_ = true;
      continue;
    }
    // Account names are compared literally by named(), so "build-*" would silently match no
    // account of the build- family.
    if (a.find_first_of("/*?[") != std::string::npos) {
      return errors::New("dorvo_integration.service_accounts: " + errors::Quote(a) +
                         " is not an account name (use \"*\" alone for every account)");
    }
    // Duplicates are dropped, since AccountFieldSelectorName and IsDefault depend on the number of
    // names.
    if (std::find(out.accountNames_.begin(), out.accountNames_.end(), a) == out.accountNames_.end()) {
      out.accountNames_.push_back(a);
    }
  }
  // Judged after the loop, so "*" is refused beside a name in either order.
  if (out.allAccounts_ && !out.accountNames_.empty()) {
    return errors::New("dorvo_integration.service_accounts: \"*\" takes every account and stands alone");
  }
  // "default" first: its errors end an operation before any other account of the namespace is written.
  std::stable_partition(out.accountNames_.begin(), out.accountNames_.end(),
                        [](const std::string& a) { return a == kDefaultAccount; });
  out.accountAnnotation_ = s.accountAnnotation;
  return out;
}

bool Scope::named(std::string_view name) const {
  return std::find(accountNames_.begin(), accountNames_.end(), name) != accountNames_.end();
}

bool Scope::NamespaceInScope(std::string_view name, const Labels& labels, const Labels& annotations) const {
  // Comes before the other tests, so neither the annotation nor the selector can take "default"
  // out.
  if (name == kDefaultNamespace) return true;
  for (const auto& e : exclude_) {
    if (MatchPattern(e, name)) return false;
  }
  // Only the exact value "true" excludes; "false" leaves the decision to the selector.
  if (auto it = annotations.find(kExcludeAnnotation); it != annotations.end() && it->second == "true") return false;
  return selector_.Matches(labels);
}

bool Scope::AccountInScope(std::string_view name, const Labels& annotations) const {
  if (allAccounts_ || named(name)) return true;
  // Unless the setting is on, the annotation on an account has no effect.
  if (!accountAnnotation_) return false;
  auto it = annotations.find(kPullSecretAnnotation);
  return it != annotations.end() && it->second == "true";
}

bool Scope::IsDefault() const {
  return exclude_.empty() && selector_.Empty() && !allAccounts_ && !accountAnnotation_ &&
         accountNames_ == std::vector<std::string>{kDefaultAccount};
}

std::string Scope::AccountFieldSelectorName() const {
  // Listing needs all accounts even when one name is configured, since annotated ones must be
  // seen. No names at all also gives the empty string.
  if (ListsAccounts() || accountNames_.size() != 1) return "";
  return accountNames_.front();
}

void Scope::TrimNamespaceMeta(Labels& labels, Labels& annotations) const {
  // Built apart because the iterators point into labels, which is replaced afterwards. A key used
  // by several requirements is kept once. Dropping a key that Matches reads would change the
  // answer for a cached namespace.
  Labels kept;
  for (const auto& r : selector_.Requirements()) {
    if (auto it = labels.find(r.key); it != labels.end()) kept.insert(*it);
  }
  labels = std::move(kept);
  Labels keptAnnotations;
  if (auto it = annotations.find(kExcludeAnnotation); it != annotations.end()) keptAnnotations.insert(*it);
  annotations = std::move(keptAnnotations);
}

std::string Scope::ServiceAccountRules() const {
  auto names = [&] {
    std::string out;
    for (const auto& a : accountNames_) out += (out.empty() ? "" : ", ") + errors::Quote(a);
    return "[" + out + "]";
  };
  // Tested before the names: resourceNames cannot cover accounts that are not known beforehand.
  if (ListsAccounts()) {
    return "serviceaccounts: get, list, watch, update without resourceNames (deploy/rbac-service-accounts.yaml)";
  }
  if (accountNames_.empty()) return "serviceaccounts: none";
  // With one name the informer uses a field selector on it, which lets list and watch be granted
  // by resourceNames as well.
  if (accountNames_.size() == 1) {
    return "serviceaccounts: get, list, watch, update with resourceNames " + names() + " (deploy/rbac.yaml" +
           (accountNames_.front() == kDefaultAccount ? ")" : ", with these resourceNames)");
  }
  // Several names: no field selector takes them all, so the informer lists every account.
  return "serviceaccounts: list, watch without resourceNames (deploy/rbac-service-accounts.yaml); get, update "
         "with resourceNames " + names();
}

std::string Scope::Describe() const {
  std::string out = "namespaces: ";
  if (exclude_.empty() && selector_.Empty()) {
    out += "all";
  } else {
    out += "all but";
    std::string sep = " ";
    for (const auto& e : exclude_) {
      out += sep + e;
      sep = ", ";
    }
    // With "ci-*" excluded this reads "all but ci-*; only matching ..."; without exclusions, "all
    // but those not matching ...".
    if (!selector_.Empty()) out += (exclude_.empty() ? " those not matching " : "; only matching ") + errors::Quote(selectorText_);
  }
  out += " (and not those annotated " + std::string(kExcludeAnnotation) + "=true); service accounts: ";
  if (allAccounts_) {
    out += "all";
  } else {
    std::string sep;
    for (const auto& a : accountNames_) {
      out += sep + a;
      sep = ", ";
    }
    if (accountNames_.empty()) out += "none by name";
  }
  if (accountAnnotation_) out += ", and those annotated " + std::string(kPullSecretAnnotation) + "=true";
  return out;
}

}  // namespace qv::scope
