/*
 * Turns YAML text into a checked AppConfig in three stages: decoding, filling in defaults, and a
 * check across fields. The decoding helpers leave a field alone when its key is absent or null,
 * and throw DecodeError when its value is unusable. initFromString catches that and yaml-cpp's own
 * exceptions and returns them as errors. Defaults come only after decoding, so zero, negative or
 * empty values from the document are replaced too. InitFromFile wraps this with reading the file
 * and a line on stderr.
 */
#include "internal/pkg/config/config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pkg/file/read_file.h"
#include "pkg/file/yaml_keys.h"

namespace qv::config {

namespace {

// Decoding failures carry the line of the offending value, like a YAML decoder's type errors.
struct DecodeError {
  std::string text;
};

std::string Where(const YAML::Node& n) {
  return "line " + std::to_string(n.Mark().line + 1);
}

// `out` must be a fresh Node: assigning to a yaml-cpp node that already refers to an element would
// alter that element in the document. The const `parent` makes the lookup of an absent key return
// an undefined node instead of inserting one.
bool Present(const YAML::Node& parent, const char* key, YAML::Node& out) {
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return false;
  out = n;
  return true;
}

void Map(const YAML::Node& n, const char* what) {
  if (!n.IsMap()) throw DecodeError{Where(n) + ": cannot unmarshal " + what + " section: not a mapping"};
}

// Takes the scalar's source text whatever it looks like, so an unquoted 5 becomes "5". A quoted
// empty string does overwrite the field, unlike a null.
void Text(const YAML::Node& parent, const char* key, std::string& field) {
  YAML::Node n;
  if (!Present(parent, key, n)) return;
  if (!n.IsScalar()) throw DecodeError{Where(n) + ": cannot unmarshal a non-scalar into string (key \"" + std::string(key) + "\")"};
  field = n.Scalar();
}

// How a value that does not convert is named in the error.
std::string Shown(const YAML::Node& n) {
  if (!n.IsScalar()) return "a non-scalar";
  // yaml-cpp tags a quoted scalar "!", so a quoted 5 is shown as text `5`, which explains why
  // something that looks like a number was refused.
  return (n.Tag() == "!" ? "text `" : "`") + n.Scalar() + "`";
}

// A scalar that converts to T; `type` names T in the error.
template <class T>
void Scalar(const YAML::Node& parent, const char* key, const char* type, T& field) {
  YAML::Node n;
  if (!Present(parent, key, n)) return;
  T v;
  // A quoted scalar is text even when it reads like a number or a truth value.
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<T>::decode(n, v)) {
    throw DecodeError{Where(n) + ": cannot unmarshal " + Shown(n) + " into " + type + " (key \"" + std::string(key) +
                      "\")"};
  }
  // Reached only after a successful conversion, so `v` is set here and a refused value never
  // touches the field.
  field = v;
}

void Int(const YAML::Node& parent, const char* key, int64_t& field) { Scalar(parent, key, "int64", field); }
void Bool(const YAML::Node& parent, const char* key, bool& field) { Scalar(parent, key, "bool", field); }

// Durations are seconds; later conversions to milliseconds and nanoseconds (and sums with the
// current time) must not overflow, so anything beyond ten years is refused.
constexpr int64_t kMaxDurationSec = int64_t(10) * 365 * 24 * 3600;

// Starts from the current value, so an absent key writes back what was there. The limit is
// 315360000 seconds: 315360001 is refused, while -5 passes here and is replaced by the default
// later.
void Duration(const YAML::Node& parent, const char* key, int64_t& field) {
  int64_t v = field;
  Int(parent, key, v);
  if (v > kMaxDurationSec || v < -kMaxDurationSec) {
    throw DecodeError{Where(parent[key]) + ": duration " + std::to_string(v) + "s is out of range, at most " +
                      std::to_string(kMaxDurationSec) + "s (key \"" + std::string(key) + "\")"};
  }
  field = v;
}

// Zero or a negative value selects the default; anything else must be a TCP port.
void Port(const YAML::Node& parent, const char* key, int64_t& field) {
  int64_t v = field;
  Int(parent, key, v);
  if (v > 65535) {
    throw DecodeError{Where(parent[key]) + ": port " + std::to_string(v) + " is out of range 1..65535 (key \"" +
                      std::string(key) + "\")"};
  }
  field = v;
}

// Appends to `field` rather than replacing it, so a caller whose list may already hold entries
// must clear it first. An empty sequence adds nothing.
void TextList(const YAML::Node& parent, const char* key, std::vector<std::string>& field) {
  YAML::Node n;
  if (!Present(parent, key, n)) return;
  if (!n.IsSequence()) throw DecodeError{Where(n) + ": cannot unmarshal into []string (key \"" + std::string(key) + "\")"};
  for (const auto& item : n) {
    // Must come before the empty-entry test: Scalar() of a nested list or mapping is an empty
    // string, which would be reported as an empty entry.
    if (!item.IsNull() && !item.IsScalar()) {
      throw DecodeError{Where(item) + ": cannot unmarshal a non-scalar into string (key \"" + std::string(key) + "\")"};
    }
    // An empty entry would reach the etcd client as an address to dial, or name no caller.
    if (item.IsNull() || item.Scalar().find_first_not_of(" \t") == std::string::npos) {
      throw DecodeError{Where(item) + ": empty entry (key \"" + std::string(key) + "\")"};
    }
    field.push_back(item.Scalar());
  }
}

void CheckDuplicateKeys(const YAML::Node& root) {
  auto p = file::CheckDuplicateKeys(root);
  // Tested before the general case so that excessive nesting gets its own message instead of the
  // one about a repeated key.
  if (p.kind == file::YamlKeyProblem::Kind::kTooDeep) {
    throw DecodeError{"line " + std::to_string(p.line) + ": the document is nested too deeply"};
  }
  if (p) {
    throw DecodeError{"line " + std::to_string(p.line) + ": mapping key \"" + p.key + "\" already defined at line " +
                      std::to_string(p.firstLine)};
  }
}

// Decodes the named section with `fields` when the document has it.
template <class Fields>
void Section(const YAML::Node& parent, const char* key, Fields fields) {
  // A section that is absent or null is skipped whole: `fields` does not run, so neither do the
  // checks and derived values inside it. Calls nest, with the inner section looked up in the node
  // handed to the outer one.
  YAML::Node s;
  if (!Present(parent, key, s)) return;
  Map(s, key);
  fields(s);
}

void Decode(const YAML::Node& root, AppConfig& c) {
  // An empty document is valid and leaves everything to the defaults.
  if (!root.IsDefined() || root.IsNull()) return;
  if (!root.IsMap()) throw DecodeError{Where(root) + ": cannot unmarshal document into the configuration: not a mapping"};
  // Runs before any section is read, since a lookup by key yields a single value and would not
  // reveal that the key was repeated.
  CheckDuplicateKeys(root);
  Section(root, "log", [&](const YAML::Node& s) {
    Text(s, "file", c.Log.File);
    Bool(s, "use_stdout", c.Log.UseStdout);
    Bool(s, "debug", c.Log.Debug);
  });
  Section(root, "server", [&](const YAML::Node& s) {
    Text(s, "ip", c.Server.IP);
    Port(s, "port", c.Server.Port);
    Text(s, "protocol", c.Server.Protocol);
    TextList(s, "allowed_clients", c.Server.AllowedClients);
  });
  Section(root, "kubernetes", [&](const YAML::Node& s) {
    Text(s, "admin_config_path", c.Kubernetes.AdminConfigPath);
    Duration(s, "write_timeout", c.Kubernetes.WriteTimeout);
    Duration(s, "write_settle_time", c.Kubernetes.WriteSettleTime);
    Section(s, "event_handler", [&](const YAML::Node& e) {
      Duration(e, "resync_period", c.Kubernetes.EventHandler.ResyncPeriod);
      Duration(e, "skip_older_than", c.Kubernetes.EventHandler.SkipOlderThan);
    });
    Section(s, "leader_election", [&](const YAML::Node& e) {
      auto& le = c.Kubernetes.LeaderElection;
      Text(e, "lock_name", le.LockName);
      Text(e, "lock_namespace", le.LockNamespace);
      Duration(e, "lease_duration", le.LeaseDuration);
      Duration(e, "renew_deadline", le.RenewDeadline);
      Duration(e, "retry_period", le.RetryPeriod);
    });
  });
  Section(root, "dorvo_integration", [&](const YAML::Node& s) {
    auto& in = c.IntegrationDorvo;
    Text(s, "host", in.Host);
    if (!in.Host.empty()) {  // empty: the default
      // Checked here rather than after the defaults because the node is still at hand and gives
      // the error its line.
      if (auto err = checkRegistryHost(in.Host)) {
        throw DecodeError{Where(s["host"]) + ": " + err.message() + " (key \"host\")"};
      }
    }
    Section(s, "namespaces", [&](const YAML::Node& n) {
      TextList(n, "exclude", in.Namespaces.Exclude);
      Text(n, "selector", in.Namespaces.Selector);
    });
    YAML::Node accounts;
    if (Present(s, "service_accounts", accounts)) {
      // "*" may stand as the text itself; anything else is a list of names.
      if (accounts.IsScalar() && accounts.Scalar() == scope::kAllAccounts) {
        in.ServiceAccounts = {scope::kAllAccounts};
      } else {
        // TextList appends, so without this the names from the document would be added to whatever
        // the list already held.
        in.ServiceAccounts.clear();
        TextList(s, "service_accounts", in.ServiceAccounts);
      }
    }
    Bool(s, "service_accounts_by_annotation", in.ServiceAccountsByAnnotation);
    // Built last, once all the keys it depends on are read. A failure may concern any of them, so
    // the error carries the line of the section.
    auto built = scope::Scope::New({.excludeNamespaces = in.Namespaces.Exclude,
                                    .namespaceSelector = in.Namespaces.Selector,
                                    .serviceAccounts = in.ServiceAccounts,
                                    .accountAnnotation = in.ServiceAccountsByAnnotation});
    if (!built.ok()) throw DecodeError{Where(s) + ": " + built.error().message()};
    in.Scope = std::move(*built);
  });
  Section(root, "etcd", [&](const YAML::Node& s) {
    TextList(s, "endpoints", c.ETCD.Endpoints);
    Duration(s, "request_timeout", c.ETCD.RequestTimeoutSec);
    Duration(s, "lock_timeout", c.ETCD.LockTimeoutSec);
    Duration(s, "session_ttl", c.ETCD.SessionTTLSec);
    Duration(s, "dial_timeout", c.ETCD.DialTimeoutSec);
  });
  Section(root, "metrics", [&](const YAML::Node& s) { Text(s, "address", c.Metrics.Address); });
}

// Zero and negative values count as unset, so writing 0 or -1 selects the default and cannot
// switch a limit off.
void setDefaultIntValue(int64_t& value, int64_t def) {
  if (value <= 0) value = def;
}

void setDefaultStringValue(std::string& value, const std::string& def) {
  if (value.empty()) value = def;
}

// A write starts only while the session's lease outlasts the write's time limit plus one etcd
// request: with a TTL no longer than that, no write could ever start.
errors::Error checkWriteTimes(const AppConfig& cfg) {
  // Each duration was capped while decoding, so the sum cannot overflow. The comparison is strict:
  // with a write timeout of 10 and a request timeout of 5, a TTL of 15 is refused and 16 is
  // accepted.
  const int64_t needed = cfg.Kubernetes.WriteTimeout + cfg.ETCD.RequestTimeoutSec;
  if (cfg.ETCD.SessionTTLSec > needed) return {};
  return errors::New("etcd.session_ttl (" + std::to_string(cfg.ETCD.SessionTTLSec) +
                     " s) must exceed kubernetes.write_timeout (" + std::to_string(cfg.Kubernetes.WriteTimeout) +
                     " s) plus etcd.request_timeout (" + std::to_string(cfg.ETCD.RequestTimeoutSec) +
                     " s), or no write can ever start");
}

bool dnsLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  return std::all_of(l.begin(), l.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; });
}

