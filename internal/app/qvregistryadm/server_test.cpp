// StartServer in this process: start-up errors, the serve task, signals and the stop.
#include "internal/app/qvregistryadm/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "internal/app/qvregistryadm/settings.h"
#include "internal/pkg/config/config.h"
#include "pkg/grpcutil/listener.h"
#include "test/certs/testcerts.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"

namespace qv::qvregistryadm {
namespace {

namespace gt = grpcutil::testing;
using namespace std::chrono_literals;

// Binds port 0 so that the system picks an unused port, then reads the number back from the bound
// address. An address ending in ":43210" yields 43210, because rfind finds the last colon.
int freePort() {
  auto l = grpcutil::Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  const std::string a = (*l)->Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// The configuration as the daemon reads it: from a file.
errors::Result<config::AppConfig> loadConfig(const std::string& yaml) {
  // The process ID and this counter together give each call its own path, so test binaries running
  // side by side do not overwrite each other's files.
  static int n = 0;
  const std::string path = ::testing::TempDir() + "/server_test_" + std::to_string(::getpid()) + "_" +
                           std::to_string(++n) + ".yaml";
  // The unnamed stream is destroyed at the end of this statement. That flushes and closes the file
  // before InitFromFile opens it.
  std::ofstream(path) << yaml;
  auto cfg = config::InitFromFile(path);
  // Runs whether or not the load succeeded, so a refused configuration leaves no file behind.
  std::remove(path.c_str());
  return cfg;
}

// Builds a configuration through the real loader, then overrides the port. For port 70000 the YAML
// says 1, the load succeeds, and 70000 is put into the result afterwards.
config::AppConfig makeConfig(const std::string& ip, int port, const std::string& protocol) {
  // The loader refuses a port out of range; the listen step must still cope with one.
  const bool inRange = port > 0 && port <= 65535;
  // The IP is quoted because the colons of an IPv6 address such as "::" would otherwise be read as
  // YAML syntax.
  std::string yaml = "server:\n  ip: \"" + ip + "\"\n  port: " + std::to_string(inRange ? port : 1) + "\n";
  // An empty protocol leaves the key out altogether. ListenFailuresEndTheRunLoop relies on the
  // loaded value then staying empty.
  if (!protocol.empty()) yaml += "  protocol: " + protocol + "\n";
  auto cfg = loadConfig(yaml);
  EXPECT_TRUE(cfg.ok()) << yaml;
  // The ASSERT macros of gtest work only in functions returning void, so a failed load is recorded
  // above and a default configuration goes back to the caller.
  if (!cfg.ok()) return {};
  cfg->Server.Port = port;
  return *cfg;
}

// The run loop alone (no cluster, no etcd): a service that records the hand-overs and fails to
// assemble when the test says.
class ScriptedService final : public Service {
 public:
  // A default-constructed error means success, so assembly fails only when a test has filled
  // assembleErr.
  errors::Error Assemble(const log::Logger&) override {
    record("assemble");
    return assembleErr;
  }
  void RegisterServices(const log::Logger&, grpcutil::Server&) override { record("register"); }
  // Starts no task and never touches the error queue. A start failure seen by the run loop in
  // these tests therefore comes from the serve task or from the signal registration.
  void StartWatcherTask(const ctx::Context&, const std::shared_ptr<StartErrQueue>&) override {
    record("watcher");
  }
  errors::Error ReleaseCoordination(const ctx::Context&) override {
    record("release");
    return {};
  }
  // Returns a copy taken under the lock, because StartServer usually records from another thread
  // while the test reads.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }

  // Read by Assemble without the lock, so it has to be set before StartServer runs.
  errors::Error assembleErr;

 private:
  void record(const char* step) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(step);
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Each captured line is one JSON object. The messages come back in the order they were captured,
// which lets tests compare the last few as a sequence.
std::vector<std::string> messages(const testlog::MemorySink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.Lines()) out.push_back(nlohmann::json::parse(l)["msg"]);
  return out;
}

// Lists services over reflection v1 (optionally holding the stream open until `hold` is set).
grpc::Status reflect(const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds,
                     std::vector<std::string>* names = nullptr) {
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(grpc::CreateChannel(target, creds));
  grpc::ClientContext c;
  // Bounds the whole call, so probing a port that nobody serves ends in an error status instead of
  // hanging the test.
  c.set_deadline(std::chrono::system_clock::now() + 10s);
  auto s = stub->ServerReflectionInfo(&c);
  grpc::reflection::v1::ServerReflectionRequest req;
  // This field belongs to the request's oneof, so assigning it is what selects the kind of query.
  req.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse resp;
  // When a write or read fails, the names stay as they were and Finish below tells why. Callers
  // interested only in the status pass no vector.
  if (s->Write(req) && s->Read(&resp) && names) {
    for (const auto& x : resp.list_services_response().service()) names->push_back(x.name());
  }
  // Closes the client's half of the stream, which lets the server end the call so that Finish can
  // return its status.
  s->WritesDone();
  return s->Finish();
}

// Holds all that one StartServer call needs. Tests follow the run loop through the messages in
// `sink`, since StartServer itself reports nothing until it returns. gtest builds a new fixture
// for each test, but a test that runs the loop several times has to reset the sink or the service
// itself.
class StartServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = gt::MakeTempDir("qv-startserver"); }
  void TearDown() override { gt::RemoveAll(dir); }
  void useConfig(const std::string& ip, int port, const std::string& protocol) {
    cfg = makeConfig(ip, port, protocol);
  }
  // Blocks the calling thread until StartServer returns, so tests call it directly only where
  // start-up fails before the wait for a signal. The others go through start().
  errors::Error run(StartOptions opts) { return StartServer(logger, interrupt, cfg, service, opts); }
  // Runs StartServer on its own thread.
  std::future<errors::Error> start(StartOptions opts = {}) {
    // An empty directory would select the machine's own /etc/kubernetes/pki/mtls. The replacement
    // exists only if the test creates it; otherwise the server starts in the clear.
    if (opts.mtlsDir.empty()) opts.mtlsDir = dir + "/mtls";
    // The async policy forces a real thread, where the default one could defer the run until
    // get(). The future's destructor waits for that thread, so a test that leaves early without
    // sending a signal blocks there.
    return std::async(std::launch::async, [this, opts] { return run(opts); });
  }
  static errors::Error result(std::future<errors::Error>& f) {
    // The limit lies well above the default 30 s shutdown window, so a slow but regular stop does
    // not trip it.
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "StartServer did not return";
      std::abort();  // a thread still inside StartServer cannot be left behind
    }
    return f.get();
  }

