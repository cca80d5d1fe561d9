// The daemon's operability end to end, on the shared test control plane: the health service as a
// probe sees it, /metrics as Prometheus scrapes it, the ports it opens, and how long a stop takes.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"
#include "test/cluster/cluster_env.h"
#include "test/cluster/mount_point.h"
#include "test/e2e/daemon.h"
#include "test/e2e/metrics_scrape.h"
#include "test/etcd/etcd_fixture.h"
#include "test/faultproxy/fault_proxy.h"
#include "test/promtext.h"

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace hv1 = grpc::health::v1;

// Observes a daemon process from outside through its sockets in /proc, its health service, its
// metrics page and its exit status. Each test settles who holds the Lease before calling start(),
// since that decides whether the daemon leads, and then sends SIGTERM itself and waits for the
// exit. The fixture's config() ties the daemon to the test's own etcd and Lease name, and TearDown
// stops the daemon before it removes what the daemon may have written to the cluster.
constexpr char kSecret[] = "dorvo-auth";
constexpr char kService[] = "qvregistryadm.QVRegistryAdm";

::testing::Environment* const mountPoint =
    ::testing::AddGlobalTestEnvironment(new EtcKubernetesEnvironment);

// The TCP ports `pid` listens on (its socket descriptors matched with the kernel's tables).
std::set<int> listeningPorts(pid_t pid) {
  // Inode numbers link the two halves: the descriptors tell which sockets the process owns, the
  // tables tell which sockets listen and on what port. If the directory can't be opened the set
  // stays empty, and so does the result.
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fdDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char buf[128];
      // readlink does not terminate the buffer, so its return value sets the length. The entries
      // "." and ".." are not links, fail here and are skipped.
      ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string link(buf, static_cast<size_t>(n));
      // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position
      // 8, which gives "12345".
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // These tables cover the whole network namespace of the process, including sockets of other
    // processes, hence the inode filter below.
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth column; the ones before it are read to get there.
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080. A port
      // found in both tables counts once in the set.
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class OpsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = ClusterEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error().message();
    env_ = *env;
    etcd_ = std::make_unique<EtcdServer>();
    ASSERT_FALSE(etcd_->Start()) << "etcd did not start";
    // The process id keeps parallel runs apart. Tests within one process share the name, so
    // TearDown has to delete the Lease before the next test starts.
    leaseName_ = "qv-registry-adm-ops-" + std::to_string(::getpid());
  }
  void TearDown() override {
    // Destroying the daemon stops it. This comes first so that it can't renew the Lease or write
    // secrets again during the clean-up.
    daemon_.reset();
    deleteLease();
    removeIntegrationEverywhere();
    etcd_.reset();
  }

  // A null body is sent as an empty string, not as the text "null". A transport error fails the
  // test, returns null and leaves `status` untouched; an HTTP error such as 404 is returned like
  // any other answer, for the caller to judge.
  json send(const std::string& method, const std::string& path, const json& body = nullptr, long* status = nullptr) {
    auto r = env_.Api(method, path, body.is_null() ? "" : body.dump());
    if (!r.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().message();
      return nullptr;
    }
    if (status) *status = r->status;
    return r->json;
  }
  // A Lease held by someone else for an hour: the daemon serves but does not lead.
  void holdLease() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char now[64];
    // Lease times are UTC with microseconds. strftime has no fractions, so the zeros are literal.
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    long st = 0;
    send("POST", "/apis/coordination.k8s.io/v1/namespaces/default/leases",
         {{"metadata", {{"name", leaseName_}}},
          {"spec", {{"holderIdentity", "qv-ops-foreign-holder"}, {"leaseDurationSeconds", 3600}, {"acquireTime", now},
                    {"renewTime", now}}}},
         &st);
  }
  void deleteLease() {
    long st = 0;
    // A Lease that does not exist answers 404, which send() does not count as a failure, so this
    // may be called at any time.
    send("DELETE", "/apis/coordination.k8s.io/v1/namespaces/default/leases/" + leaseName_, nullptr, &st);
  }
  // The integration out of every namespace again: secrets and service-account references.
  void removeIntegrationEverywhere() {
    json l = send("GET", "/api/v1/namespaces");
    if (!l.is_object() || !l.contains("items")) return;
    for (const auto& i : l["items"]) {
      const std::string ns = i["metadata"]["name"];
      long st = 0;
      send("DELETE", "/api/v1/namespaces/" + ns + "/secrets/" + kSecret, nullptr, &st);
      json sa = send("GET", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", nullptr, &st);
      // contains() is false on a null value too, so a request that failed in transport also ends
      // here.
      if (st != 200 || !sa.contains("imagePullSecrets")) continue;
      json keep = json::array();
      bool had = false;
      for (const auto& e : sa["imagePullSecrets"]) {
        if (e.value("name", "") == kSecret) had = true;
        else keep.push_back(e);
      }
      if (!had) continue;
      // PUT replaces the whole object, so the account just read is sent back with one list
      // changed. Its resourceVersion goes along, which makes the API refuse the write if someone
      // changed the account in between.
      sa["imagePullSecrets"] = keep;
      send("PUT", "/api/v1/namespaces/" + ns + "/serviceaccounts/default", sa, &st);
    }
  }

  DaemonConfig config(const std::string& kubeconfig) {
    DaemonConfig c;
    c.kubeconfig = kubeconfig;
    c.etcd = {etcd_->ca_file(), etcd_->cert_file(), etcd_->key_file()};
    c.etcdEndpoints = {"127.0.0.1:" + std::to_string(etcd_->client_port())};
    c.leaseName = leaseName_;
    return c;
  }
  Daemon& start(const DaemonConfig& c) {
    daemon_ = std::make_unique<Daemon>(c);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. The
    // returned reference is valid until the next start() or TearDown.
    EXPECT_FALSE(daemon_->Start());
    EXPECT_TRUE(daemon_->WaitFor("wait for signal", 60s)) << daemon_->Output();
    EXPECT_TRUE(daemon_->WaitFor("starting GRPC-server at " + daemon_->target(), 30s)) << daemon_->Output();
    return *daemon_;
  }

  // Success has two layers: `status` tells whether the call itself worked, and the response's code
  // tells whether the operation did. Read the response after checking the status.
  qvclusteradm::CreateRegistriesIntegrationResponse create(const std::string& target, const std::string& taskID,
                                                           grpc::Status* status, std::chrono::seconds deadline = 60s) {
    auto stub = qvregistryadm::QVRegistryAdm::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + deadline);
    qvclusteradm::CreateRegistriesIntegrationTask req;
    req.set_task_id(taskID);
    req.set_token_id("tid-ops");
    req.set_token_value("s3cr3t");
    req.add_registry_ids("r1");
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    *status = stub->CreateRegistriesIntegration(&c, req, &resp);
    return resp;
  }

  ClusterEnv env_;
  std::unique_ptr<EtcdServer> etcd_;
  std::unique_ptr<Daemon> daemon_;
  std::string leaseName_;
};