// Why `host` (without a port) is no host name or address; empty when it is one.
std::string hostProblem(std::string_view host) {
  if (host.empty()) return "the host name is empty";
  if (host.front() == '[') {
    if (host.back() != ']') return "an IPv6 address must end with \"]\"";
    // The size is at least 2 here, because a lone "[" has already failed the test for the closing
    // bracket. The copy supplies the terminating null that inet_pton needs.
    std::string addr(host.substr(1, host.size() - 2));
    in6_addr a6;
    return inet_pton(AF_INET6, addr.c_str(), &a6) == 1 ? "" : "not an IPv6 address";
  }
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    in_addr a4;
    return inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1 ? "" : "not an IPv4 address";
  }
  if (host.size() > 253) return "the host name is longer than 253 bytes";
  // Checks one label per turn. For "a..b" the second label is empty and is refused, and so is the
  // one after a trailing dot. `start` never exceeds the size, so substr cannot throw.
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    if (!dnsLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return "not a host name (labels of letters, digits and inner hyphens, at most 63 bytes each)";
    }
    if (dot == std::string_view::npos) return "";
    start = dot + 1;
  }
}

}  // namespace

errors::Error checkRegistryHost(std::string_view host) {
  auto invalid = [&](const std::string& why) {
    // Quotes only the first kMaxRegistryHostBytes bytes, so an overlong value cannot swell the
    // error message.
    return errors::New("registry host " + errors::Quote(host.substr(0, kMaxRegistryHostBytes)) +
                       (host.size() > kMaxRegistryHostBytes ? "..." : "") + " is not valid: " + why);
  };
  if (host.size() > kMaxRegistryHostBytes) {
    return invalid("longer than " + std::to_string(kMaxRegistryHostBytes) + " bytes");
  }
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || ch == '"' || ch == '\\' || ch == '\'') {
      return invalid("blanks, quotes, backslashes and control characters are not allowed");
    }
  }
  // Comes before the path test because "://" contains slashes, and the message about the scheme is
  // the more exact one.
  if (host.find("://") != std::string_view::npos) return invalid("a scheme is not allowed");
  if (host.find_first_of("/?#") != std::string_view::npos) return invalid("a path is not allowed");
  if (host.find('@') != std::string_view::npos) return invalid("user information is not allowed");
  std::string_view name = host;
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  // A colon separates a port only when it follows the closing bracket, if there is one. In
  // "[::1]:5000" the last colon is at 5 and the bracket at 4, so the port is 5000; in "[::1]" the
  // last colon is at 2 and belongs to the address.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    name = host.substr(0, colon);
    const std::string_view port = host.substr(colon + 1);
    // The tests on length and digits must stay ahead of std::stoi, which throws on text without a
    // number or on overflow; here it sees at most 99999.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
      return invalid("the port must be a number in 1..65535");
    }
    // Catches a bare IPv6 address whose last group passed as a port: "2001:db8::1" splits into
    // "2001:db8:" and "1".
    if (name.find(':') != std::string_view::npos && name.front() != '[') {
      return invalid("an IPv6 address must be written in brackets");
    }
  }
  // An empty host, or one with only a port such as ":5000", gets this far and is refused by
  // hostProblem.
  if (auto why = hostProblem(name); !why.empty()) return invalid(why);
  return {};
}

