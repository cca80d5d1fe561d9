// RPC front: unary calls per second and latency percentiles of CreateRegistriesIntegration with a
// no-op operation, over plaintext and mutual TLS, from a client on loopback with a few concurrent
// streams. "grpc baseline" is a bare gRPC callback service answering inline, for comparison with
// the daemon's handler path (call pool, call context, handler, response); "+ metrics" adds the
// Prometheus RPC counter and histogram, beside the same path without them, in one run.
//
//   rpc_bench [seconds per run, default 3] [concurrent streams, default 4]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/pkg/rpc/qvregistryadm.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/grpcutil/listener.h"
#include "pkg/grpcutil/server.h"
#include "test/certs/testcerts.h"
#include "test/log/test_logger.h"
#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace gt = qv::grpcutil::testing;

// Stands in for the real operation so that the daemon rows measure only the RPC path around it.
// Each method ignores its arguments and returns a default Error, which means success.
class NoopRegistryAdm : public qv::rpc::RegistryAdmInterface {
 public:
  qv::errors::Error CreateRegistriesIntegration(const qv::ctx::Context&, const qv::log::Logger&,
                                                const qvclusteradm::CreateRegistriesIntegrationTask&) override {
    return {};
  }
  qv::errors::Error DeleteRegistriesIntegration(const qv::ctx::Context&, const qv::log::Logger&) override { return {}; }
  qv::errors::Error UpdateRegistriesIntegration(const qv::ctx::Context&, const qv::log::Logger&,
                                                const qvclusteradm::UpdateRegistriesIntegrationTask&) override {
    return {};
  }
};

