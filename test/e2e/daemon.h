// The built daemon as a process, for end-to-end tests. Each daemon runs in a private mount
// namespace (`unshare -m`) in which a temporary directory is bind-mounted over /etc/kubernetes,
// so the product's fixed paths (admin.conf, pki/etcd/{ca.crt,peer.crt,peer.key}, pki/mtls) are
// the test's files. Needs root; /etc/kubernetes must exist as a mount point (see
// test/cluster/mount_point.h).
//
//   qv::testinfra::DaemonConfig cfg;
//   cfg.kubeconfig = env->kubeconfig;                       // becomes /etc/kubernetes/admin.conf
//   cfg.etcd = {etcd->ca_file(), etcd->cert_file(), etcd->key_file()};
//   cfg.etcdEndpoints = {"127.0.0.1:" + std::to_string(etcd->client_port())};
//   qv::testinfra::Daemon d(cfg);
//   ASSERT_FALSE(d.Start());
//   ASSERT_TRUE(d.WaitFor("wait for signal", 30s)) << d.Output();
//   ... gRPC to d.target() ...; d.Find("got create registries integration request")
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/error.h"
#include "test/cluster/process.h"

namespace qv::testinfra {

// The path of the built daemon (set by the build), overridable with $QV_DAEMON_BINARY.
std::string DaemonBinary();

struct EtcdClientFiles {
  std::string ca, cert, key;  // copied to pki/etcd/ca.crt, peer.crt, peer.key; empty: left out
};

struct DaemonConfig {
  int port = 0;            // 0: a free loopback port
  std::string kubeconfig;  // copied to /etc/kubernetes/admin.conf; empty: no such file
  EtcdClientFiles etcd;
  std::vector<std::string> etcdEndpoints;
  int etcdDialTimeoutSec = 2;
  int etcdRequestTimeoutSec = 10;
  std::string registryHost = "registry.e2e.test";
  std::string leaseName = "qv-registry-adm-e2e";
  std::string leaseNamespace = "default";
  int leaseDurationSec = 15;
  int skipOlderThanSec = 120;
  int resyncPeriodSec = 30;  // kubernetes.event_handler.resync_period
  bool debug = true;
  std::string metricsAddress;  // metrics.address; empty: not written (metrics off)
  // Further keys of "dorvo_integration", as YAML lines indented by two blanks (the scope).
  std::string integrationYAML;
};

class Daemon {
 public:
  explicit Daemon(DaemonConfig cfg);
  ~Daemon();  // stops it
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Writes the files and the configuration and starts the process (start it from a long-lived
  // thread: the child dies with the thread that started it).
  errors::Error Start();
  // SIGTERM (SIGKILL after `grace`); the wait status, or -1 when nothing ran.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(40'000));
  // The exit status once the process has ended within `limit`; -1 when it did not (or was killed).
  int WaitExit(std::chrono::milliseconds limit);
  bool Running() { return proc_.Running(); }
  // The daemon's process id (the mount namespace's `unshare` execs it); -1 before Start.
  pid_t pid() const { return proc_.pid(); }

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_.path(); }

  // The JSON records written so far (lines that are not JSON are skipped).
  std::vector<nlohmann::json> Records() const;
  // Records with message `msg` (and, when given, "task_id" equal to `taskID`).
  std::vector<nlohmann::json> Find(const std::string& msg, const std::optional<std::string>& taskID = {}) const;
  // Waits until a record with `msg` (and `taskID`) exists; false when `limit` passed or the
  // process ended without writing it.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds limit, const std::optional<std::string>& taskID = {});
  std::string Output() const;

 private:
  DaemonConfig cfg_;
  TempDir dir_;
  Process proc_;
  int port_ = 0;
  std::string log_;
};

}  // namespace qv::testinfra
