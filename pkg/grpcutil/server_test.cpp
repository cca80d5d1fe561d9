// The server constructors, mutual TLS as a client meets it, and serving on a listener.
#include "pkg/grpcutil/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "pkg/grpcutil/listener.h"
#include "pkg/grpcutil/reflection.h"
#include "test/certs/testcerts.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"

namespace qv::grpcutil {
namespace {

using testing::ReadFile;
using testing::TestCerts;
using testing::WriteFile;

// Makes one set of certificate files for the whole test program. SetUp runs before the first test
// and cannot be relied on earlier, so env->certs is read only inside test bodies and the helpers
// they call.
class CertsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = testing::MakeTempDir("qv-grpcutil-certs");
    certs = TestCerts::Generate(dir);
  }
  void TearDown() override { testing::RemoveAll(dir); }
  std::string dir;
  TestCerts certs;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
CertsEnv* env = static_cast<CertsEnv*>(::testing::AddGlobalTestEnvironment(new CertsEnv));

// A server on 127.0.0.1 with reflection, served on its own thread until the fixture ends.
struct Running {
  std::shared_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  // Written by the serving thread; read it only after joining that thread.
  errors::Error serveErr;
  std::jthread thread;

  explicit Running(std::shared_ptr<Server> s) : server(std::move(s)) {
    RegisterReflection(*server);
    // Port 0 lets the kernel pick a free port, so tests do not collide; clients get the real
    // address from target().
    auto l = Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener = std::move(*l);
    // The thread captures this, so the object must stay where it was built until the thread has
    // ended.
    thread = std::jthread([this] { serveErr = server->Serve(*listener); });
  }
  ~Running() {
    // Stop has to come before the join: Serve blocks until a stop is requested, and the jthread's
    // own stop request does not reach it. A test may already have stopped the server and joined
    // the thread, hence the joinable check.
    server->Stop();
    if (thread.joinable()) thread.join();
  }
  std::string target() const { return listener->Addr(); }
};

std::shared_ptr<grpc::ChannelCredentials> clientCreds(const std::string& ca, const std::string& cert,
                                                      const std::string& key) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ReadFile(ca);
  // With an empty cert the client still verifies the server but offers no certificate of its own.
  if (!cert.empty()) {
    o.pem_cert_chain = ReadFile(cert);
    o.pem_private_key = ReadFile(key);
  }
  return grpc::SslCredentials(o);
}

// Lists the services over reflection v1; the status tells whether the call got through.
grpc::Status listServices(const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds,
                          std::vector<std::string>* names = nullptr) {
  auto ch = grpc::CreateChannel(target, std::move(creds));
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(ch);
  grpc::ClientContext ctx;
  // Keeps a call that never gets an answer from hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub->ServerReflectionInfo(&ctx);
  grpc::reflection::v1::ServerReflectionRequest req;
  // Setting the field is what selects the request kind; the service does not read its value.
  req.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse resp;
  // A refused connection makes Write or Read return false; the reason then comes from Finish, and
  // names stays untouched.
  if (stream->Write(req) && stream->Read(&resp) && names != nullptr) {
    for (const auto& s : resp.list_services_response().service()) names->push_back(s.name());
  }
  // Ends the server's read loop. Without it the handler would keep waiting for another request,
  // and Finish would last until the deadline.
  stream->WritesDone();
  return stream->Finish();
}

MTLSServerConfig goodConfig() {
  const auto& c = env->certs;
  // The same CA file serves both directions here: the server checks clients against it, and
  // clientCreds is given it to check the server.
  return MTLSServerConfig{c.caCert, c.serverCert, c.serverKey};
}

TEST(GRPCServerTest, CertificatesWereGenerated) { ASSERT_EQ(env->certs.error, ""); }

