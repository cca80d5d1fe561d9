// The built daemon as a process: signals, exit status, the listening address and mutual TLS from
// the fixed directory /etc/kubernetes/pki/mtls. Each daemon runs in a private mount namespace in
// which a temporary directory is mounted over /etc/kubernetes (needs root); that directory also
// holds the etcd client files the daemon reads from their fixed place. The daemon talks to the
// shared test control plane and its etcd.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "pkg/grpcutil/listener.h"
#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"
#include "test/certs/testcerts.h"
#include "test/cluster/cluster_env.h"
#include "test/cluster/mount_point.h"
#include "test/cluster/process.h"
#include "test/faultproxy/fault_proxy.h"
#include "test/wait/eventually.h"

namespace {

namespace gt = qv::grpcutil::testing;
using namespace std::chrono_literals;
using nlohmann::json;

::testing::Environment* const mountEnv =
    ::testing::AddGlobalTestEnvironment(new qv::testinfra::EtcKubernetesEnvironment);

int freePort() {
  auto l = qv::grpcutil::Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  const std::string a = (*l)->Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// One daemon process and the files it runs on. The constructor lays out the directory;
// makeMTLSDir, useKubeconfig and serverLines take effect when called before start(), which writes
// the configuration and launches the process. After that a test learns what the daemon did from
// its log file, which every query reads again, and from waitExit.
class Daemon {
 public:
  // The k8s subtree is what start() mounts over /etc/kubernetes, so k8s/pki/etcd/ca.crt here is
  // /etc/kubernetes/pki/etcd/ca.crt to the daemon. It is made level by level, because mkdir
  // creates no parents.
  Daemon() : dir_("qv-daemon") {
    ::mkdir((dir_.path() + "/k8s").c_str(), 0755);
    ::mkdir((dir_.path() + "/k8s/pki").c_str(), 0755);
    ::mkdir((dir_.path() + "/k8s/pki/etcd").c_str(), 0755);
    auto env = qv::testinfra::ClusterEnv::Load();
    // A constructor cannot use the ASSERT macros, which return from the enclosing function.
    // ADD_FAILURE marks the test as failed instead and env_ keeps its default values.
    if (!env.ok()) {
      ADD_FAILURE() << "no test control plane: " << env.error().message();
      return;
    }
    env_ = *env;
    // The mount hides whatever the host has under /etc/kubernetes, so the etcd client files have
    // to be copied into the tree that replaces it.
    gt::WriteFile(dir_.path() + "/k8s/pki/etcd/ca.crt", gt::ReadFile(env_.etcd_ca_file));
    gt::WriteFile(dir_.path() + "/k8s/pki/etcd/peer.crt", gt::ReadFile(env_.etcd_cert_file));
    gt::WriteFile(dir_.path() + "/k8s/pki/etcd/peer.key", gt::ReadFile(env_.etcd_key_file));
  }
  // A failed ASSERT leaves the test body early, with the daemon perhaps still running; it is ended
  // here. This runs before any member is destroyed, so the temporary directory still exists while
  // the process stops.
  ~Daemon() { proc_.Stop(2000ms); }

  const std::string& dir() const { return dir_.path(); }
  // The path as the test sees it; to the daemon it is /etc/kubernetes/pki/mtls. The constructor
  // leaves it out, and a daemon started without it serves without TLS.
  std::string mtlsDir() const { return dir_.path() + "/k8s/pki/mtls"; }
  void makeMTLSDir() const { ::mkdir(mtlsDir().c_str(), 0755); }

  void start(const std::string& ip, int port, bool debug = true) {
    const std::string cfg = dir_.File("config.yaml");
    // The Lease name carries the test process's pid, so two test runs against the shared control
    // plane do not compete for one Lease, while the daemons of one run use the same name in turn.
    // serverExtra_ goes in right after "protocol", still inside the server section, hence the
    // two-space indent its lines need.
    gt::WriteFile(cfg, std::string("log:\n  use_stdout: true\n  debug: ") + (debug ? "true" : "false") +
                           "\nserver:\n  ip: \"" + ip + "\"\n  port: " + std::to_string(port) +
                           "\n  protocol: tcp\n" + serverExtra_ +
                           "kubernetes:\n  admin_config_path: " + (kubeconfig_.empty() ? env_.kubeconfig : kubeconfig_) +
                           "\n  leader_election:\n    lock_name: qv-registry-adm-process-test-" +
                           std::to_string(::getpid()) +
                           "\n    lock_namespace: default\n    lease_duration: 15\n    renew_deadline: 10\n"
                           "    retry_period: 2\n"
                           "etcd:\n  endpoints: [\"" + env_.etcd_endpoint + "\"]\n");
    log_ = dir_.File("daemon.log");
    // The mount is made inside the new mount namespace, so the host's own /etc/kubernetes stays as
    // it is. With "&&" a failed mount keeps the daemon from starting on the wrong files, and
    // "exec" replaces the shell, so that signals sent to the started pid reach the daemon and its
    // exit status is not the shell's.
    const std::string script = "mount --bind " + dir_.path() + "/k8s /etc/kubernetes && exec " +
                               std::string(QV_DAEMON_BINARY) + " --config " + cfg;
    // The daemon's output goes to log_, the file that records() and output() read back.
    auto err = proc_.Start({"unshare", "-m", "sh", "-c", script}, qv::testinfra::ProcessOptions{log_});
    ASSERT_TRUE(err.ok()) << err.message();
    pid_ = proc_.pid();
  }
  // The kubeconfig the next start uses in place of the control plane's admin one.
  void useKubeconfig(const std::string& path) { kubeconfig_ = path; }
  // Further lines of the "server" section, each indented by two spaces and ending in a newline.
  void serverLines(const std::string& yaml) { serverExtra_ = yaml; }
  void signal(int sig) const { ASSERT_EQ(::kill(pid_, sig), 0); }
  bool running() { return proc_.Running(); }

  // The exit status once the process has ended within `limit`; -1 when it did not.
  int waitExit(std::chrono::seconds limit) {
    // Polling comes first so that a daemon still running at the limit is reported as -1 without
    // being stopped here; the destructor does that.
    if (!qv::testwait::Eventually([&] { return !proc_.Running(); }, limit, 20ms)) return -1;
    int st = proc_.Stop();
    // A process killed by a signal has no exit status and gives -1 as well, so a test that expects
    // 0 or 1 also fails on a crash.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream in(gt::ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      // The log may also hold plain text, for example from the shell or a library. Lines that do
      // not open with a brace are passed over, so a JSON record is expected to start at the first
      // column.
      if (!line.empty() && line[0] == '{') out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r["msg"]);
    return out;
  }
  // Gives the earliest record with this message, even when it was logged several times. It is
  // returned by value because the vector from records() is gone after the loop.
  std::optional<json> record(const std::string& msg) const {
    for (const auto& r : records()) {
      if (r["msg"] == msg) return r;
    }
    return std::nullopt;
  }
  bool waitFor(const std::string& msg, std::chrono::seconds limit) {
    // The wait also ends when the process does, so a daemon that fails at start-up costs no full
    // time limit. The log is then read once more: the result says whether the message was written,
    // not whether the daemon still runs.
    qv::testwait::Eventually([&] { return record(msg).has_value() || !proc_.Running(); }, limit, 20ms);
    return record(msg).has_value();
  }
  std::string output() const { return gt::ReadFile(log_); }

 private:
  qv::testinfra::TempDir dir_;
  qv::testinfra::ClusterEnv env_;
  qv::testinfra::Process proc_;
  std::string log_;
  std::string kubeconfig_;
  std::string serverExtra_;
  pid_t pid_ = -1;
};

// Lists services over reflection v1.
grpc::Status reflect(const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds) {
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(grpc::CreateChannel(target, creds));
  grpc::ClientContext c;
  // The deadline bounds the whole exchange, so a server that does not answer or refuses the
  // handshake yields an error status instead of a hang.
  c.set_deadline(std::chrono::system_clock::now() + 10s);
  auto s = stub->ServerReflectionInfo(&c);
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse resp;
  s->Write(req);
  s->Read(&resp);
  s->WritesDone();
  // The results of Write and Read are not looked at: a call that broke at any point shows it in
  // the status returned here.
  return s->Finish();
}

// The messages of `all` that appear in `want`, in their order.
std::vector<std::string> only(const std::vector<std::string>& all, const std::vector<std::string>& want) {
  std::vector<std::string> out;
  // Repeats are kept, so comparing the result with `want` checks order and count together. With
  // want {a, b}, the messages a, x, b, b give {a, b, b}, which is not equal.
  for (const auto& m : all) {
    if (std::find(want.begin(), want.end(), m) != want.end()) out.push_back(m);
  }
  return out;
}

// Each signal gets a daemon of its own, and both must lead through the same orderly stop.
TEST(DaemonProcessTest, SIGTERMAndSIGINTEndItWithStatus0) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Daemon d;
    const int port = freePort();
    d.start("127.0.0.1", port);
    // The signal may be sent once this record is there. Before the daemon catches signals, SIGTERM
    // or SIGINT would kill it by default action and waitExit would give -1.
    ASSERT_TRUE(d.waitFor("wait for signal", 20s)) << d.output();
    ASSERT_TRUE(d.waitFor("starting GRPC-server at 127.0.0.1:" + std::to_string(port), 20s)) << d.output();
    EXPECT_TRUE(reflect("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()).ok());
    d.signal(sig);
    EXPECT_EQ(d.waitExit(20s), 0) << d.output();
    // The order matters: the gRPC server drains first, then the server reports its stop, then the
    // application.
    const std::vector<std::string> stop = {"got a signal", "GRPC-server has been stopped", "server has been stopped",
                                           "qv-registry-adm app is stopped"};
    EXPECT_EQ(only(d.messages(), stop), stop) << d.output();
    EXPECT_EQ((*d.record("got a signal"))["sig"], sig == SIGTERM ? "terminated" : "interrupt");
    // No mTLS directory was made for this daemon, which is why the plaintext call above was
    // accepted.
    EXPECT_TRUE(d.record("mTLS certificates not found, starting insecure GRPC-server").has_value());
  }
}

TEST(DaemonProcessTest, PortInUseEndsItWithStatus1) {
  // This listener lives until the end of the test and so keeps the port occupied while the daemon
  // tries to bind it.
  auto taken = qv::grpcutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string busy = (*taken)->Addr();
  Daemon d;
  d.start("127.0.0.1", std::stoi(busy.substr(busy.rfind(':') + 1)));
  EXPECT_EQ(d.waitExit(20s), 1) << d.output();
  // Each layer logs the error it received and wraps it for the next one. The bare cause is in
  // "failed to listen", one prefix is added for "error starting GRPC-server", and the fatal record
  // carries both prefixes.
  const std::string cause = "listen tcp " + busy + ": bind: address already in use";
  const std::vector<std::string> want = {"failed to listen", "error starting GRPC-server",
                                         "error starting qv-registry-adm app"};
  EXPECT_EQ(only(d.messages(), want), want) << d.output();
  EXPECT_EQ((*d.record("failed to listen"))["error"], cause);
  EXPECT_EQ((*d.record("error starting GRPC-server"))["error"], "failed to listen: " + cause);
  auto fatal = *d.record("error starting qv-registry-adm app");
  EXPECT_EQ(fatal["level"], "fatal");
  EXPECT_EQ(fatal["error"], "error starting GRPC-server: failed to listen: " + cause);
  // A failed start does not pass through the normal end of the application, which would have
  // logged this message.
  EXPECT_FALSE(d.record("qv-registry-adm app is stopped").has_value());
}

// The configuration has the bare "::", while the log and the dial targets need brackets to set the
// address apart from the port. One listening address has to answer an IPv6 and an IPv4 client.
TEST(DaemonProcessTest, IPv6WildcardListensOnBothFamilies) {
  Daemon d;
  const int port = freePort();
  d.start("::", port, false);
  ASSERT_TRUE(d.waitFor("starting GRPC-server at [::]:" + std::to_string(port), 20s)) << d.output();
  EXPECT_TRUE(reflect("[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials()).ok());
  EXPECT_TRUE(reflect("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()).ok());
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(20s), 0) << d.output();
  // Debug is off: the stop leaves only its Warn and Info records.
  EXPECT_FALSE(d.record("got a signal").has_value());
  EXPECT_TRUE(d.record("server has been stopped").has_value());
}

TEST(DaemonProcessTest, MutualTLSFromTheFixedDirectory) {
  Daemon d;
  gt::TestCerts certs = gt::TestCerts::Generate(d.dir() + "/certs");
  ASSERT_EQ(certs.error, "");
  // The directory and its files must be in place before start(), since the daemon chooses between
  // TLS and plaintext while starting up.
  d.makeMTLSDir();
  gt::WriteFile(d.mtlsDir() + "/mtls-ca-bundle.crt", gt::ReadFile(certs.caCert));
  gt::WriteFile(d.mtlsDir() + "/mtls-server-masters.crt", gt::ReadFile(certs.serverCert));
  gt::WriteFile(d.mtlsDir() + "/mtls-server-masters.key", gt::ReadFile(certs.serverKey));
  const int port = freePort();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  d.start("127.0.0.1", port);
  ASSERT_TRUE(d.waitFor("wait for signal", 20s)) << d.output();
  EXPECT_TRUE(d.record("mTLS certificates found, starting secure GRPC-server").has_value());

  // Builds a client that trusts the test CA and presents the given pair, so the calls below differ
  // in the client certificate alone.
  auto creds = [&](const std::string& cert, const std::string& key) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = gt::ReadFile(certs.caCert);
    o.pem_cert_chain = gt::ReadFile(cert);
    o.pem_private_key = gt::ReadFile(key);
    return grpc::SslCredentials(o);
  };
  EXPECT_TRUE(reflect(target, creds(certs.clientCert, certs.clientKey)).ok());
  // The server has to refuse both a client with the foreign pair and one that speaks no TLS at
  // all. Without these two checks, a server that ignores client certificates would pass.
  EXPECT_FALSE(reflect(target, creds(certs.foreignClientCert, certs.foreignClientKey)).ok());
  EXPECT_FALSE(reflect(target, grpc::InsecureChannelCredentials()).ok());
  // What the handshake reached, as s_client reports it. Its exit status alone is no guide: it can be
  // 1 after a completed handshake when the server drops the connection that never spoke HTTP/2.
  auto sClient = [&](const std::string& version) {
    // The version flag pins the client to a single TLS version, so the handshake cannot settle on
    // another one. The -brief option prints the short summary that is searched below.
    auto r = qv::testinfra::RunCommand({"openssl", "s_client", "-brief", "-connect", target, version, "-CAfile",
                                        certs.caCert, "-cert", certs.clientCert, "-key", certs.clientKey},
                                       {.timeout = 20s});
    EXPECT_TRUE(r.ok() && !r->timed_out) << (r.ok() ? "timed out" : r.error().message());
    // A run that could not be started gives an empty result, so the text checks that follow fail
    // with a message instead of reading a missing value.
    return r.ok() ? *r : qv::testinfra::CommandResult{};
  };
  const auto v13 = sClient("-tls1_3");
  // Both output streams are joined, so the checks do not depend on which one openssl uses for its
  // summary.
  const std::string v13Text = v13.out + v13.err;
  EXPECT_NE(v13Text.find("CONNECTION ESTABLISHED"), std::string::npos) << v13Text;
  EXPECT_NE(v13Text.find("Protocol version: TLSv1.3"), std::string::npos) << v13Text;
  EXPECT_NE(v13Text.find("Verification: OK"), std::string::npos) << v13Text;
  // TLS 1.2 must be turned down although the same certificates just worked with 1.3. Here the exit
  // status does count, together with the missing "CONNECTION ESTABLISHED".
  const auto v12 = sClient("-tls1_2");
  EXPECT_NE(v12.exit_code, 0);
  EXPECT_EQ((v12.out + v12.err).find("CONNECTION ESTABLISHED"), std::string::npos) << v12.out + v12.err;

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(20s), 0) << d.output();
}

// server.allowed_clients reaches the service: a certificate of the CA without a listed name is
// refused before the handler (no request record) and recorded; health still answers it.
TEST(DaemonProcessTest, AllowedClientsRefuseOtherCertificatesOfTheCA) {
  Daemon d;
  gt::TestCerts certs = gt::TestCerts::Generate(d.dir() + "/certs");
  ASSERT_EQ(certs.error, "");
  d.makeMTLSDir();
  gt::WriteFile(d.mtlsDir() + "/mtls-ca-bundle.crt", gt::ReadFile(certs.caCert));
  gt::WriteFile(d.mtlsDir() + "/mtls-server-masters.crt", gt::ReadFile(certs.serverCert));
  gt::WriteFile(d.mtlsDir() + "/mtls-server-masters.key", gt::ReadFile(certs.serverKey));
  // The client certificate used below has the common name qv-test-client, which is not in this
  // list, though the server's CA bundle vouches for it.
  d.serverLines("  allowed_clients: [qv-ops.example.org]\n");
  const int port = freePort();
  d.start("127.0.0.1", port);
  ASSERT_TRUE(d.waitFor("wait for signal", 20s)) << d.output();

  grpc::SslCredentialsOptions o;
  o.pem_root_certs = gt::ReadFile(certs.caCert);
  o.pem_cert_chain = gt::ReadFile(certs.clientCert);
  o.pem_private_key = gt::ReadFile(certs.clientKey);
  // Both calls share this channel and therefore the same certificate. That the first is refused
  // and the second answered comes from the method called, not from the connection.
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o));
  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    qvclusteradm::DeleteRegistriesIntegrationTask req;
    req.set_task_id("refused-1");
    qvclusteradm::DeleteRegistriesIntegrationResponse resp;
    auto st = qvregistryadm::QVRegistryAdm::NewStub(ch)->DeleteRegistriesIntegration(&c, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  }
  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse resp;
    EXPECT_TRUE(grpc::health::v1::Health::NewStub(ch)->Check(&c, req, &resp).ok());
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }
  // The reply may reach the client before the record is in the file, hence the short wait.
  ASSERT_TRUE(d.waitFor("client certificate not allowed", 5s)) << d.output();
  auto rec = *d.record("client certificate not allowed");
  EXPECT_EQ(rec["level"], "info");
  EXPECT_EQ(rec["commonName"], "qv-test-client");
  EXPECT_EQ(rec["method"], "DeleteRegistriesIntegration");
  // start() left debug logging on, so the absence of the request record is not a matter of log
  // level: the handler was not reached.
  EXPECT_FALSE(d.record("got delete registries integration request").has_value()) << d.output();
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(20s), 0) << d.output();
}