TEST_F(OpsE2ETest, HealthAndMetricsWhileServingAndHealthTurnsNotServingAtTheStop) {
  holdLease();
  auto metricsPort = FreeLoopbackPort();
  ASSERT_TRUE(metricsPort.ok());
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(*metricsPort);
  DaemonConfig cfg = config(env_.kubeconfig);
  cfg.metricsAddress = metricsAddr;
  Daemon& d = start(cfg);
  // Comparing whole sets makes one unexpected listening port fail the test, as well as an absent
  // one.
  EXPECT_EQ(listeningPorts(d.pid()), (std::set<int>{d.port(), *metricsPort}));

  // The exec probe: the client's health subcommand.
  for (const std::string& svc : {std::string(kService), std::string()}) {
    auto r = RunCommand({QV_CLIENT_BINARY, "--addr", d.target(), "health", "--service", svc}, {.timeout = 20s});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << svc << ": " << r->out << r->err;
    EXPECT_EQ(r->out, "SERVING\n") << svc;
  }

  PromText before = ScrapeMetrics(metricsAddr);
  ASSERT_EQ(before.error, "");
  bool buildInfo = false;
  for (const auto& s : before.samples) {
    if (s.name == "qv_registry_adm_build_info") buildInfo = s.value == 1 && s.labels.count("version") && s.labels.count("commit");
  }
  EXPECT_TRUE(buildInfo) << "no build_info sample";
  const std::map<std::string, std::string> createOK = {{"method", "CreateRegistriesIntegration"}, {"code", "OK"}};
  // Starting from zero is what allows exact counts below.
  EXPECT_EQ(before.valueOr0("qv_registry_adm_rpc_requests_total", createOK), 0);

  // Namespaces of earlier tests may still be terminating: a create meeting one answers 13, and a
  // later one completes the integration.
  grpc::Status st;
  int attempts = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        // Counts every call, failed ones included, to match the duration histogram. If the first
        // create answers 13 and the second succeeds, the OK counter must be 1 and the duration
        // count 2.
        attempts++;
        auto resp = create(d.target(), "t-ops-metrics", &st);
        return st.ok() && resp.code() == 0u;
      },
      90s, 1s))
      << st.error_message();

  PromText after = ScrapeMetrics(metricsAddr);
  ASSERT_EQ(after.error, "");
  EXPECT_EQ(after.valueOr0("qv_registry_adm_rpc_requests_total", createOK), 1);
  EXPECT_EQ(after.valueOr0("qv_registry_adm_rpc_duration_seconds_count", {{"method", "CreateRegistriesIntegration"}}),
            attempts);
  EXPECT_GT(after.valueOr0("qv_registry_adm_rpc_duration_seconds_sum", {{"method", "CreateRegistriesIntegration"}}), 0);

  // A Watch stream open across the stop sees NOT_SERVING; the stop still completes promptly.
  auto stub = hv1::Health::NewStub(grpc::CreateChannel(d.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext wc;
  // Longer than the 20 s allowed for the exit below, so the deadline can't be what closes the
  // stream and lets the daemon finish.
  wc.set_deadline(std::chrono::system_clock::now() + 60s);
  hv1::HealthCheckRequest req;
  req.set_service(kService);
  auto watch = stub->Watch(&wc, req);
  hv1::HealthCheckResponse w;
  // Watch sends the current status at once; the next Read blocks until the status changes.
  ASSERT_TRUE(watch->Read(&w));
  EXPECT_EQ(w.status(), hv1::HealthCheckResponse::SERVING);
  // A plain signal and not d.Stop(), which would wait for the exit while the stream still has to
  // be read.
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  ASSERT_TRUE(watch->Read(&w)) << d.Output();
  EXPECT_EQ(w.status(), hv1::HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(d.WaitExit(20s), 0) << d.Output();
  EXPECT_FALSE(d.Find("GRPC-server has been stopped").empty()) << d.Output();
}

TEST_F(OpsE2ETest, WithoutAMetricsAddressOnlyTheGRPCPortIsOpened) {
  holdLease();
  Daemon& d = start(config(env_.kubeconfig));
  // config() leaves metricsAddress empty, so the gRPC port must be the whole set.
  EXPECT_EQ(listeningPorts(d.pid()), (std::set<int>{d.port()}));
  EXPECT_TRUE(d.Find("serving metrics at 127.0.0.1").empty());
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.WaitExit(20s), 0) << d.Output();
}

// The leader's stop: a create blocked on the API and the Lease release hanging on it too. Both
// waits share one window, so the process ends within 30 s of SIGTERM (plus a margin), with status 0.
TEST_F(OpsE2ETest, SIGTERMEndsWithinTheWindowWhileAHandlerIsBlockedAndTheLeaderReleases) {
  deleteLease();  // free: this daemon leads
  FaultProxy proxy(FaultProxy::ForCluster(env_));
  ASSERT_FALSE(proxy.Start());
  TempDir tmp("qv-ops-proxy");
  ASSERT_FALSE(proxy.WriteKubeconfig(tmp.File("kubeconfig")));
  DaemonConfig cfg = config(tmp.File("kubeconfig"));
  cfg.leaseDurationSec = 15;
  Daemon& d = start(cfg);
  // The delays below also hold reads of the Lease, so the daemon has to win the election before
  // they are set.
  ASSERT_TRUE(d.WaitFor("start leading...", 60s)) << d.Output();

  // Held far longer than the test: only the stop can end these requests.
  ASSERT_FALSE(proxy.Delay("GET", "^/apis/coordination.k8s.io/v1/namespaces/default/leases/", 300s));
  ASSERT_FALSE(proxy.Delay("GET", "^/api/v1/namespaces/[^/]+/serviceaccounts/default$", 300s));
  // Requests logged before the create, such as the leader's own, must not pass for the handler's.
  const size_t seen = proxy.RequestLog().size();
  auto call = std::async(std::launch::async, [&] {
    grpc::Status st;
    // The client's 120 s exceed the 60 s wait for the exit, so the call can't end through its own
    // deadline first.
    create(d.target(), "t-ops-stop", &st, 120s);
    return st;
  });
  // The signal may go out once the handler's request has reached the proxy and is held there. Sent
  // earlier, it could find nothing blocked.
  ASSERT_TRUE(Eventually(
      [&] {
        auto log = proxy.RequestLog();
        for (size_t i = seen; i < log.size(); ++i) {
          if (log[i].find("/serviceaccounts/default") != std::string::npos) return true;
        }
        return false;
      },
      30s, 20ms))
      << d.Output();

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  // Waits well past the limit checked below, so a slow stop is reported with its real duration and
  // not just as -1.
  const int status = d.WaitExit(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << d.Output();
  // The 30 s window plus 2 s of margin: 31 s passes, 33 s fails.
  EXPECT_LE(took, 32s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << d.Output();
  // This record shows that the stop ran into the blocked handler and had to cut it off.
  EXPECT_FALSE(d.Find("force stop GRPC-server").empty()) << d.Output();
  EXPECT_FALSE(d.Find("qv-registry-adm app is stopped").empty()) << d.Output();
  // get() also joins the thread, which uses `d`. The cut-off call must come back as an error, not
  // as an answer.
  EXPECT_FALSE(call.get().ok());
  proxy.Reset();
}

}  // namespace
}  // namespace qv::testinfra