TEST(GRPCServerTest, InsecureServerServesReflectionAndStopsGracefully) {
  auto srv = NewInsecureServer();
  EXPECT_FALSE(srv->Secure());
  std::vector<std::string> names;
  {
    Running r(srv);
    auto st = listServices(r.target(), grpc::InsecureChannelCredentials(), &names);
    ASSERT_TRUE(st.ok()) << st.error_message();
    srv->GracefulStop();
    // GracefulStop can return before Serve has left its accept loop; the join makes serveErr final
    // before it is read.
    r.thread.join();
    EXPECT_TRUE(r.serveErr.ok()) << r.serveErr.message();
    r.listener->Close();  // as the serve task does once Serve returns
    // After the stop the port no longer answers.
    EXPECT_FALSE(listServices(r.target(), grpc::InsecureChannelCredentials()).ok());
  }
  // The v1 service comes first because RegisterReflection adds it first. The health service is
  // missing since this test did not enable it.
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection",
                                             "grpc.reflection.v1alpha.ServerReflection"}));
}

namespace hv1 = grpc::health::v1;

// Check for `service`; the status and, when it is OK, the serving status.
std::pair<grpc::Status, hv1::HealthCheckResponse::ServingStatus> check(const std::string& target,
                                                                      const std::string& service) {
  auto stub = hv1::Health::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  hv1::HealthCheckRequest req;
  req.set_service(service);
  hv1::HealthCheckResponse resp;
  auto st = stub->Check(&ctx, req, &resp);
  // After a failed call the second value is just the default of an unfilled message, so callers
  // look at the status first.
  return {st, resp.status()};
}