// The CA bundle and the certificate are present and the key is not. A half-filled directory has to
// stop the daemon; falling back to plaintext, as it does without the directory, would expose the
// service unnoticed.
TEST(DaemonProcessTest, KeyMissingStopsStartUpWithStatus1) {
  Daemon d;
  gt::TestCerts certs = gt::TestCerts::Generate(d.dir() + "/certs");
  ASSERT_EQ(certs.error, "");
  d.makeMTLSDir();
  gt::WriteFile(d.mtlsDir() + "/mtls-ca-bundle.crt", gt::ReadFile(certs.caCert));
  gt::WriteFile(d.mtlsDir() + "/mtls-server-masters.crt", gt::ReadFile(certs.serverCert));
  d.start("127.0.0.1", freePort());
  EXPECT_EQ(d.waitExit(20s), 1) << d.output();
  auto fatal = d.record("error starting qv-registry-adm app");
  ASSERT_TRUE(fatal.has_value()) << d.output();
  const std::string m = "/etc/kubernetes/pki/mtls/";
  // The paths are those inside the daemon's mount namespace, not the temporary directory. The
  // innermost part names the key as the file that could not be opened.
  EXPECT_EQ((*fatal)["error"], "failed to create GRPC-server: failed to create mTLS GRPC-server: failed to load server "
                               "certificate or key pair from \"" + m + "mtls-server-masters.crt\" or \"" + m +
                                   "mtls-server-masters.key\": open " + m +
                                   "mtls-server-masters.key: no such file or directory");
  // The failure comes while the gRPC server is being created, so neither the wait for signals nor
  // the serving of requests has begun.
  EXPECT_FALSE(d.record("wait for signal").has_value());
  EXPECT_FALSE(d.record("error starting GRPC-server").has_value());
}