// gRPC alone: answers on gRPC's own thread, no hop, no context, no logging.
class BaselineService final : public qvregistryadm::QVRegistryAdm::CallbackService {
  grpc::ServerUnaryReactor* CreateRegistriesIntegration(grpc::CallbackServerContext* c,
                                                        const qvclusteradm::CreateRegistriesIntegrationTask* req,
                                                        qvclusteradm::CreateRegistriesIntegrationResponse* resp) override {
    // The id is echoed and a message set so that the baseline also builds and serializes a filled
    // response.
    resp->set_task_id(req->task_id());
    resp->set_message("registries integration created");
    // The default reactor belongs to the call context, so nothing is allocated or deleted here.
    // Finishing it before returning it is allowed, and the call completes without leaving this
    // thread.
    auto* r = c->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// gRPC's own way to run handlers that may block: the synchronous API on gRPC's thread pool.
class SyncBaselineService final : public qvregistryadm::QVRegistryAdm::Service {
  grpc::Status CreateRegistriesIntegration(grpc::ServerContext*, const qvclusteradm::CreateRegistriesIntegrationTask* req,
                                           qvclusteradm::CreateRegistriesIntegrationResponse* resp) override {
    resp->set_task_id(req->task_id());
    resp->set_message("registries integration created");
    return grpc::Status::OK;
  }
};

// Accepts each record and drops it, so the logging row pays for producing the records but not for
// writing them anywhere.
class NullSink : public qv::log::Sink {
 public:
  qv::errors::Error Write(std::string_view) override { return {}; }
};

// Figures of one run. The percentiles stay 0 if no call was made.
struct Result {
  double callsPerSec = 0;
  double p50us = 0, p99us = 0;
  uint64_t failures = 0;
};

// Runs the client side of one measurement. All streams share one channel and stub, so their calls
// are multiplexed instead of each thread opening its own connection. Failed calls are counted in
// failures, but they also stay in the rate and the latencies.
Result drive(const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds, int streams, double seconds) {
  auto channel = grpc::CreateChannel(target, creds);
  auto stub = qvregistryadm::QVRegistryAdm::NewStub(channel);
  // Connecting here, for up to 10 s, keeps the TCP and TLS handshakes out of the measured calls.
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Warm-up.
  for (int i = 0; i < 200; ++i) {
    grpc::ClientContext c;
    qvclusteradm::CreateRegistriesIntegrationTask req;
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    (void)stub->CreateRegistriesIntegration(&c, req, &resp);
  }
  // One vector per stream, sized before the threads start: each thread appends only to its own, so
  // no lock is needed and none is contended while timing.
  std::vector<std::vector<double>> lat(streams);
  std::atomic<uint64_t> failures{0};
  // Going through a double duration keeps fractions: 0.5 gives half a second, where whole seconds
  // would give 0.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  {
    // The jthreads join when this block closes, so lat is complete and no longer written when it
    // is read below.
    std::vector<std::jthread> ts;
    for (int s = 0; s < streams; ++s) {
      // s is captured by value because the loop changes it while earlier threads are running.
      ts.emplace_back([&, s] {
        // Built once per stream, outside the timed section, since only the call itself is to be
        // measured.
        qvclusteradm::CreateRegistriesIntegrationTask req;
        req.set_task_id("bench-" + std::to_string(s));
        req.set_token_id("token-id");
        req.set_token_value("token-value");
        req.add_registry_ids("registry-1");
        while (Clock::now() < end) {
          // A ClientContext serves a single call and must not be reused, so each iteration makes a
          // new one.
          grpc::ClientContext c;
          c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
          qvclusteradm::CreateRegistriesIntegrationResponse resp;
          const auto t0 = Clock::now();
          auto st = stub->CreateRegistriesIntegration(&c, req, &resp);
          const auto t1 = Clock::now();
          // A call can fail in two ways: in the gRPC status, or with an OK status and a nonzero
          // code in the response.
          if (!st.ok() || resp.code() != 0) ++failures;
          lat[s].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
  }
  // Read after the join, so it includes calls that began before the end and finished after it.
  // Those calls are counted too, which keeps the rate consistent.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  // Percentiles come from the pooled samples of all streams, not from an average of per-stream
  // percentiles.
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.callsPerSec = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    r.p50us = all[all.size() / 2];
    // With 200 samples the index is 200 * 99 / 100 = 198, the second largest; p50 takes index 100.
    r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  r.failures = failures;
  return r;
}

enum class Handler { kBaseline, kSyncBaseline, kDaemon, kDaemonMetrics, kDaemonLogging };

// Measures one handler over one transport with a server of its own, so no state carries over
// between rows. Services are registered before serving starts, and setup errors end the process.
Result runOne(Handler h, bool mtls, const gt::TestCerts& certs, int streams, double seconds) {
  std::shared_ptr<qv::grpcutil::Server> srv;
  if (mtls) {
    auto s = qv::grpcutil::NewMTLSServer({certs.caCert, certs.serverCert, certs.serverKey});
    if (!s.ok()) {
      std::fprintf(stderr, "mTLS server: %s\n", s.error().what());
      std::exit(1);
    }
    srv = *s;
  } else {
    srv = qv::grpcutil::NewInsecureServer();
  }
  if (h == Handler::kBaseline) {
    srv->RegisterService(std::make_shared<BaselineService>(), qvregistryadm::QVRegistryAdm::service_full_name());
  } else if (h == Handler::kSyncBaseline) {
    srv->RegisterService(std::make_shared<SyncBaselineService>(), qvregistryadm::QVRegistryAdm::service_full_name());
  } else {
    // Only the logging variant gets a logger with a sink; the others use a default-constructed
    // one.
    auto logger = h == Handler::kDaemonLogging ? qv::testlog::NewLogger({std::make_shared<NullSink>()}, false)
                                               : qv::log::Logger();
    // Stays null except in the metrics variant, so that row differs from the plain daemon row only
    // by the metrics.
    std::shared_ptr<qv::metrics::Metrics> m;
    if (h == Handler::kDaemonMetrics) m = qv::metrics::Metrics::New({"bench", "none"});
    qv::rpc::RegisterQVRegistryAdmServer(
        *srv, qv::rpc::NewRegistryAdmServer(logger, std::make_shared<NoopRegistryAdm>()), m);
  }
  // Port 0 lets the kernel pick a free port; the client takes its target from the listener's
  // Addr().
  auto lis = qv::grpcutil::Listen("tcp4", "127.0.0.1:0");
  if (!lis.ok()) {
    std::fprintf(stderr, "listen: %s\n", lis.error().what());
    std::exit(1);
  }
  // Declared after srv and lis, which it uses by reference, so it is joined before either is
  // destroyed. That join waits for Serve to return, hence the Stop() below.
  std::jthread serving([&] { (void)srv->Serve(**lis); });
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (mtls) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = gt::ReadFile(certs.caCert);
    // Mutual TLS: the client presents its own certificate and key, and checks the server against
    // the test CA.
    o.pem_cert_chain = gt::ReadFile(certs.clientCert);
    o.pem_private_key = gt::ReadFile(certs.clientKey);
    creds = grpc::SslCredentials(o);
  }
  Result r = drive((*lis)->Addr(), creds, streams, seconds);
  srv->Stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string dir = gt::MakeTempDir("qv-rpc-bench");
  const gt::TestCerts certs = gt::TestCerts::Generate(dir);
  if (!certs.error.empty()) {
    std::fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return 1;
  }
  std::printf("unary CreateRegistriesIntegration, no-op operation, %d concurrent streams, %.1f s per run, loopback\n",
              streams, seconds);
  std::printf("%-10s %-34s %12s %10s %10s %9s\n", "transport", "handler", "calls/s", "p50 us", "p99 us", "failures");
  const struct {
    Handler h;
    const char* name;
  } handlers[] = {{Handler::kBaseline, "grpc callback API, inline answer"},
                  {Handler::kSyncBaseline, "grpc sync API (blocking handlers)"},
                  {Handler::kDaemon, "daemon handler path"},
                  {Handler::kDaemonMetrics, "daemon handler path + metrics"},
                  {Handler::kDaemonLogging, "daemon handler path + JSON log"}};
  // Ten runs, all plaintext ones first; at the default 3 s they take about 30 s plus setup and
  // warm-up.
  for (bool mtls : {false, true}) {
    for (const auto& h : handlers) {
      Result r = runOne(h.h, mtls, certs, streams, seconds);
      std::printf("%-10s %-34s %12.0f %10.1f %10.1f %9llu\n", mtls ? "mTLS" : "plaintext", h.name, r.callsPerSec,
                  r.p50us, r.p99us, static_cast<unsigned long long>(r.failures));
      // Shows each row as soon as its run ends, even when the output is piped.
      std::fflush(stdout);
    }
  }
  // Not before the last run, because each mTLS run reads the certificate files again.
  gt::RemoveAll(dir);
  return 0;
}
