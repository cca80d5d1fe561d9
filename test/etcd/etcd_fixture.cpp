/*
 * Runs a private etcd process for tests and talks to it over TLS. The first Start() creates the
 * directory and certificates, then launches etcd and polls /health until it answers or exits.
 * Ports, paths and the directory stay in the object, so Stop() or Kill() followed by Start()
 * brings back the same endpoint and data. Etcdctl() builds its command line from those same fields
 * and therefore needs an earlier Start().
 */
#include "test/etcd/etcd_fixture.h"

#include <chrono>
#include <thread>

#include "test/cluster/https_client.h"
#include "test/cluster/pki.h"

namespace qv::testinfra {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tells a lost race for a port from other start failures by etcd's bind error text. An unreadable
// log counts as no, which ends the retries in Start().
bool LogSaysPortTaken(const std::string& log_file) {
  auto text = ReadFile(log_file);
  return text.ok() && text->find("address already in use") != std::string::npos;
}

}  // namespace

EtcdServer::EtcdServer() : EtcdServer(Options{}) {}
EtcdServer::EtcdServer(Options opts) : opts_(std::move(opts)) {}

EtcdServer::~EtcdServer() { Stop(); }

// Before the first Start() there is no directory; the static empty string keeps the returned
// reference valid, and log_file() then yields just "/etcd.log".
const std::string& EtcdServer::dir() const {
  static const std::string kNone;
  return dir_ ? dir_->path() : kNone;
}

std::string EtcdServer::log_file() const { return dir() + "/etcd.log"; }

std::string EtcdServer::endpoint() const { return "https://127.0.0.1:" + std::to_string(client_port_); }

// Needs dir_ to be set. One CA signs both certificates, so ca_file_ serves as etcd's trusted CA
// for clients and as the root with which clients check the server.
errors::Error EtcdServer::MakeCerts() {
  auto ca = CertAuthority::Create("qv-test-etcd-ca");
  if (!ca.ok()) return ca.error();
  auto server = ca->Issue(LoopbackServer("etcd"));
  if (!server.ok()) return server.error();
  CertSpec client_spec;
  client_spec.common_name = "qv-test-client";
  client_spec.client = true;
  auto client = ca->Issue(client_spec);
  if (!client.ok()) return client.error();
  ca_file_ = dir_->File("ca.crt");
  ca_key_file_ = dir_->File("ca.key");
  server_cert_ = dir_->File("server.crt");
  server_key_ = dir_->File("server.key");
  cert_file_ = dir_->File("client.crt");
  key_file_ = dir_->File("client.key");
  if (auto err = ca->pair().WriteFiles(ca_file_, ca_key_file_)) return err;
  if (auto err = server->WriteFiles(server_cert_, server_key_)) return err;
  return client->WriteFiles(cert_file_, key_file_);
}

errors::Error EtcdServer::Launch() {
  std::string client_url = endpoint();
  std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port_);
  // A cluster of one: the initial cluster lists only this member's own peer URL. etcd wants the
  // election timeout to be at least five heartbeats (100 ms against 5 x 10 ms here); short values
  // let the lone member elect itself quickly.
  std::vector<std::string> argv = {
      "etcd",
      "--name=" + opts_.name,
      "--data-dir=" + dir_->File("data"),
      "--listen-client-urls=" + client_url,
      "--advertise-client-urls=" + client_url,
      "--listen-peer-urls=" + peer_url,
      "--initial-advertise-peer-urls=" + peer_url,
      "--initial-cluster=" + opts_.name + "=" + peer_url,
      "--initial-cluster-state=new",
      "--cert-file=" + server_cert_,
      "--key-file=" + server_key_,
      "--trusted-ca-file=" + ca_file_,
      "--client-cert-auth=" + std::string(opts_.client_cert_auth ? "true" : "false"),
      "--heartbeat-interval=10",
      "--election-timeout=100",
  };
  argv.insert(argv.end(), opts_.extra_args.begin(), opts_.extra_args.end());
  ProcessOptions po;
  po.log_file = log_file();
  // etcd also takes settings from ETCD_* variables, so the caller's environment could otherwise
  // change flags not set above.
  po.unset_env_prefixes = {"ETCD"};
  return proc_.Start(argv, po);
}

errors::Error EtcdServer::WaitHealthy() {
  HttpRequest req;
  req.url = endpoint() + "/health";
  req.timeout = 2s;
  TlsFiles tls{ca_file_, cert_file_, key_file_};
  auto deadline = Clock::now() + 20s;
  std::string last = "not started";
  while (Clock::now() < deadline) {
    // Checked before each request, so an early exit is reported at once instead of after the full
    // 20 s.
    if (!proc_.Running()) return errors::New("etcd exited at start, see " + log_file());
    auto r = HttpsDo(req, tls);
    // etcd sends health as a JSON string, hence the quoted "true". The deadline is tested only
    // between rounds, so a last request may overrun it by its own 2 s timeout.
    if (r.ok() && r->status == 200 && r->body.find("\"health\":\"true\"") != std::string::npos) return {};
    last = r.ok() ? "HTTP " + std::to_string(r->status) + " " + r->body : r.error().message();
    std::this_thread::sleep_for(20ms);
  }
  return errors::New("etcd not healthy after 20 s (" + last + "), see " + log_file());
}

errors::Error EtcdServer::Start() {
  if (proc_.Running()) return {};
  if (!dir_) {
    dir_ = std::make_unique<TempDir>("qv-etcd");
    if (dir_->path().empty()) return errors::New("etcd fixture: cannot create a temporary directory");
    if (auto err = MakeCerts()) return err;
  }
  // A fresh server takes new ports and retries when another process grabbed one in between;
  // a restart keeps its ports because clients already know them.
  const int attempts = started_once_ ? 1 : 5;
  errors::Error err;
  for (int i = 0; i < attempts; ++i) {
    if (!started_once_) {
      auto c = FreeLoopbackPort();
      auto p = FreeLoopbackPort();
      if (!c.ok()) return c.error();
      if (!p.ok()) return p.error();
      // The two ports are picked independently and may coincide; such a pair uses up one attempt.
      if (*c == *p) continue;
      client_port_ = *c;
      peer_port_ = *p;
    }
    if ((err = Launch())) return err;
    err = WaitHealthy();
    if (!err) {
      // Set only once etcd is healthy, so after a failed first start the next Start() still picks
      // new ports.
      started_once_ = true;
      return {};
    }
    proc_.Stop();
    // Only a taken port is worth another round, since new ports cure nothing else.
    if (!LogSaysPortTaken(log_file())) break;
  }
  return err;
}

void EtcdServer::Stop() { proc_.Stop(); }

void EtcdServer::Kill() { proc_.Kill(); }

bool EtcdServer::Running() { return proc_.Running(); }

errors::Result<CommandResult> EtcdServer::Etcdctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + endpoint(), "--cacert=" + ca_file_,
                                   "--cert=" + cert_file_, "--key=" + key_file_, "--dial-timeout=5s"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions o;
  // The prefix also matches ETCDCTL_API, so the API version is set explicitly below.
  o.unset_env_prefixes = {"ETCD"};
  o.env = {"ETCDCTL_API=3"};
  o.timeout = std::chrono::seconds(30);
  return RunCommand(argv, o);
}

}  // namespace qv::testinfra
