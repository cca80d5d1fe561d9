// The gRPC binding of QVRegistryAdmServer: callback-API methods that hand each call to a thread of
// the pool and map gRPC's cancellation and deadline onto the call's ctx::Context.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "internal/pkg/rpc/qvregistryadm.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/grpcutil/call_pool.h"
#include "pkg/grpcutil/peer.h"
#include "pkg/grpcutil/server.h"
#include "pkg/proto/protocol.h"
#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"
#include "pkg/sync/mutex.h"

namespace qv::rpc {

namespace {

// A cancellation that arrives this close to the deadline is the deadline itself: the context then
// reports "deadline exceeded" rather than "canceled".
constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);

// What a call's reactor and its worker share. Whoever finishes the call first wins; the other
// side then leaves the reactor alone (it is deleted once gRPC is done with the call).
template <class Response>
struct CallState {
  sync::Mutex mu;
  bool finished QV_GUARDED_BY(mu) = false;
  ::grpc::ServerUnaryReactor* reactor = nullptr;
  Response* response = nullptr;            // owned by gRPC, valid until the call is finished
  ctx::Context ctx;
  ctx::CancelFunc cancel;
  std::optional<ctx::TimePoint> deadline;
  // The call's metrics; null when metrics are off.
  std::shared_ptr<metrics::Metrics> metrics;
  const char* method = "";
  std::chrono::steady_clock::time_point start;

  void finish(const ::grpc::Status& st, Response* value) {
    sync::MutexLock l(mu);
    if (finished) return;
    finished = true;
    // The outcome code of a handled call is the response's own code (0, 1 or 13), which uses
    // gRPC's numbering; otherwise the call's status.
    int code = st.error_code();
    if (value != nullptr) {
      if (st.ok()) code = static_cast<int>(value->code());
      *response = std::move(*value);
    }
    if (metrics) {
      metrics->ObserveRPC(method, code,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    reactor->Finish(st);
  }
};

template <class Response>
class Reactor final : public ::grpc::ServerUnaryReactor {
 public:
  explicit Reactor(std::shared_ptr<CallState<Response>> s) : s_(std::move(s)) {}

  void OnCancel() override {
    auto s = s_;  // Finish may let gRPC delete this reactor
    const bool byDeadline = s->deadline && std::chrono::steady_clock::now() + kDeadlineSlack >= *s->deadline;
    // The caller is gone or the server stops by force: end the call now, without the handler. The
    // call is finished before the operation hears of it, or the operation's own failure could win the
    // race and be counted in place of the cancellation the caller saw.
    s->finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "call cancelled"), nullptr);
    if (!byDeadline) s->cancel();
  }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<CallState<Response>> s_;
};

// The check of the caller's certificate names, made before a call reaches its handler.
struct Gate {
  grpcutil::AllowedCallers allowed;
  log::Logger log;

  bool admits(const ::grpc::CallbackServerContext& sctx, const char* method) const {
    if (!allowed.Restricted()) return true;
    auto auth = sctx.auth_context();
    const grpcutil::PeerCertificateNames peer = auth ? grpcutil::PeerNames(*auth) : grpcutil::PeerCertificateNames{};
    if (allowed.Allows(peer)) return true;
    log.Info("client certificate not allowed", log::String("method", method),
             log::String("commonName", peer.commonName), log::Any("dnsNames", peer.dnsNames),
             log::Any("uris", peer.uris), log::String("peer", sctx.peer()));
    return false;
  }
};

template <class Request, class Response>
::grpc::ServerUnaryReactor* startCall(
    ::grpc::CallbackServerContext* sctx, const Request* request, Response* response, grpcutil::CallPool& pool,
    std::shared_ptr<QVRegistryAdmServer> impl, const std::shared_ptr<metrics::Metrics>& m, const Gate& gate,
    const char* name, errors::Result<Response> (QVRegistryAdmServer::*method)(const ctx::Context&, const Request&)) {
  auto s = std::make_shared<CallState<Response>>();
  s->start = std::chrono::steady_clock::now();
  s->metrics = m;
  s->method = name;
  auto [base, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  s->ctx = base;
  s->cancel = cancel;
  const auto deadline = sctx->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto steady = std::chrono::steady_clock::now() + std::chrono::duration_cast<ctx::Duration>(
                                                deadline - std::chrono::system_clock::now());
    s->deadline = steady;
    s->ctx = ctx::Context::WithDeadline(base, steady).first;
  }
  s->response = response;
  auto* reactor = new Reactor<Response>(s);
  s->reactor = reactor;
  if (!gate.admits(*sctx, name)) {
    s->finish(::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "client certificate not allowed"), nullptr);
    return reactor;
  }
  if (sctx->IsCancelled()) s->cancel();  // cancelled on its way in