  std::string dir;
  config::AppConfig cfg;
  // Shared, because StartServer keeps its own reference until the process exits. A test can put a
  // new service here for its next run.
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  // Declared before `logger`, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<testlog::MemorySink> sink = std::make_shared<testlog::MemorySink>();
  log::Logger logger = testlog::NewLogger({sink}, true);
  SignalQueue interrupt{1};
};

TEST_F(StartServerTest, ServiceFailuresAndTheOrderOfTheHandOvers) {
  // A failed assembly is the first error: returned as it is, before anything is logged or served.
  const int port = freePort();
  useConfig("127.0.0.1", port, "tcp");
  service->assembleErr = errors::Wrap("failed to create kubernetes client", errors::New("no kubeconfig"));
  // Only the directory is given here, so the shutdown window keeps its default.
  auto err = run(StartOptions{dir});
  EXPECT_TRUE(err.SameAs(service->assembleErr));
  EXPECT_EQ(service->Calls(), std::vector<std::string>{"assemble"});
  EXPECT_TRUE(sink->Lines().empty());
  // Binding the same port now succeeds only if the failed start left no listener on it.
  EXPECT_TRUE(grpcutil::Listen("tcp4", "127.0.0.1:" + std::to_string(port)).ok());

  // Otherwise: built, registered before serving, the watcher task started before the wait.
  service = std::make_shared<ScriptedService>();
  auto f = start();
  // This message is logged after the signal handlers are installed and StartWatcherTask has
  // returned. Waiting for it makes the list of calls below complete, and keeps the SIGTERM that
  // follows from killing the test process by its default action.
  ASSERT_TRUE(sink->WaitFor("wait for signal", 20s));
  EXPECT_EQ(service->Calls(), (std::vector<std::string>{"assemble", "register", "watcher"}));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(result(f).ok());
  // The stop gives the coordination session back last.
  EXPECT_EQ(service->Calls(), (std::vector<std::string>{"assemble", "register", "watcher", "release"}));
}

