/*
 * Turns a DaemonConfig into a running process: Start copies the credentials into a temporary
 * directory, renders config.yaml beside them and launches the binary under a private bind mount.
 * The child's output goes to one log file, and the queries work from it: Output reads it whole,
 * Records parses it, Find filters the records and WaitFor polls Find. Before Start sets the log
 * path they find nothing.
 */
#include "test/e2e/daemon.h"
#include "test/wait/eventually.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#ifndef QV_DAEMON_BINARY_DEFAULT
#define QV_DAEMON_BINARY_DEFAULT "/nonexistent/qv-registry-adm"
#endif

namespace qv::testinfra {

namespace {

errors::Error copyFile(const std::string& from, const std::string& to, unsigned mode) {
  auto text = ReadFile(from);
  if (!text.ok()) return text.error();
  return WriteFile(to, *text, mode);
}

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// reopens it, so a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string DaemonBinary() {
  const char* s = std::getenv("QV_DAEMON_BINARY");
  // A variable that is set but empty counts as unset.
  return s && *s ? s : QV_DAEMON_BINARY_DEFAULT;
}

Daemon::Daemon(DaemonConfig cfg) : cfg_(std::move(cfg)), dir_("qv-e2e-daemon") {}

Daemon::~Daemon() { Stop(std::chrono::milliseconds(5000)); }

errors::Error Daemon::Start() {
  const std::string k8s = dir_.path() + "/k8s";
  for (const std::string& d : {k8s, k8s + "/pki", k8s + "/pki/etcd"}) ::mkdir(d.c_str(), 0755);
  if (!cfg_.kubeconfig.empty()) {
    if (auto err = copyFile(cfg_.kubeconfig, k8s + "/admin.conf", 0600)) return err;
  }
  const std::pair<const std::string*, const char*> etcdFiles[] = {
      {&cfg_.etcd.ca, "ca.crt"}, {&cfg_.etcd.cert, "peer.crt"}, {&cfg_.etcd.key, "peer.key"}};
  for (const auto& [from, name] : etcdFiles) {
    if (from->empty()) continue;
    if (auto err = copyFile(*from, k8s + "/pki/etcd/" + name, 0600)) return err;
  }
  port_ = cfg_.port;
  // The port must be settled before the configuration is rendered, since the same number goes into
  // the file and into target().
  if (port_ == 0) {
    auto p = FreeLoopbackPort();
    if (!p.ok()) return p.error();
    port_ = *p;
  }

  std::ostringstream y;
  // The integrationYAML lines follow `host` directly, so their indent makes them part of that
  // mapping; non-empty text must end in a newline, or `etcd:` would run on from its last line.
  y << "log:\n  use_stdout: true\n  debug: " << (cfg_.debug ? "true" : "false") << "\n"
    << "server:\n  ip: \"127.0.0.1\"\n  port: " << port_ << "\n  protocol: tcp\n"
    << "kubernetes:\n  admin_config_path: /etc/kubernetes/admin.conf\n"
    << "  event_handler:\n    resync_period: " << cfg_.resyncPeriodSec << "\n    skip_older_than: " << cfg_.skipOlderThanSec << "\n"
    << "  leader_election:\n    lock_name: " << cfg_.leaseName << "\n    lock_namespace: " << cfg_.leaseNamespace
    << "\n    lease_duration: " << cfg_.leaseDurationSec << "\n    renew_deadline: 10\n    retry_period: 2\n"
    << "dorvo_integration:\n  host: " << cfg_.registryHost << "\n"
    << cfg_.integrationYAML << "etcd:\n  endpoints:\n";
  for (const auto& e : cfg_.etcdEndpoints) y << "    - \"" << e << "\"\n";
  y << "  request_timeout: " << cfg_.etcdRequestTimeoutSec << "\n  dial_timeout: " << cfg_.etcdDialTimeoutSec << "\n";
  if (!cfg_.metricsAddress.empty()) y << "metrics:\n  address: \"" << cfg_.metricsAddress << "\"\n";
  const std::string cfgFile = dir_.File("config.yaml");
  if (auto err = WriteFile(cfgFile, y.str())) return err;

  log_ = dir_.File("daemon.log");
  // The `&&` keeps the daemon from starting on the machine's own /etc/kubernetes when the mount
  // fails. The `exec` replaces the shell, so the pid and exit status that proc_ sees are the
  // daemon's.
  const std::string script =
      "mount --bind " + quote(k8s) + " /etc/kubernetes && exec " + quote(DaemonBinary()) + " --config " + quote(cfgFile);
  ProcessOptions o;
  o.log_file = log_;
  o.env = {"TZ=UTC"};  // timestamps of several daemons compare as text
  return proc_.Start({"unshare", "-m", "sh", "-c", script}, o);
}

int Daemon::Stop(std::chrono::milliseconds grace) { return proc_.Stop(grace); }

int Daemon::WaitExit(std::chrono::milliseconds limit) {
  if (!testwait::Eventually([&] { return !proc_.Running(); }, limit, std::chrono::milliseconds(20))) return -1;
  // The child has already ended here, so Stop only supplies its wait status: exit code 3 returns
  // 3, death by a signal returns -1.
  const int st = proc_.Stop();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<nlohmann::json> Daemon::Records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Output());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    // Parsing without exceptions drops a half-written last line; a later call rereads the file and
    // gets it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> Daemon::Find(const std::string& msg, const std::optional<std::string>& taskID) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Records()) {
    if (r.value("msg", "") != msg) continue;
    // A record without "task_id" compares as "", so an empty taskID selects such records, while
    // nullopt skips the check.
    if (taskID && r.value("task_id", "") != *taskID) continue;
    out.push_back(std::move(r));
  }
  return out;
}

bool Daemon::WaitFor(const std::string& msg, std::chrono::milliseconds limit, const std::optional<std::string>& taskID) {
  // An ended daemon writes nothing more: its output is then the answer.
  testwait::Eventually([&] { return !Find(msg, taskID).empty() || !proc_.Running(); }, limit,
                       std::chrono::milliseconds(20));
  // The poll also ends when the process exits, so only a fresh search tells whether the record was
  // written.
  return !Find(msg, taskID).empty();
}

std::string Daemon::Output() const {
  if (log_.empty()) return "";
  auto t = ReadFile(log_);
  return t.ok() ? *t : "";
}

}  // namespace qv::testinfra