// With the API server out of reach (its only way in, a proxy, stopped) the leader says so: a Warn
// naming the cause within two renew periods (retry_period, 2 s here), then at most one per period
// while it lasts.
TEST(DaemonProcessTest, UnreachableAPIServerIsWarnedWhileItLasts) {
  auto env = qv::testinfra::ClusterEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error().message();
  qv::testinfra::FaultProxy proxy(qv::testinfra::FaultProxy::ForCluster(*env));
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the proxy
  // started.
  ASSERT_FALSE(proxy.Start());
  const std::string url = proxy.url();
  Daemon d;
  // The file lies outside the k8s subtree. The daemon can still open it by the same path, because
  // its namespace differs from the host's in /etc/kubernetes alone.
  ASSERT_FALSE(proxy.WriteKubeconfig(d.dir() + "/proxied.kubeconfig"));
  d.useKubeconfig(d.dir() + "/proxied.kubeconfig");
  d.start("127.0.0.1", freePort(), false);
  // The proxy may be stopped only after this, since the test is about a leader that can no longer
  // renew, not about a daemon that could not start.
  ASSERT_TRUE(d.waitFor("start leading...", 30s)) << d.output();
  const std::string warn = "failed to acquire or renew lease";
  EXPECT_FALSE(d.record(warn).has_value()) << d.output();  // nothing while the Lease is renewed

  // Has to match retry_period in the configuration that start() writes, as the limits below are
  // counted in it.
  const auto period = 2s;
  proxy.Stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.waitFor(warn, std::chrono::duration_cast<std::chrono::seconds>(2 * period))) << d.output();
  auto rec = *d.record(warn);
  EXPECT_EQ(rec["level"], "warn");
  const std::string cause = rec.value("error", "");
  // A renewal caught in flight by the stop fails on its PUT; the next try fails on its GET.
  const std::string leases = url + "/apis/coordination.k8s.io/v1/namespaces/default/leases/";
  EXPECT_TRUE(cause.rfind("failed to get lease: GET " + leases, 0) == 0 ||
              cause.rfind("failed to update lease: PUT " + leases, 0) == 0)
      << cause;
  EXPECT_TRUE(rec.contains("lease")) << rec.dump();

  // Still unreachable four periods later: reported again, but not more often than once a period.
  std::this_thread::sleep_for(4 * period);
  size_t warns = 0;
  for (const auto& r : d.records()) warns += r["msg"] == warn ? 1 : 0;
  // The bound follows the time that really passed, so a slow machine does not break it. If the
  // first warning came after 2 s, the 8 s sleep makes 10 s or 5 periods, and at most 6 warnings
  // are accepted; the extra one allows for a warning right at the start of the span.
  const double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped) / period;
  EXPECT_GE(warns, 2u) << d.output();
  EXPECT_LE(double(warns), periods + 1) << d.output();
  EXPECT_TRUE(d.running());
  d.signal(SIGTERM);
  // More time than in the other tests: on a stop the daemon waits for its watcher task for up to
  // the lease duration, 15 s here, plus one write's time limit, and the API server is still away.
  EXPECT_EQ(d.waitExit(60s), 0) << d.output();
}

