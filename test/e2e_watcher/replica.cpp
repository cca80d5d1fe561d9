/*
 * Starts a daemon as a child process with its own hostname and its own /etc/kubernetes, and
 * follows it through the JSON lines it logs. The replica prepares a directory with credentials and
 * configuration, launches the process, and from then on works only from its pid and log file. Free
 * functions send the daemon one gRPC request each and fold transport status and reply into one
 * Outcome. The cluster methods all go through one HTTP helper to the Kubernetes API, where tests
 * inspect or disturb secrets, service accounts, namespaces and leases. Start has to come before
 * signals, waits or log queries can tell anything.
 */
#include "test/e2e_watcher/replica.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"
#include "test/wait/eventually.h"

#ifndef QV_DAEMON_BINARY
// With this default the shell's exec finds no file, so an unwrapped replica ends with exit status
// 127.
#define QV_DAEMON_BINARY "/nonexistent/qv-registry-adm"
#endif

namespace qv::e2ewatcher {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

errors::Error copyFile(const std::string& from, const std::string& to) {
  auto text = testinfra::ReadFile(from);
  if (!text.ok()) return text.error();
  return testinfra::WriteFile(to, *text, 0600);
}

// Makes one literal shell word. A single quote cannot be escaped inside single quotes, so the
// string is closed, an escaped quote added and the string reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// ---- replica ----------------------------------------------------------------------------------

Replica::Replica(ReplicaConfig cfg) : cfg_(std::move(cfg)), dir_("qv-e2e-watcher") {}

// Stopping in the destructor body ends the process before any member, dir_ included, is destroyed.
Replica::~Replica() { proc_.Stop(0ms); }

errors::Error Replica::Start() {
  const std::string k8s = dir_.path() + "/k8s";
  // Parents come before children, as mkdir creates one level only. Its result is not checked; a
  // missing directory shows up as an error from the copies below.
  for (const std::string& d : {k8s, k8s + "/pki", k8s + "/pki/etcd"}) ::mkdir(d.c_str(), 0755);
  if (auto err = copyFile(cfg_.kubeconfig, k8s + "/admin.conf")) return err;
  if (auto err = copyFile(cfg_.etcdCA, k8s + "/pki/etcd/ca.crt")) return err;
  if (auto err = copyFile(cfg_.etcdCert, k8s + "/pki/etcd/peer.crt")) return err;
  if (auto err = copyFile(cfg_.etcdKey, k8s + "/pki/etcd/peer.key")) return err;
  auto port = testinfra::FreeLoopbackPort();
  if (!port.ok()) return port.error();
  port_ = *port;

  std::ostringstream y;
  // admin_config_path names the place the daemon sees after the bind mount, not the copy's real
  // path under dir_. The port must already be chosen here, because the daemon learns it only from
  // this file.
  y << "log:\n  use_stdout: true\n  debug: " << (cfg_.debug ? "true" : "false") << "\n"
    << "server:\n  ip: \"127.0.0.1\"\n  port: " << port_ << "\n  protocol: tcp\n"
    << "kubernetes:\n  admin_config_path: /etc/kubernetes/admin.conf\n"
    << "  write_timeout: " << cfg_.writeTimeout << "\n  write_settle_time: " << cfg_.writeSettleTime << "\n"
    << "  event_handler:\n    resync_period: " << cfg_.resyncPeriod << "\n    skip_older_than: " << cfg_.skipOlderThan
    << "\n  leader_election:\n    lock_name: " << cfg_.leaseName << "\n    lock_namespace: " << cfg_.leaseNamespace
    << "\n    lease_duration: " << cfg_.leaseDuration << "\n    renew_deadline: " << cfg_.renewDeadline
    << "\n    retry_period: " << cfg_.retryPeriod << "\n"
    << "dorvo_integration:\n  host: registry.e2e.test\n"
    << "etcd:\n  endpoints:\n    - \"" << cfg_.etcdEndpoint << "\"\n  request_timeout: " << cfg_.requestTimeout << "\n  dial_timeout: 2\n"
    << "  lock_timeout: " << cfg_.lockTimeout << "\n  session_ttl: " << cfg_.sessionTTL << "\n";
  if (!cfg_.metricsAddress.empty()) y << "metrics:\n  address: \"" << cfg_.metricsAddress << "\"\n";
  const std::string cfgFile = dir_.File("config.yaml");
  if (auto err = testinfra::WriteFile(cfgFile, y.str())) return err;

  // Set only now, so Output() returns an empty string for a replica whose preparation failed.
  log_ = dir_.File("daemon.log");
  // unshare and sh exec in place: the process started is the daemon itself.
  // The mount point is made again if a concurrent test run took it away.
  const std::string script = "hostname " + quote(cfg_.name) + " && mkdir -p /etc/kubernetes && mount --bind " + quote(k8s) +
                             " /etc/kubernetes && exec " + (std::getenv("QVW_WRAP") ? std::string(std::getenv("QVW_WRAP")) + " " : std::string()) + quote(QV_DAEMON_BINARY) + " --config " + quote(cfgFile);
  testinfra::ProcessOptions o;
  o.log_file = log_;
  return proc_.Start({"unshare", "-m", "-u", "sh", "-c", script}, o);
}

void Replica::Signal(int sig) {
  // The check matters because kill() with pid 0 signals the caller's whole process group, and with
  // -1 nearly every process it may reach.
  if (proc_.pid() > 0) ::kill(proc_.pid(), sig);
}

// Returns the exit status, or -1 both when the limit passes and when a signal ended the process;
// callers cannot tell these two apart.
int Replica::WaitExit(std::chrono::milliseconds limit) {
  if (!testwait::Eventually([&] { return !proc_.Running(); }, limit, 20ms)) return -1;
  const int st = proc_.Stop();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads the whole log again on each call. Lines that are not JSON objects are skipped.
std::vector<json> Replica::Records() const {
  std::vector<json> out;
  std::istringstream in(Output());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    // With exceptions off, a bad line yields a discarded value. A last line still being written is
    // thus dropped now and found by a later call.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<json> Replica::Find(const std::string& msg) const {
  std::vector<json> out;
  for (auto& r : Records()) {
    // value() needs an object, which holds because Records() keeps only lines starting with a
    // brace. Moving is fine, as the records are this call's own copy.
    if (r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

bool Replica::WaitFor(const std::string& msg, std::chrono::milliseconds limit, size_t n) {
  // An ended replica writes nothing more: its output is then the answer.
  testwait::Eventually([&] { return Count(msg) >= n || !proc_.Running(); }, limit, 20ms);
  // Counts again, since the wait also ends on process exit or timeout, and records may have
  // arrived after the last count.
  return Count(msg) >= n;
}

std::string Replica::Output() const {
  if (log_.empty()) return "";
  auto t = testinfra::ReadFile(log_);
  return t.ok() ? *t : "";
}

// ---- gRPC -------------------------------------------------------------------------------------

namespace {

std::unique_ptr<qvregistryadm::QVRegistryAdm::Stub> stub(const std::string& target) {
  return qvregistryadm::QVRegistryAdm::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

// A failed call leaves the reply at its defaults, where code 0 could pass for an answer; 99 marks
// that no reply code exists. A missed deadline gives status 4 with code 99.
template <class Resp>
Outcome outcome(const grpc::Status& st, const Resp& resp) {
  return {static_cast<int>(st.error_code()), st.ok() ? resp.code() : 99u, resp.message()};
}

}  // namespace

namespace {
// Zero or a negative value sets no deadline, and the call may then wait without limit.
void setDeadline(grpc::ClientContext& c, std::chrono::seconds deadline) {
  if (deadline.count() > 0) c.set_deadline(std::chrono::system_clock::now() + deadline);
}
}  // namespace

Outcome CreateIntegration(const std::string& target, const std::string& tokenID, const std::string& token,
                          const std::vector<std::string>& registryIDs, std::chrono::seconds deadline) {
  qvclusteradm::CreateRegistriesIntegrationTask req;
  req.set_task_id("e2e-watcher-create");
  req.set_token_id(tokenID);
  req.set_token_value(token);
  for (const auto& id : registryIDs) req.add_registry_ids(id);
  qvclusteradm::CreateRegistriesIntegrationResponse resp;
  grpc::ClientContext c;
  setDeadline(c, deadline);
  // resp is passed by reference and read inside outcome(), so after the blocking call has filled
  // it, whatever order the arguments are evaluated in.
  return outcome(stub(target)->CreateRegistriesIntegration(&c, req, &resp), resp);
}

Outcome UpdateIntegration(const std::string& target, const std::string& tokenID, const std::string& token,
                          const std::vector<std::string>& registryIDs, std::chrono::seconds deadline) {
  qvclusteradm::UpdateRegistriesIntegrationTask req;
  req.set_task_id("e2e-watcher-update");
  req.set_token_id(tokenID);
  req.set_token_value(token);
  for (const auto& id : registryIDs) req.add_registry_ids(id);
  qvclusteradm::UpdateRegistriesIntegrationResponse resp;
  grpc::ClientContext c;
  setDeadline(c, deadline);
  return outcome(stub(target)->UpdateRegistriesIntegration(&c, req, &resp), resp);
}

Outcome DeleteIntegration(const std::string& target, std::chrono::seconds deadline) {
  qvclusteradm::DeleteRegistriesIntegrationTask req;
  req.set_task_id("e2e-watcher-delete");
  qvclusteradm::DeleteRegistriesIntegrationResponse resp;
  grpc::ClientContext c;
  setDeadline(c, deadline);
  return outcome(stub(target)->DeleteRegistriesIntegration(&c, req, &resp), resp);
}

// ---- cluster ----------------------------------------------------------------------------------

json Cluster::Send(const std::string& method, const std::string& path, const json& body, long* status) {
  // A null body is sent as an empty string, because dump() would produce the text "null".
  auto r = env_.Api(method, path, body.is_null() ? "" : body.dump());
  if (!r.ok()) {
    // Status 0 means no HTTP answer came at all, which keeps it apart from answers such as 404.
    if (status) *status = 0;
    return nullptr;
  }
  if (status) *status = r->status;
  return r->json;
}

json Cluster::Secret(const std::string& ns) {
  long st = 0;
  json s = Send("GET", "/api/v1/namespaces/" + ns + "/secrets/" + kSecret, nullptr, &st);
  // An API error reply is a JSON object too. Returning null for anything but 200 lets callers rely
  // on is_object() alone.
  return st == 200 ? s : json(nullptr);
}

json Cluster::ServiceAccount(const std::string& ns) {
  long st = 0;
  json s = Send("GET", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", nullptr, &st);
  return st == 200 ? s : json(nullptr);
}

// A missing account, a failed request and an absent list all give an empty result.
std::vector<std::string> Cluster::PullSecrets(const std::string& ns) {
  std::vector<std::string> out;
  json sa = ServiceAccount(ns);
  if (sa.is_object() && sa.contains("imagePullSecrets") && sa["imagePullSecrets"].is_array()) {
    for (const auto& e : sa["imagePullSecrets"]) out.push_back(e.value("name", ""));
  }
  return out;
}

bool Cluster::HasReference(const std::string& ns) {
  auto names = PullSecrets(ns);
  return std::find(names.begin(), names.end(), kSecret) != names.end();
}

// Replaces the whole list. The PUT carries the resourceVersion from the GET, so a write in between
// is answered with 409 and the loop reads afresh, up to ten times; any other failure ends it at
// once.
bool Cluster::SetPullSecrets(const std::string& ns, const std::vector<std::string>& names) {
  for (int attempt = 0; attempt < 10; ++attempt) {  // the token controller may write it meanwhile
    json sa = ServiceAccount(ns);
    if (!sa.is_object()) return false;
    json list = json::array();
    for (const auto& n : names) list.push_back({{"name", n}});
    sa["imagePullSecrets"] = list;
    long st = 0;
    Send("PUT", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", sa, &st);
    if (st == 200) return true;
    if (st != 409) return false;
  }
  return false;
}

bool Cluster::DeleteSecret(const std::string& ns) {
  long st = 0;
  Send("DELETE", "/api/v1/namespaces/" + ns + "/secrets/" + kSecret, nullptr, &st);
  return st == 200;
}

bool Cluster::DeleteServiceAccount(const std::string& ns) {
  long st = 0;
  Send("DELETE", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", nullptr, &st);
  return st == 200;
}

bool Cluster::EditSecret(const std::string& ns, const std::string& key, const std::string& value) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    json s = Secret(ns);
    if (!s.is_object()) return false;
    // Secret data is held in base64, so callers pass the plain value. Other keys stay as read,
    // since the PUT sends the full object back.
    s["data"][key] = testinfra::Base64(value);
    long st = 0;
    Send("PUT", "/api/v1/namespaces/" + ns + "/secrets/" + kSecret, s, &st);
    if (st == 200) return true;
    if (st != 409) return false;
  }
  return false;
}

std::vector<std::string> Cluster::Namespaces() {
  std::vector<std::string> out;
  json l = Send("GET", "/api/v1/namespaces");
  if (l.is_object() && l.contains("items")) {
    for (const auto& i : l["items"]) out.push_back(i["metadata"]["name"]);
  }
  return out;
}

bool Cluster::CreateNamespace(const std::string& ns) {
  long st = 0;
  Send("POST", "/api/v1/namespaces", {{"metadata", {{"name", ns}}}}, &st);
  return st == 201;
}

// Only begins the removal: a namespace can stay in Terminating while its contents are cleared.
// WaitNamespacesGone() tells when it has ended.
void Cluster::DeleteNamespace(const std::string& ns) {
  long st = 0;
  Send("DELETE", "/api/v1/namespaces/" + ns, nullptr, &st);
}

bool Cluster::WaitNamespacesGone(const std::vector<std::string>& names, std::chrono::seconds limit) {
  return testinfra::Eventually(
      [&] {
        for (const auto& ns : names) {
          long st = 0;
          Send("GET", "/api/v1/namespaces/" + ns, nullptr, &st);
          // Only 404 counts as gone; a failed request, status 0, keeps the wait going.
          if (st != 404) return false;
        }
        return true;
      },
      limit, 250ms);
}

// Settled means that no namespace is terminating and each has a default service account with a
// non-empty secrets list. A cluster that does not fill that list runs into the limit.
bool Cluster::WaitSettled(std::chrono::seconds limit) {
  return testinfra::Eventually(
      [&] {
        json l = Send("GET", "/api/v1/namespaces");
        if (!l.is_object() || !l.contains("items")) return false;
        for (const auto& i : l["items"]) {
          if (i.contains("status") && i["status"].value("phase", "") == "Terminating") return false;
          json sa = ServiceAccount(i["metadata"]["name"]);
          if (!sa.is_object() || !sa.contains("secrets") || sa["secrets"].empty()) return false;
        }
        return true;
      },
      limit, 200ms);
}

// No value means the lease could not be read; an empty string means it exists but nobody holds it.
std::optional<std::string> Cluster::LeaseHolder(const std::string& ns, const std::string& name) {
  long st = 0;
  json l = Send("GET", "/apis/coordination.k8s.io/v1/namespaces/" + ns + "/leases/" + name, nullptr, &st);
  if (st != 200 || !l.is_object()) return std::nullopt;
  if (!l.contains("spec") || !l["spec"].contains("holderIdentity") || l["spec"]["holderIdentity"].is_null()) {
    return std::string();
  }
  return l["spec"]["holderIdentity"].get<std::string>();
}

void Cluster::DeleteLease(const std::string& ns, const std::string& name) {
  long st = 0;
  Send("DELETE", "/apis/coordination.k8s.io/v1/namespaces/" + ns + "/leases/" + name, nullptr, &st);
}

// Best effort: results are ignored and a namespace that fails does not stop the rest. Other pull
// secrets keep their order, so a, kSecret, b becomes a, b.
void Cluster::RemoveIntegrationEverywhere() {
  for (const auto& ns : Namespaces()) {
    DeleteSecret(ns);
    auto names = PullSecrets(ns);
    // Accounts without the reference are not written, which avoids needless change events.
    if (std::find(names.begin(), names.end(), kSecret) == names.end()) continue;
    std::vector<std::string> kept;
    for (const auto& n : names) {
      if (n != kSecret) kept.push_back(n);
    }
    SetPullSecrets(ns, kept);
  }
}

// Values stay in base64. A null secret gives an empty object, so callers can look up keys without
// checking first.
json DataOf(const json& secret) {
  if (!secret.is_object() || !secret.contains("data")) return json::object();
  return secret["data"];
}

}  // namespace qv::e2ewatcher