TEST(GRPCServerTest, HealthServesWhileServingAndTurnsNotServingAtTheStartOfAGracefulStop) {
  auto srv = NewInsecureServer();
  // Must come before Running is built, because its thread calls Serve, which reads the health
  // setting once at the start.
  srv->EnableHealthService();
  Running r(srv);
  const std::string reflectionV1 = "grpc.reflection.v1.ServerReflection";
  for (const std::string& svc : {std::string(), reflectionV1}) {
    auto [st, status] = check(r.target(), svc);
    ASSERT_TRUE(st.ok()) << svc << ": " << st.error_message();
    EXPECT_EQ(status, hv1::HealthCheckResponse::SERVING) << svc;
  }
  // A name that was not registered fails the call itself instead of returning a serving status.
  EXPECT_EQ(check(r.target(), "no.such.Service").first.error_code(), grpc::StatusCode::NOT_FOUND);

  // Reflection lists the service and can describe it.
  std::vector<std::string> names;
  ASSERT_TRUE(listServices(r.target(), grpc::InsecureChannelCredentials(), &names).ok());
  EXPECT_EQ(names.back(), "grpc.health.v1.Health");
  {
    auto stub = grpc::reflection::v1::ServerReflection::NewStub(
        grpc::CreateChannel(r.target(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    auto stream = stub->ServerReflectionInfo(&c);
    grpc::reflection::v1::ServerReflectionRequest req;
    req.set_file_containing_symbol("grpc.health.v1.Health");
    grpc::reflection::v1::ServerReflectionResponse resp;
    ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
    // Exactly one file, since sendFile would add an entry for each import and the health protocol
    // file has none.
    EXPECT_EQ(resp.file_descriptor_response().file_descriptor_proto_size(), 1) << resp.DebugString();
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }

  // A call in progress holds the graceful stop open; a Watch stream sees the change meanwhile.
  auto reflStub = grpc::reflection::v1::ServerReflection::NewStub(
      grpc::CreateChannel(r.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext held;
  auto heldStream = reflStub->ServerReflectionInfo(&held);
  grpc::reflection::v1::ServerReflectionRequest listReq;
  listReq.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse listResp;
  // Reading the reply proves that the handler is running before the stop begins; a call that had
  // not yet arrived could be refused instead of holding the stop open. No WritesDone follows, so
  // the handler stays blocked in its next Read.
  ASSERT_TRUE(heldStream->Write(listReq) && heldStream->Read(&listResp));

  auto healthStub = hv1::Health::NewStub(grpc::CreateChannel(r.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext watchCtx;
  // Bounds the reads below in case the status change or the end of the stream never comes.
  watchCtx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  hv1::HealthCheckRequest watchReq;
  watchReq.set_service(reflectionV1);
  auto watch = healthStub->Watch(&watchCtx, watchReq);
  hv1::HealthCheckResponse w;
  // The first message is the current status. Receiving it before the stop starts means the watcher
  // is in place and the next message must be the change.
  ASSERT_TRUE(watch->Read(&w));
  EXPECT_EQ(w.status(), hv1::HealthCheckResponse::SERVING);

  // Atomic because the stopper thread sets it while the test thread reads it.
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    srv->GracefulStop();
    stopped = true;
  });
  // Blocks until the stopper thread has announced the stop, so no sleep is needed to order the two
  // threads.
  ASSERT_TRUE(watch->Read(&w));
  EXPECT_EQ(w.status(), hv1::HealthCheckResponse::NOT_SERVING);
  // Then the stream ends: an open Watch does not hold the stop (only the held call does).
  EXPECT_FALSE(watch->Read(&w));
  // The status comes from WatchInterceptor, which cancels the call once NOT_SERVING has been sent.
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Not a race: the held reflection call is still open, so GracefulStop cannot have returned.
  EXPECT_FALSE(stopped.load());
  // Half-closing lets the reflection handler leave its loop and return, which releases the
  // graceful stop. The join below would otherwise wait without limit, as this call has no
  // deadline.
  heldStream->WritesDone();
  (void)heldStream->Finish();
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

TEST(GRPCServerTest, WithoutHealthEnabledTheHealthServiceIsAbsent) {
  auto srv = NewInsecureServer();
  Running r(srv);
  // UNIMPLEMENTED is gRPC's answer for a method nobody registered. Serve turns on the process-wide
  // health switch for every server, so this checks that the per-server opt-out takes effect.
  EXPECT_EQ(check(r.target(), "").first.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(GRPCServerTest, StopBeforeServeMakesServeReturnAtOnce) {
  auto srv = NewInsecureServer();
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // No gRPC server exists yet, so this only records the request and returns. Serve then sees the
  // mark before it builds anything; if it did not, the next line would block the test.
  srv->GracefulStop();
  EXPECT_TRUE(srv->Serve(**l).ok());
}

TEST(GRPCServerTest, MutualTLSAcceptsOnlyClientsOfTheBundle) {
  ASSERT_EQ(env->certs.error, "");
  const auto& c = env->certs;
  auto srv = NewMTLSServer(goodConfig());
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  EXPECT_TRUE((*srv)->Secure());
  Running r(*srv);

  std::vector<std::string> names;
  auto st = listServices(r.target(), clientCreds(c.caCert, c.clientCert, c.clientKey), &names);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The two reflection versions; a successful status alone would not show that the reply was read.
  EXPECT_EQ(names.size(), 2u);

  // No client certificate; a certificate from another CA; plain text to a TLS port.
  EXPECT_FALSE(listServices(r.target(), clientCreds(c.caCert, "", "")).ok());
  // This client trusts the right CA, so its own check of the server passes and the refusal has to
  // come from the server's check of the client certificate.
  EXPECT_FALSE(listServices(r.target(), clientCreds(c.caCert, c.foreignClientCert, c.foreignClientKey)).ok());
  EXPECT_FALSE(listServices(r.target(), grpc::InsecureChannelCredentials()).ok());
}

// openssl s_client as an independent TLS client: protocol versions and the offered ALPN.
std::pair<int, std::string> sClient(const std::string& target, const std::string& extra) {
  const auto& c = env->certs;
  // The file is reused by later calls, so calls must not overlap; the returned text is a copy and
  // stays valid.
  const std::string out = env->dir + "/s_client.out";
  // Empty standard input lets s_client finish after the handshake instead of waiting for typing,
  // and timeout ends it if the handshake stalls. Both output streams go to the same file, so error
  // text can be searched too.
  std::string cmd = "timeout 20 openssl s_client -connect " + target + " -CAfile " + c.caCert + " -cert " +
                    c.clientCert + " -key " + c.clientKey + " " + extra + " </dev/null >" + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  // system returns a wait status, not the exit code: an exit with 1 comes back as 256 on Linux and
  // is unpacked to 1 here. A shell killed by a signal gives -1.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out)};
}

TEST(GRPCServerTest, MutualTLSRequiresTLS13) {
  ASSERT_EQ(env->certs.error, "");
  auto srv = NewMTLSServer(goodConfig());
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  Running r(*srv);

  // The handshake's outcome is read from the report, not the exit status: s_client can end with 1
  // after a completed handshake when the server drops the connection that never spoke HTTP/2.
  const std::string out13 = sClient(r.target(), "-tls1_3 -alpn h2").second;
  EXPECT_NE(out13.find("New, TLSv1.3,"), std::string::npos) << out13;
  EXPECT_NE(out13.find("ALPN protocol: h2"), std::string::npos) << out13;

  // A client limited to TLS 1.2 never completes the handshake.
  auto [rc12, out12] = sClient(r.target(), "-tls1_2 -alpn h2");
  EXPECT_NE(rc12, 0) << out12;
  // The shortened text matches any negotiated TLS 1.x version, so a fallback to an older protocol
  // would be noticed as well.
  EXPECT_EQ(out12.find("New, TLSv1"), std::string::npos) << out12;
}

TEST(GRPCServerTest, FallbackOnlyWhenTheServerCertificateIsMissing) {
  ASSERT_EQ(env->certs.error, "");
  const auto& c = env->certs;
  const std::string d = testing::MakeTempDir("qv-grpcutil-fallback");
  auto sink = std::make_shared<testlog::MemorySink>();
  auto logger = testlog::NewLogger({sink}, true);

  // Missing directory, missing file, dangling symbolic link: plain server, one Info record.
  ASSERT_EQ(::symlink((d + "/nowhere").c_str(), (d + "/dangling.crt").c_str()), 0);
  // stat follows symbolic links, so all three paths fail with ENOENT, the one error that selects
  // the plain server. The CA and key paths do not exist either, which shows that the fallback does
  // not read them.
  for (const std::string& cert : {d + "/no/such/dir/server.crt", d + "/server.crt", d + "/dangling.crt"}) {
    sink->Clear();
    auto srv = NewTLSServerWithFallback(logger, MTLSServerConfig{d + "/ca.crt", cert, d + "/server.key"});
    ASSERT_TRUE(srv.ok()) << cert << ": " << srv.error().message();
    EXPECT_FALSE((*srv)->Secure());
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(sink->WithMessage("mTLS certificates not found, starting insecure GRPC-server").size(), 1u);
  }

  // Present: the secure server, with its own Info record.
  sink->Clear();
  auto srv = NewTLSServerWithFallback(logger, goodConfig());
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  EXPECT_TRUE((*srv)->Secure());
  EXPECT_EQ(sink->WithMessage("mTLS certificates found, starting secure GRPC-server").size(), 1u);

  // A path through a regular file cannot be examined: an error, not the fallback.
  WriteFile(d + "/file", "x");
  // stat reports ENOTDIR here, because a path component is a regular file. Treating that like a
  // missing certificate would silently start a server without TLS.
  auto bad = NewTLSServerWithFallback(logger, MTLSServerConfig{c.caCert, d + "/file/server.crt", c.serverKey});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to stat mTLS server certificate: stat " + d + "/file/server.crt: not a directory");
  testing::RemoveAll(d);
}

TEST(GRPCServerTest, ConstructionErrorsNameTheFileAndKeepTheCause) {
  ASSERT_EQ(env->certs.error, "");
  const auto& c = env->certs;
  const std::string d = testing::MakeTempDir("qv-grpcutil-errors");
  WriteFile(d + "/empty.crt", "");
  // Well-formed PEM without a certificate block, used below both as a CA bundle and as a server
  // certificate.
  WriteFile(d + "/only-key.crt", ReadFile(c.clientKey));
  WriteFile(d + "/chain.crt", ReadFile(c.serverCert) + ReadFile(c.caCert));
  // The quotes in the file name check that the path is escaped in the message; the block has
  // certificate markers, but its body is not a usable certificate.
  WriteFile(d + "/garbage \"x\".crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string q = "\"";
  const auto log = testlog::NewLogger({}, false);

  // In each case the server certificate path exists, since otherwise the fallback would return a
  // plain server and no error. NewMTLSServer reads the CA bundle before the key pair, so the key
  // pair cases use a good bundle to get that far.
  struct Case {
    std::string name;
    MTLSServerConfig cfg;
    std::string want;
    // True where the cause must still be recognisable as errAppendClientCACert under the added
    // context.
    bool appendErr = false;
  } cases[] = {
      {"CA bundle absent", {d + "/ca.crt", c.serverCert, c.serverKey},
       "failed to create mTLS GRPC-server: failed to read clients CA certificate from " + q + d + "/ca.crt" + q +
           ": open " + d + "/ca.crt: no such file or directory"},
      {"CA bundle empty", {d + "/empty.crt", c.serverCert, c.serverKey},
       "failed to create mTLS GRPC-server: failed to append client CA certificate from " + q + d + "/empty.crt" + q +
           ": failed to append client CA certificate", true},
      {"CA bundle holds only a key", {d + "/only-key.crt", c.serverCert, c.serverKey},
       "failed to create mTLS GRPC-server: failed to append client CA certificate from " + q + d + "/only-key.crt" +
           q + ": failed to append client CA certificate", true},
      {"CA bundle with a broken block, quoted name", {d + "/garbage \"x\".crt", c.serverCert, c.serverKey},
       "failed to create mTLS GRPC-server: failed to append client CA certificate from \"" + d +
           "/garbage \\\"x\\\".crt\": failed to append client CA certificate", true},
      {"key absent", {c.caCert, c.serverCert, d + "/server.key"},
       "failed to create mTLS GRPC-server: failed to load server certificate or key pair from " + q + c.serverCert +
           q + " or " + q + d + "/server.key" + q + ": open " + d + "/server.key: no such file or directory"},
      {"key of another certificate", {c.caCert, c.serverCert, c.clientKey},
       "failed to create mTLS GRPC-server: failed to load server certificate or key pair from " + q + c.serverCert +
           q + " or " + q + c.clientKey + q + ": tls: private key does not match public key"},
      {"certificate file holds only a key", {c.caCert, d + "/only-key.crt", c.serverKey},
       "failed to create mTLS GRPC-server: failed to load server certificate or key pair from " + q + d +
           "/only-key.crt" + q + " or " + q + c.serverKey + q +
           ": tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {"key file holds a certificate", {c.caCert, c.serverCert, c.caCert},
       "failed to create mTLS GRPC-server: failed to load server certificate or key pair from " + q + c.serverCert +
           q + " or " + q + c.caCert + q + ": tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = NewTLSServerWithFallback(log, tc.cfg);
    ASSERT_FALSE(srv.ok());
    // Compares the whole chain, outermost context first: the fallback's prefix, then the step with
    // its quoted paths, then the cause.
    EXPECT_EQ(srv.error().message(), tc.want);
    // Is has to see through both layers of wrapping; for the other cases it must answer false, so
    // the shared error is not attached to unrelated failures.
    EXPECT_EQ(errors::Is(srv.error(), errAppendClientCACert()), tc.appendErr);
  }

  // A chain file (leaf, then its CA) is accepted.
  auto chain = NewMTLSServer(MTLSServerConfig{c.caCert, d + "/chain.crt", c.serverKey});
  // The key belongs to the first certificate of the file; the CA after it must not disturb the
  // match.
  EXPECT_TRUE(chain.ok()) << chain.error().message();
  testing::RemoveAll(d);
}

}  // namespace
}  // namespace qv::grpcutil