  const bool queued = pool.Submit([s, req = *request, impl = std::move(impl), method] {
    auto result = ((*impl).*method)(s->ctx, req);
    if (result.ok()) {
      s->finish(::grpc::Status::OK, &result.value());
    } else {
      s->finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, result.error().message()), nullptr);
    }
  });
  if (!queued) {
    // Every thread is busy and the queue is full: answer now rather than hold one more request.
    s->finish(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls waiting"), nullptr);
  }
  return reactor;
}

class Service final : public qvregistryadm::QVRegistryAdm::CallbackService {
 public:
  Service(std::shared_ptr<QVRegistryAdmServer> impl, std::shared_ptr<grpcutil::CallPool> pool,
          std::shared_ptr<metrics::Metrics> m, Gate gate)
      : impl_(std::move(impl)), pool_(std::move(pool)), metrics_(std::move(m)), gate_(std::move(gate)) {}

  ::grpc::ServerUnaryReactor* CreateRegistriesIntegration(::grpc::CallbackServerContext* c,
                                                          const qvclusteradm::CreateRegistriesIntegrationTask* req,
                                                          qvclusteradm::CreateRegistriesIntegrationResponse* resp) override {
    return startCall(c, req, resp, *pool_, impl_, metrics_, gate_, "CreateRegistriesIntegration",
                     &QVRegistryAdmServer::CreateRegistriesIntegration);
  }
  ::grpc::ServerUnaryReactor* UpdateRegistriesIntegration(::grpc::CallbackServerContext* c,
                                                          const qvclusteradm::UpdateRegistriesIntegrationTask* req,
                                                          qvclusteradm::UpdateRegistriesIntegrationResponse* resp) override {
    return startCall(c, req, resp, *pool_, impl_, metrics_, gate_, "UpdateRegistriesIntegration",
                     &QVRegistryAdmServer::UpdateRegistriesIntegration);
  }
  ::grpc::ServerUnaryReactor* DeleteRegistriesIntegration(::grpc::CallbackServerContext* c,
                                                          const qvclusteradm::DeleteRegistriesIntegrationTask* req,
                                                          qvclusteradm::DeleteRegistriesIntegrationResponse* resp) override {
    return startCall(c, req, resp, *pool_, impl_, metrics_, gate_, "DeleteRegistriesIntegration",
                     &QVRegistryAdmServer::DeleteRegistriesIntegration);
  }

 private:
  std::shared_ptr<QVRegistryAdmServer> impl_;
  std::shared_ptr<grpcutil::CallPool> pool_;
  std::shared_ptr<metrics::Metrics> metrics_;
  const Gate gate_;
};

}  // namespace

void RegisterQVRegistryAdmServer(grpcutil::Server& server, std::shared_ptr<QVRegistryAdmServer> impl,
                                 std::shared_ptr<metrics::Metrics> m, CallerPolicy callers) {
  proto::RegistryAdmProtocolFile();  // the descriptors of both files, for reflection
  Gate gate{grpcutil::AllowedCallers(std::move(callers.AllowedClients)), std::move(callers.Log)};
  auto svc = std::make_shared<Service>(std::move(impl), std::make_shared<grpcutil::CallPool>(), std::move(m),
                                       std::move(gate));
  server.SetMaxReceiveMessageBytes(kMaxRequestBytes);
  server.RegisterService(std::move(svc), qvregistryadm::QVRegistryAdm::service_full_name());
}

}  // namespace qv::rpc
