// Replicas of the built daemon for the watcher's end-to-end tests and benchmark. Each replica runs
// in private mount and UTS namespaces (`unshare -m -u`, needs root): a temporary directory is
// bind-mounted over /etc/kubernetes (admin.conf, pki/etcd/{ca.crt,peer.crt,peer.key}) and the
// replica has a host name of its own, which is its identity in the Lease election.
//
//   qv::e2ewatcher::ReplicaConfig cfg{.name = "replica-a", .kubeconfig = env->kubeconfig, ...};
//   qv::e2ewatcher::Replica a(cfg);
//   ASSERT_FALSE(a.Start());
//   a.WaitFor("start leading...", 30s);
//   a.Signal(SIGKILL);
//
// $QVW_WRAP, when set, is a command the daemon runs under (e.g. "prlimit --core=unlimited").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/error.h"
#include "test/cluster/cluster_env.h"
#include "test/cluster/process.h"

namespace qv::e2ewatcher {

inline constexpr char kSecret[] = "dorvo-auth";

struct ReplicaConfig {
  std::string name;        // host name, the election identity
  std::string kubeconfig;  // becomes /etc/kubernetes/admin.conf
  std::string etcdCA, etcdCert, etcdKey;
  std::string etcdEndpoint;  // "127.0.0.1:port"
  std::string leaseName;
  std::string leaseNamespace = "default";
  int leaseDuration = 4, renewDeadline = 3, retryPeriod = 1;
  int resyncPeriod = 3;
  int skipOlderThan = 120;
  bool debug = true;
  std::string metricsAddress;  // "127.0.0.1:port"; empty: no metrics
  int lockTimeout = 300;        // etcd.lock_timeout
  int sessionTTL = 60;          // etcd.session_ttl
  int requestTimeout = 10;      // etcd.request_timeout
  int writeTimeout = 20;        // kubernetes.write_timeout
  int writeSettleTime = 60;     // kubernetes.write_settle_time
};

class Replica {
 public:
  explicit Replica(ReplicaConfig cfg);
  ~Replica();  // SIGKILL if still running
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  // Start it from a long-lived thread: the child dies with the thread that started it.
  errors::Error Start();
  void Signal(int sig);
  // The exit status once it ended within `limit`; -1 when it did not or was killed by a signal.
  int WaitExit(std::chrono::milliseconds limit);
  bool Running() { return proc_.Running(); }

  const std::string& name() const { return cfg_.name; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<nlohmann::json> Records() const;
  std::vector<nlohmann::json> Find(const std::string& msg) const;
  size_t Count(const std::string& msg) const { return Find(msg).size(); }
  // Waits until at least `n` records with `msg` exist.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds limit, size_t n = 1);
  std::string Output() const;

 private:
  ReplicaConfig cfg_;
  testinfra::TempDir dir_;
  testinfra::Process proc_;
  int port_ = 0;
  std::string log_;
};

// The registries-integration calls over gRPC, with a deadline (0: none); the response code (99
// when the call failed).
struct Outcome {
  int grpcCode = -1;
  uint32_t code = 99;
  std::string message;
};
Outcome CreateIntegration(const std::string& target, const std::string& tokenID, const std::string& token,
                          const std::vector<std::string>& registryIDs,
                          std::chrono::seconds deadline = std::chrono::seconds(60));
Outcome UpdateIntegration(const std::string& target, const std::string& tokenID, const std::string& token,
                          const std::vector<std::string>& registryIDs,
                          std::chrono::seconds deadline = std::chrono::seconds(60));
Outcome DeleteIntegration(const std::string& target, std::chrono::seconds deadline = std::chrono::seconds(60));

// The cluster through the admin identity, independent of the daemon's client.
class Cluster {
 public:
  explicit Cluster(testinfra::ClusterEnv env) : env_(std::move(env)) {}
  const testinfra::ClusterEnv& env() const { return env_; }

  // The answer's JSON (null on a transport failure); `status` receives the HTTP status.
  nlohmann::json Send(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                      long* status = nullptr);
  // The auth secret of `ns`, or null.
  nlohmann::json Secret(const std::string& ns);
  nlohmann::json ServiceAccount(const std::string& ns);  // null when missing
  std::vector<std::string> PullSecrets(const std::string& ns);
  bool HasReference(const std::string& ns);
  // Writes the list of image pull secret names of the `default` service account.
  bool SetPullSecrets(const std::string& ns, const std::vector<std::string>& names);
  bool DeleteSecret(const std::string& ns);
  bool DeleteServiceAccount(const std::string& ns);
  // Replaces one data entry of the copy (a user's edit); false when the write failed.
  bool EditSecret(const std::string& ns, const std::string& key, const std::string& value);
  std::vector<std::string> Namespaces();
  bool CreateNamespace(const std::string& ns);
  void DeleteNamespace(const std::string& ns);
  // Waits until none of `names` exists any more.
  bool WaitNamespacesGone(const std::vector<std::string>& names, std::chrono::seconds limit);
  // Every namespace active and its `default` service account written by the token controller.
  bool WaitSettled(std::chrono::seconds limit);
  // The holder of a Lease; nullopt when the Lease does not exist.
  std::optional<std::string> LeaseHolder(const std::string& ns, const std::string& name);
  void DeleteLease(const std::string& ns, const std::string& name);
  // The integration out of every namespace, without the daemon.
  void RemoveIntegrationEverywhere();

 private:
  testinfra::ClusterEnv env_;
};

// The data of the copy in "default", as the API shows it (values base64).
nlohmann::json DataOf(const nlohmann::json& secret);

}  // namespace qv::e2ewatcher
