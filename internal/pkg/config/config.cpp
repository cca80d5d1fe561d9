#include "internal/pkg/config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "pkg/file/read_file.h"

namespace qv::config {

namespace {

// Decoding failures carry the line of the offending value, like a YAML decoder's type errors.
struct DecodeError {
  std::string text;
};

std::string Where(const YAML::Node& n) {
  return "line " + std::to_string(n.Mark().line + 1);
}

bool Present(const YAML::Node& parent, const char* key, YAML::Node& out) {
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return false;
  out = n;
  return true;
}

void Map(const YAML::Node& n, const char* what) {
  if (!n.IsMap()) throw DecodeError{Where(n) + ": cannot unmarshal " + what + " section: not a mapping"};
}

void Text(const YAML::Node& parent, const char* key, std::string& field) {
  YAML::Node n;
  if (!Present(parent, key, n)) return;
  if (!n.IsScalar()) throw DecodeError{Where(n) + ": cannot unmarshal a non-scalar into string (key \"" + std::string(key) + "\")"};
  field = n.Scalar();
}

// How a value that does not convert is named in the error.
std::string Shown(const YAML::Node& n) {
  if (!n.IsScalar()) return "a non-scalar";
  return (n.Tag() == "!" ? "text `" : "`") + n.Scalar() + "`";
}

void Int(const YAML::Node& parent, const char* key, int64_t& field) {
  YAML::Node n;
  if (!Present(parent, key, n)) return;
  int64_t v;
  // A quoted scalar is text even when it reads like a number or a truth value.
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<int64_t>::decode(n, v)) {
    throw DecodeError{Where(n) + ": cannot unmarshal " + Shown(n) + " into int64 (key \"" + std::string(key) + "\")"};
  }
  field = v;
}

// Durations are seconds; later conversions to milliseconds and nanoseconds (and sums with the
// current time) must not overflow, so anything beyond ten years is refused.
constexpr int64_t kMaxDurationSec = int64_t(10) * 365 * 24 * 3600;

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

// YAML forbids a key twice in one mapping; the reader would silently take the first.
void CheckDuplicateKeys(const YAML::Node& n, int depth = 0) {
  if (depth > 256) throw DecodeError{Where(n) + ": the document is nested too deeply"};
  if (n.IsSequence()) {
    for (const auto& e : n) CheckDuplicateKeys(e, depth + 1);
  } else if (n.IsMap()) {
    std::map<std::string, int> seen;
    for (const auto& kv : n) {
      if (kv.first.IsScalar()) {
        auto [it, fresh] = seen.emplace(kv.first.Scalar(), kv.first.Mark().line + 1);
        if (!fresh) {
          throw DecodeError{Where(kv.first) + ": mapping key \"" + kv.first.Scalar() + "\" already defined at line " +
                            std::to_string(it->second)};
        }
      }
      CheckDuplicateKeys(kv.second, depth + 1);
    }
  }
}

void Bool(const YAML::Node& parent, const char* key, bool& field) {
  YAML::Node n;
  if (!Present(parent, key, n)) return;
  bool v;
  // A quoted scalar is text even when it reads like a number or a truth value.
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, v)) {
    throw DecodeError{Where(n) + ": cannot unmarshal " + Shown(n) + " into bool (key \"" + std::string(key) + "\")"};
  }
  field = v;
}

