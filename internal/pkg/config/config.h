// The daemon's configuration: one YAML file read once at start into a value; start-up hands
// each component its own settings from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/scope/scope.h"
#include "pkg/errors/error.h"

namespace qv::config {

// The values of the settings the file leaves out; the components' option values start from these
// too, so a component built without a loaded file behaves as the daemon does.
// Registry host written into the auth secret when the file names none.
inline constexpr const char* kDefaultRegistryHost = "registry.dorvo.io";
inline constexpr const char* kDefaultAdminConfigPath = "/etc/kubernetes/admin.conf";
inline constexpr const char* kDefaultEtcdEndpoint = "localhost:2379";
inline constexpr int64_t kDefaultEtcdDialTimeoutSec = 5;
inline constexpr int64_t kDefaultEtcdRequestTimeoutSec = 5;
// How long an operation called without a deadline waits for the distributed mutex.
inline constexpr int64_t kDefaultEtcdLockTimeoutSec = 300;
// The lease of the session that holds the mutex: how long a dead holder blocks the others.
inline constexpr int64_t kDefaultEtcdSessionTTLSec = 60;
inline constexpr int64_t kDefaultResyncPeriodSec = 30;
inline constexpr int64_t kDefaultSkipOlderThanSec = 120;
// The time limit of one cluster write sent under the distributed mutex; below the API server's own
// request timeout (60 s), so that a write is given up before the server could still apply it late.
inline constexpr int64_t kDefaultWriteTimeoutSec = 20;
// How long the mutex is kept after a write whose answer never came: the API server's request
// timeout, after which the write can no longer land.
inline constexpr int64_t kDefaultWriteSettleTimeSec = 60;

struct LogConfig {
  std::string File;
  bool UseStdout = false;
  bool Debug = false;
};

struct ServerConfig {
  std::string IP;
  int64_t Port = 0;
  std::string Protocol;
  // Names (DNS or URI subject alternative names, or the common name) of the client certificates
  // that may call the registry service under mutual TLS; empty: every certificate of the CA bundle.
  std::vector<std::string> AllowedClients;
};

struct EventHandlerConfig {
  int64_t ResyncPeriod = 0;   // seconds
  int64_t SkipOlderThan = 0;  // seconds
};

struct LeaderElectionConfig {
  std::string LockName;
  std::string LockNamespace;
  int64_t LeaseDuration = 0;  // seconds
  int64_t RenewDeadline = 0;  // seconds
  int64_t RetryPeriod = 0;    // seconds
};

struct KubernetesConfig {
  std::string AdminConfigPath;
  int64_t WriteTimeout = 0;     // seconds
  int64_t WriteSettleTime = 0;  // seconds
  EventHandlerConfig EventHandler;
  LeaderElectionConfig LeaderElection;
};

struct NamespacesConfig {
  std::vector<std::string> Exclude;  // names and shell-style patterns
  std::string Selector;              // a label selector in the API's syntax
};

struct IntegrationConfig {
  std::string Host;
  NamespacesConfig Namespaces;
  // Account names, or the one entry "*"; the file gives a list or the text "*".
  std::vector<std::string> ServiceAccounts = {scope::kDefaultAccount};
  bool ServiceAccountsByAnnotation = false;
  // Built from the three above at load; a setting it refuses fails the load.
  scope::Scope Scope;
};

struct ETCDConfig {
  std::vector<std::string> Endpoints;
  int64_t RequestTimeoutSec = 0;
  int64_t DialTimeoutSec = 0;
  int64_t LockTimeoutSec = 0;
  int64_t SessionTTLSec = 0;
};

struct MetricsConfig {
  std::string Address;  // "host:port" of the Prometheus endpoint; empty: metrics are not served
};

struct AppConfig {
  LogConfig Log;
  ServerConfig Server;
  KubernetesConfig Kubernetes;
  IntegrationConfig IntegrationDorvo;
  ETCDConfig ETCD;
  MetricsConfig Metrics;
};

// The longest registry host accepted: a 253-byte name and a port, or a bracketed IPv6 address.
inline constexpr size_t kMaxRegistryHostBytes = 253 + 6;
// Checks `host` as the registry host of the auth secret: a DNS name, an IPv4 address or an IPv6
// address in brackets, with an optional ":port"; no scheme, path, blank, quote or control
// character, since it is written verbatim as a JSON key.
errors::Error checkRegistryHost(std::string_view host);

// Reads and parses the file; writes "config loaded from: <path>" to standard error.
errors::Result<AppConfig> InitFromFile(const std::string& path);
// Parses the text and fills the defaults: InitFromFile after reading; the package's own tests and
// the config fuzz harness reach the parser without a file.
errors::Result<AppConfig> initFromString(std::string_view text);

}  // namespace qv::config