errors::Result<AppConfig> initFromString(std::string_view text) {
  AppConfig cfg;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Decode(root, cfg);
  } catch (const DecodeError& e) {
    return errors::Wrap("cannot unmarshal", errors::New("yaml: unmarshal errors: " + e.text));
  } catch (const YAML::Exception& e) {
    return errors::Wrap("cannot unmarshal", errors::New(std::string("yaml: ") + e.what()));
  }
  // These run after decoding and before checkWriteTimes, which has to judge the values that will
  // really be used.
  setDefaultIntValue(cfg.Kubernetes.EventHandler.ResyncPeriod, kDefaultResyncPeriodSec);
  setDefaultIntValue(cfg.Kubernetes.EventHandler.SkipOlderThan, kDefaultSkipOlderThanSec);
  setDefaultIntValue(cfg.Server.Port, 63207);
  setDefaultIntValue(cfg.ETCD.RequestTimeoutSec, kDefaultEtcdRequestTimeoutSec);
  setDefaultIntValue(cfg.ETCD.LockTimeoutSec, kDefaultEtcdLockTimeoutSec);
  setDefaultIntValue(cfg.ETCD.SessionTTLSec, kDefaultEtcdSessionTTLSec);
  setDefaultIntValue(cfg.ETCD.DialTimeoutSec, kDefaultEtcdDialTimeoutSec);
  setDefaultIntValue(cfg.Kubernetes.WriteTimeout, kDefaultWriteTimeoutSec);
  setDefaultIntValue(cfg.Kubernetes.WriteSettleTime, kDefaultWriteSettleTimeSec);
  setDefaultStringValue(cfg.Server.IP, "0.0.0.0");
  setDefaultStringValue(cfg.Kubernetes.AdminConfigPath, kDefaultAdminConfigPath);
  setDefaultStringValue(cfg.IntegrationDorvo.Host, kDefaultRegistryHost);
  // Applies when the key is absent or null, and also when the document gives an empty list.
  if (cfg.ETCD.Endpoints.empty()) cfg.ETCD.Endpoints = {kDefaultEtcdEndpoint};
  // Defaults take part in this check, so raising only the write timeout can fail against the
  // default session TTL.
  if (auto err = checkWriteTimes(cfg)) return errors::Wrap("invalid configuration", err);
  return cfg;
}

errors::Result<AppConfig> InitFromFile(const std::string& path) {
  auto data = file::ReadFile(path);
  if (!data.ok()) return errors::Wrap("cannot read file", data.error());
  auto cfg = initFromString(*data);
  if (!cfg.ok()) return cfg.error();
  // Reached only when the configuration was accepted, so a refused file leaves no "config loaded"
  // line.
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 6 print as 2024/07.
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d config loaded from: %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, path.c_str());
  return cfg;
}

}  // namespace qv::config
