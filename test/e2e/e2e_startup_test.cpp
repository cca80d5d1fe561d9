// Start-up of the built daemon without its cluster or its etcd: it ends with the Fatal record and
// exit status 1 before the gRPC server is built, so the port is never opened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"
#include "test/cluster/mount_point.h"
#include "test/cluster/pki.h"
#include "test/e2e/daemon.h"

namespace qv::testinfra {
namespace {

using namespace std::chrono_literals;

::testing::Environment* const mountPoint =
    ::testing::AddGlobalTestEnvironment(new EtcKubernetesEnvironment);

// A loopback listener that never accepts: a connection attempt stays pending in its backlog.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Files a client needs: a CA, a client key pair, and a kubeconfig naming an API server that is
// never asked (loading the kubeconfig does not contact it).
struct ClientFiles {
  explicit ClientFiles(const TempDir& dir) {
    auto ca = CertAuthority::Create("qv-e2e-ca");
    EXPECT_TRUE(ca.ok());
    CertSpec spec;
    spec.common_name = "qv-e2e-client";
    spec.organizations = {"system:masters"};
    spec.client = true;
    auto pair = ca->Issue(spec);
    EXPECT_TRUE(pair.ok());
    caFile = dir.File("ca.crt");
    certFile = dir.File("client.crt");
    keyFile = dir.File("client.key");
    EXPECT_FALSE(WriteFile(caFile, ca->cert_pem()));
    EXPECT_FALSE(pair->WriteFiles(certFile, keyFile));
    kubeconfig = dir.File("kubeconfig");
    EXPECT_FALSE(WriteFile(kubeconfig, "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                                       "    server: https://127.0.0.1:1\n    certificate-authority-data: " +
                                           Base64(ca->cert_pem()) +
                                           "\nusers:\n- name: u\n  user:\n    client-certificate-data: " +
                                           Base64(pair->cert_pem) + "\n    client-key-data: " +
                                           Base64(pair->key_pem) +
                                           "\ncontexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n"
                                           "current-context: c\n"));
  }
  std::string caFile, certFile, keyFile, kubeconfig;
};

void expectStoppedBeforeServing(Daemon& d, const std::string& errorPrefix) {
  EXPECT_EQ(d.WaitExit(60s), 1) << d.Output();
  auto fatal = d.Find("error starting qv-registry-adm app");
  ASSERT_EQ(fatal.size(), 1u) << d.Output();
  EXPECT_EQ(fatal[0]["level"], "fatal");
  EXPECT_EQ(fatal[0]["error"].get<std::string>().rfind(errorPrefix, 0), 0u) << fatal[0];
  // The gRPC server was never built, so no port was opened, and the run loop never began.
  EXPECT_TRUE(d.Find("mTLS certificates not found, starting insecure GRPC-server").empty()) << d.Output();
  EXPECT_TRUE(d.Find("starting GRPC-server at " + d.target()).empty());
  EXPECT_TRUE(d.Find("wait for signal").empty());
  EXPECT_TRUE(d.Find("error starting GRPC-server").empty());
}

TEST(DaemonStartupTest, NoKubeconfigStopsStartUpBeforeEtcdIsContacted) {
  TempDir dir("qv-e2e-startup");
  ClientFiles files(dir);
  Listener etcd;
  DaemonConfig cfg;
  cfg.etcd = {files.caFile, files.certFile, files.keyFile};
  cfg.etcdEndpoints = {"127.0.0.1:" + std::to_string(etcd.port())};
  Daemon d(cfg);  // no admin.conf
  ASSERT_FALSE(d.Start());
  expectStoppedBeforeServing(d, "failed to create kubernetes client: failed to load config from path: ");
  EXPECT_EQ(d.Find("failed to load config from path").size(), 1u) << d.Output();
  EXPECT_NE(d.Find("error starting qv-registry-adm app")[0]["error"].get<std::string>().find("/etc/kubernetes/admin.conf"),
            std::string::npos);
  EXPECT_FALSE(etcd.contacted());
}

TEST(DaemonStartupTest, UnreachableEtcdStopsStartUp) {
  TempDir dir("qv-e2e-startup");
  ClientFiles files(dir);
  auto port = FreeLoopbackPort();  // nothing listens there
  ASSERT_TRUE(port.ok());
  DaemonConfig cfg;
  cfg.kubeconfig = files.kubeconfig;
  cfg.etcd = {files.caFile, files.certFile, files.keyFile};
  cfg.etcdEndpoints = {"127.0.0.1:" + std::to_string(*port)};
  cfg.etcdDialTimeoutSec = 1;
  Daemon d(cfg);
  ASSERT_FALSE(d.Start());
  expectStoppedBeforeServing(d, "failed to create etcd resource locker: failed to get etcd status: ");
}

}  // namespace
}  // namespace qv::testinfra