// Checks the mapping from the YAML file to the settings of each component, first with values that
// differ from the defaults and then with an empty file.
TEST(ServiceSettingsTest, EachComponentGetsItsValuesFromTheConfiguration) {
  auto cfg = loadConfig(R"(
server: {allowed_clients: [qv-ops.example.org, spiffe://example.org/qv]}
kubernetes:
  admin_config_path: /tmp/admin.conf
  event_handler: {resync_period: 10, skip_older_than: 60}
  leader_election: {lock_name: qv-lock, lock_namespace: kube-system, lease_duration: 15, renew_deadline: 10,
                    retry_period: 2}
dorvo_integration: {host: registry.example.org}
etcd: {endpoints: [10.0.0.1:2379, 10.0.0.2:2379], request_timeout: 7, dial_timeout: 3}
metrics: {address: 127.0.0.1:9101}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const ServiceSettings s = SettingsFromConfig(*cfg);
  EXPECT_EQ(s.Connection.AdminConfigPath, "/tmp/admin.conf");
  EXPECT_EQ(s.AllowedClients, (std::vector<std::string>{"qv-ops.example.org", "spiffe://example.org/qv"}));
  EXPECT_EQ(s.Etcd.Endpoints, (std::vector<std::string>{"10.0.0.1:2379", "10.0.0.2:2379"}));
  // The file holds bare numbers and the settings hold durations in seconds: dial_timeout 3 arrives
  // as 3s.
  EXPECT_EQ(s.Etcd.DialTimeout, 3s);
  EXPECT_EQ(s.Etcd.RequestTimeout, 7s);
  EXPECT_EQ(s.Watcher.ResyncPeriod, 10s);
  const auto& le = s.Watcher.LeaderElection;
  EXPECT_EQ(le.LockName, "qv-lock");
  EXPECT_EQ(le.LockNamespace, "kube-system");
  EXPECT_EQ(le.LeaseDuration, 15s);
  EXPECT_EQ(le.RenewDeadline, 10s);
  EXPECT_EQ(le.RetryPeriod, 2s);
  EXPECT_EQ(s.RegistryAdm.RegistryHost, "registry.example.org");
  EXPECT_EQ(s.MetricsAddress, "127.0.0.1:9101");

  // An empty file: the loader's defaults reach the components, and no metrics are served.
  auto empty = loadConfig("");
  ASSERT_TRUE(empty.ok());
  const ServiceSettings d = SettingsFromConfig(*empty);
  EXPECT_EQ(d.Connection.AdminConfigPath, "/etc/kubernetes/admin.conf");
  EXPECT_TRUE(d.AllowedClients.empty());
  EXPECT_EQ(d.Etcd.Endpoints, std::vector<std::string>{"localhost:2379"});
  EXPECT_EQ(d.Etcd.DialTimeout, 5s);
  EXPECT_EQ(d.Etcd.RequestTimeout, 5s);
  EXPECT_EQ(d.Watcher.ResyncPeriod, 30s);
  EXPECT_EQ(d.Watcher.LeaderElection.LockName, "");
  EXPECT_EQ(d.RegistryAdm.RegistryHost, "registry.dorvo.io");
  EXPECT_EQ(d.MetricsAddress, "");
}

TEST_F(StartServerTest, BrokenCertificatesStopStartUpBeforeAnyPortOpens) {
  gt::TestCerts certs = gt::TestCerts::Generate(dir + "/certs");
  ASSERT_EQ(certs.error, "");
  const std::string m = dir + "/mtls";
  ASSERT_EQ(::mkdir(m.c_str(), 0700), 0);
  // With the server certificate alone in place, the set of files counts as present but incomplete.
  // That must be an error and not a start in the clear.
  gt::WriteFile(m + "/mtls-server-masters.crt", gt::ReadFile(certs.serverCert));
  const int port = freePort();
  useConfig("127.0.0.1", port, "tcp");

  // Certificate without CA bundle, then with the bundle but without the key: no fallback.
  auto err = run(StartOptions{m});
  EXPECT_EQ(err.message(), "failed to create GRPC-server: failed to create mTLS GRPC-server: failed to read clients CA "
                           "certificate from \"" + m + "/mtls-ca-bundle.crt\": open " + m +
                               "/mtls-ca-bundle.crt: no such file or directory");
  // With the bundle readable, loading gets one step further and fails on the missing key, which
  // shows that the bundle is read before the key pair.
  gt::WriteFile(m + "/mtls-ca-bundle.crt", gt::ReadFile(certs.caCert));
  err = run(StartOptions{m});
  EXPECT_EQ(err.message(), "failed to create GRPC-server: failed to create mTLS GRPC-server: failed to load server "
                           "certificate or key pair from \"" + m + "/mtls-server-masters.crt\" or \"" + m +
                               "/mtls-server-masters.key\": open " + m +
                               "/mtls-server-masters.key: no such file or directory");
  EXPECT_TRUE(sink->WithMessage("mTLS certificates not found, starting insecure GRPC-server").empty());
  EXPECT_TRUE(sink->WithMessage("wait for signal").empty());
  auto again = grpcutil::Listen("tcp4", "127.0.0.1:" + std::to_string(port));  // nothing took the port
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// Caller names can only be checked on client certificates: without them the daemon does not
// serve at all rather than serve everyone.
TEST_F(StartServerTest, AllowedClientsWithoutMutualTLSStopStartUp) {
  const int port = freePort();
  useConfig("127.0.0.1", port, "tcp");
  // Set directly on the loaded configuration, since makeConfig writes only address, port and
  // protocol.
  cfg.Server.AllowedClients = {"qv-ops.example.org"};
  // The directory is never created in this test, so the server is built without TLS, and
  // newGRPCServer then refuses it because of the name list.
  auto err = run(StartOptions{dir + "/mtls"});
  EXPECT_EQ(err.message(), "failed to create GRPC-server: \"server.allowed_clients\" is set, but mTLS certificates "
                           "were not found (" + dir + "/mtls/mtls-server-masters.crt)");
  EXPECT_TRUE(sink->WithMessage("wait for signal").empty());
  EXPECT_EQ(service->Calls(), std::vector<std::string>{"assemble"});  // nothing registered or started
  auto again = grpcutil::Listen("tcp4", "127.0.0.1:" + std::to_string(port));  // nothing took the port
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(StartServerTest, ListenFailuresEndTheRunLoop) {
  // Stays in scope for the whole test, which keeps the port busy for the first case.
  auto taken = grpcutil::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string busy = (*taken)->Addr();
  const int busyPort = std::stoi(busy.substr(busy.rfind(':') + 1));
  // Each row pairs a listen setting with the exact cause expected. The rows cover a busy port, an
  // empty and an unsupported network, a port above 65535, and an address from the range reserved
  // for documentation, which the host is not expected to own.
  const struct {
    std::string ip, protocol;
    int port;
    std::string cause;
  } cases[] = {
      {"127.0.0.1", "tcp", busyPort, "listen tcp " + busy + ": bind: address already in use"},
      {"127.0.0.1", "", freePort(), "listen: unknown network "},
      {"127.0.0.1", "udp", freePort(), "listen udp: unknown network udp"},
      {"127.0.0.1", "tcp", 70000, "listen tcp: address 70000: invalid port"},
      {"192.0.2.1", "tcp", 8080, "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // The counts of exactly one message below hold only if the lines of the previous case are
    // gone.
    sink->Clear();
    useConfig(c.ip, c.port, c.protocol);
    // No signal is sent: the failure that the serve task puts into the start error queue is what
    // wakes the run loop and makes it return.
    auto f = start();
    auto err = result(f);
    // serveTask adds "failed to listen" and StartServer adds "error starting GRPC-server" in front
    // of it.
    EXPECT_EQ(err.message(), "error starting GRPC-server: failed to listen: " + c.cause);
    auto listen = sink->WithMessage("failed to listen");
    ASSERT_EQ(listen.size(), 1u);
    // The serve task logs the bare cause, while the run loop's entry further down carries the
    // cause with the first prefix.
    EXPECT_EQ(nlohmann::json::parse(listen[0])["error"], c.cause);
    auto fail = sink->WithMessage("error starting GRPC-server");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(fail[0])["level"], "error");
    EXPECT_EQ(nlohmann::json::parse(fail[0])["error"], "failed to listen: " + c.cause);
    // That message is logged only after Listen has succeeded.
    EXPECT_TRUE(sink->WithMessage("starting GRPC-server at " + c.ip + ":" + std::to_string(c.port)).empty());
  }
}

TEST_F(StartServerTest, ServesUntilASignalThenStopsGracefully) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Without this, WaitFor in the second round would match messages left from the first and the
    // signal could be sent too early.
    sink->Clear();
    const int port = freePort();
    useConfig("127.0.0.1", port, "tcp");
    auto f = start();
    ASSERT_TRUE(sink->WaitFor("wait for signal", 20s));
    // The serve task logs this on its own thread, so "wait for signal" does not imply it. Once it
    // appears the port is bound and the client can connect.
    ASSERT_TRUE(sink->WaitFor("starting GRPC-server at 127.0.0.1:" + std::to_string(port), 20s));
    std::vector<std::string> names;
    auto st = reflect("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), &names);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // Both reflection versions and health; the service comes with the assembly.
    EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection",
                                               "grpc.reflection.v1alpha.ServerReflection", "grpc.health.v1.Health"}));
    {
      auto health = grpc::health::v1::Health::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 10s);
      grpc::health::v1::HealthCheckResponse resp;
      EXPECT_TRUE(health->Check(&c, grpc::health::v1::HealthCheckRequest(), &resp).ok());
      EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
    }

    ASSERT_EQ(::kill(::getpid(), sig), 0);  // caught: delivered into the queue
    EXPECT_TRUE(result(f).ok());
    auto m = messages(*sink);
    // StartServer has returned, so the sequence is complete. A failed session release would add a
    // warning at the end, but the scripted service always succeeds.
    const std::vector<std::string> tail(m.end() - 3, m.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"got a signal", "GRPC-server has been stopped", "server has been stopped"}));
    auto got = nlohmann::json::parse(sink->WithMessage("got a signal").at(0));
    EXPECT_EQ(got["level"], "debug");
    EXPECT_EQ(got["sig"], sig == SIGTERM ? "terminated" : "interrupt");
    EXPECT_EQ(nlohmann::json::parse(sink->WithMessage("server has been stopped").at(0))["level"], "warn");
    // The port must refuse calls after the stop, even though the server object itself is kept
    // until exit.
    EXPECT_FALSE(reflect("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()).ok());
  }
  // Unregistered again: the default action is back.
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  // With a null new action, sigaction only reads the current handler, so this check changes
  // nothing.
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST_F(StartServerTest, ACallThatOutlastsTheGraceIsStoppedByForceAndASecondSignalIsAbsorbed) {
  const int port = freePort();
  useConfig("127.0.0.1", port, "tcp");
  StartOptions opts;
  // The drain gets the window less the smaller of a tenth of it and 3 s: 1 s minus 100 ms leaves
  // 900 ms before the forced stop.
  opts.gracefulShutdownTimeout = 1s;
  auto f = start(opts);
  ASSERT_TRUE(sink->WaitFor("wait for signal", 20s));

  // An open reflection stream is a call in progress that the graceful stop waits for.
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // The deadline is far longer than the shutdown window, so it is the server and not the client's
  // timeout that ends the stream.
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 30s);
  // "wait for signal" may come before the serve task listens: wait for the port, not fail on it.
  c.set_wait_for_ready(true);
  auto stream = stub->ServerReflectionInfo(&c);
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse resp;
  // Not an ASSERT: the server must still get its signal, or the test would hang on it.
  const bool open = stream->Write(req) && stream->Read(&resp);
  // A response proves that the call has reached its handler. Without a call in progress the
  // graceful stop would finish in time and the forced path would not be tested.
  EXPECT_TRUE(open);

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // By now the first signal has been taken out of the one-slot queue. The second must arrive while
  // the handlers are still installed, that is, before the drain ends and they are removed.
  ASSERT_TRUE(sink->WaitFor("got a signal", 20s));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // absorbed: this process lives on
  EXPECT_TRUE(result(f).ok());
  auto m = messages(*sink);
  const std::vector<std::string> tail(m.end() - 3, m.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"got a signal", "force stop GRPC-server", "server has been stopped"}));
  // The run loop reads the queue for one signal only, so the second is caught but never logged.
  EXPECT_EQ(sink->WithMessage("got a signal").size(), 1u);
  EXPECT_FALSE(stream->Read(&resp));  // the call was cut off
  EXPECT_FALSE(stream->Finish().ok());
}