// The product's 30-second grace: a call that outlasts it is cut off, and a second signal during
// the stop neither hurries nor ends the process.
TEST(DaemonProcessTest, ForceStopAfterTheGraceAndASecondSignalIsAbsorbed) {
  Daemon d;
  const int port = freePort();
  d.start("127.0.0.1", port);
  ASSERT_TRUE(d.waitFor("wait for signal", 20s)) << d.output();
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  // Longer than the grace period and the waits around it, so it is the server that ends the stream
  // and not the client's own deadline.
  c.set_deadline(std::chrono::system_clock::now() + 120s);
  auto stream = stub->ServerReflectionInfo(&c);  // an open stream: a call in progress
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse resp;
  // A completed exchange proves that the server has the call in hand before the signal is sent.
  // WritesDone is not called, so the stream stays open and the graceful stop cannot finish.
  ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));

  d.signal(SIGINT);
  // Waiting for the record makes sure that the SIGTERM below arrives during the stop and is not
  // taken for the first signal.
  ASSERT_TRUE(d.waitFor("got a signal", 20s)) << d.output();
  d.signal(SIGTERM);
  std::this_thread::sleep_for(1s);
  // After one second the grace period is far from over, so a process that has already ended would
  // have been cut short by the second signal.
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.waitExit(90s), 0) << d.output();
  // The forced stop takes the place of "GRPC-server has been stopped", and the remaining steps
  // follow as in an orderly stop. One "got a signal" is expected although two signals were sent.
  const std::vector<std::string> want = {"got a signal", "force stop GRPC-server", "server has been stopped",
                                         "qv-registry-adm app is stopped"};
  EXPECT_EQ(only(d.messages(), want), want) << d.output();
  EXPECT_FALSE(d.record("GRPC-server has been stopped").has_value());
  // The client's side of the cut: its open stream delivers nothing more.
  EXPECT_FALSE(stream->Read(&resp));
}

}  // namespace