void TextList(const YAML::Node& parent, const char* key, std::vector<std::string>& field) {
  YAML::Node n;
  if (!Present(parent, key, n)) return;
  if (!n.IsSequence()) throw DecodeError{Where(n) + ": cannot unmarshal into []string (key \"" + std::string(key) + "\")"};
  for (const auto& item : n) {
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

void Decode(const YAML::Node& root, AppConfig& c) {
  if (!root.IsDefined() || root.IsNull()) return;
  if (!root.IsMap()) throw DecodeError{Where(root) + ": cannot unmarshal document into the configuration: not a mapping"};
  CheckDuplicateKeys(root);
  YAML::Node s;
  if (Present(root, "log", s)) {
    Map(s, "log");
    Text(s, "file", c.Log.File);
    Bool(s, "use_stdout", c.Log.UseStdout);
    Bool(s, "debug", c.Log.Debug);
  }
  if (Present(root, "server", s)) {
    Map(s, "server");
    Text(s, "ip", c.Server.IP);
    Port(s, "port", c.Server.Port);
    Text(s, "protocol", c.Server.Protocol);
    TextList(s, "allowed_clients", c.Server.AllowedClients);
  }
  if (Present(root, "kubernetes", s)) {
    Map(s, "kubernetes");
    Text(s, "admin_config_path", c.Kubernetes.AdminConfigPath);
    YAML::Node e;
    if (Present(s, "event_handler", e)) {
      Map(e, "event_handler");
      Duration(e, "resync_period", c.Kubernetes.EventHandler.ResyncPeriod);
      Duration(e, "skip_older_than", c.Kubernetes.EventHandler.SkipOlderThan);
    }
    if (Present(s, "leader_election", e)) {
      Map(e, "leader_election");
      auto& le = c.Kubernetes.LeaderElection;
      Text(e, "lock_name", le.LockName);
      Text(e, "lock_namespace", le.LockNamespace);
      Duration(e, "lease_duration", le.LeaseDuration);
      Duration(e, "renew_deadline", le.RenewDeadline);
      Duration(e, "retry_period", le.RetryPeriod);
    }
  }
  if (Present(root, "dorvo_integration", s)) {
    Map(s, "dorvo_integration");
    Text(s, "host", c.IntegrationDorvo.Host);
  }
  if (Present(root, "etcd", s)) {
    Map(s, "etcd");
    TextList(s, "endpoints", c.ETCD.Endpoints);
    Duration(s, "request_timeout", c.ETCD.RequestTimeoutSec);
    Duration(s, "lock_timeout", c.ETCD.LockTimeoutSec);
    Duration(s, "session_ttl", c.ETCD.SessionTTLSec);
    Duration(s, "dial_timeout", c.ETCD.DialTimeoutSec);
  }
  if (Present(root, "metrics", s)) {
    Map(s, "metrics");
    Text(s, "address", c.Metrics.Address);
  }
}

}  // namespace

void setDefaultIntValue(int64_t& value, int64_t def) {
  if (value <= 0) value = def;
}

void setDefaultStringValue(std::string& value, const std::string& def) {
  if (value.empty()) value = def;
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
  setDefaultIntValue(cfg.Kubernetes.EventHandler.ResyncPeriod, kDefaultResyncPeriodSec);
  setDefaultIntValue(cfg.Kubernetes.EventHandler.SkipOlderThan, kDefaultSkipOlderThanSec);
  setDefaultIntValue(cfg.Server.Port, 63207);
  setDefaultIntValue(cfg.ETCD.RequestTimeoutSec, kDefaultEtcdRequestTimeoutSec);
  setDefaultIntValue(cfg.ETCD.LockTimeoutSec, kDefaultEtcdLockTimeoutSec);
  setDefaultIntValue(cfg.ETCD.SessionTTLSec, kDefaultEtcdSessionTTLSec);
  setDefaultIntValue(cfg.ETCD.DialTimeoutSec, kDefaultEtcdDialTimeoutSec);
  setDefaultStringValue(cfg.Server.IP, "0.0.0.0");
  setDefaultStringValue(cfg.Kubernetes.AdminConfigPath, kDefaultAdminConfigPath);
  setDefaultStringValue(cfg.IntegrationDorvo.Host, kDefaultRegistryHost);
  if (cfg.ETCD.Endpoints.empty()) cfg.ETCD.Endpoints = {kDefaultEtcdEndpoint};
  return cfg;
}

errors::Result<AppConfig> InitFromFile(const std::string& path) {
  auto data = file::ReadFile(path);
  if (!data.ok()) return errors::Wrap("cannot read file", data.error());
  auto cfg = initFromString(*data);
  if (!cfg.ok()) return cfg.error();
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d config loaded from: %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, path.c_str());
  return cfg;
}

}  // namespace qv::config