TEST_F(StartServerTest, IPv6WildcardAndMutualTLSOnTheSamePort) {
  gt::TestCerts certs = gt::TestCerts::Generate(dir + "/certs");
  ASSERT_EQ(certs.error, "");
  const std::string m = dir + "/mtls";
  ASSERT_EQ(::mkdir(m.c_str(), 0700), 0);
  gt::WriteFile(m + "/mtls-ca-bundle.crt", gt::ReadFile(certs.caCert));
  gt::WriteFile(m + "/mtls-server-masters.crt", gt::ReadFile(certs.serverCert));
  gt::WriteFile(m + "/mtls-server-masters.key", gt::ReadFile(certs.serverKey));
  const int port = freePort();
  // listenAddress puts brackets around an IP with a colon, so "::" becomes "[::]:" followed by the
  // port.
  useConfig("::", port, "tcp");
  auto f = start(StartOptions{m});
  ASSERT_TRUE(sink->WaitFor("starting GRPC-server at [::]:" + std::to_string(port), 20s));
  EXPECT_EQ(sink->WithMessage("mTLS certificates found, starting secure GRPC-server").size(), 1u);

  // The CA certificate lets the client check the server; the certificate and key are what the
  // server checks in return.
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = gt::ReadFile(certs.caCert);
  o.pem_cert_chain = gt::ReadFile(certs.clientCert);
  o.pem_private_key = gt::ReadFile(certs.clientKey);
  // One listener on the IPv6 wildcard has to answer on both loopback addresses.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    std::vector<std::string> names;
    // gRPC compares the host in the target with the server certificate, so the generated
    // certificate has to cover both addresses.
    auto st = reflect(host + ":" + std::to_string(port), grpc::SslCredentials(o), &names);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(names.size(), 3u);  // the health service under the same transport security
    // A client without TLS is refused on the same port: once the certificates are found, there is
    // no second way in.
    EXPECT_FALSE(reflect(host + ":" + std::to_string(port), grpc::InsecureChannelCredentials()).ok());
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(result(f).ok());
}

// These names end up in the "sig" field of the "got a signal" entry.
TEST(SignalTest, NamesAsTheSystemWritesThem) {
  EXPECT_EQ(Signal{SIGINT}.String(), "interrupt");
  EXPECT_EQ(Signal{SIGTERM}.String(), "terminated");
}

}  // namespace
}  // namespace qv::qvregistryadm
