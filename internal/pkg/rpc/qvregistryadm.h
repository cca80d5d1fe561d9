// The handlers of the qvregistryadm.QVRegistryAdm service. Every outcome travels in the response's
// "code" (0 done, 1 cancelled before the work began, 13 failed) and "message"; calls that reach a
// handler always end with gRPC status OK.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/rpc/registry_adm_interface.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"

namespace qv::grpcutil {
class Server;
}
namespace qv::metrics {
class Metrics;
}

namespace qv::rpc {

// Outcome codes (the numbers of the gRPC status codes OK, CANCELLED and INTERNAL).
inline constexpr uint32_t kCodeOK = 0;
inline constexpr uint32_t kCodeCancelled = 1;
inline constexpr uint32_t kCodeInternal = 13;

// Bounds of the request fields, checked before a handler logs or does anything else. They keep a
// call's log records small and the secret built from a request far below the 1 MiB the API server
// accepts for a secret.
inline constexpr size_t kMaxTaskIDBytes = 256;
inline constexpr size_t kMaxTokenIDBytes = 256;
inline constexpr size_t kMaxTokenValueBytes = 64 * 1024;
inline constexpr size_t kMaxRegistryIDs = 1024;
inline constexpr size_t kMaxRegistryIDBytes = 256;
inline constexpr size_t kMaxRegistryIDsTotalBytes = 64 * 1024;  // joined with ",", commas included
// gRPC's receive limit for a request: the bounded fields, their framing and room for the fields
// this service does not read ("cluster_id", "master_ip").
inline constexpr size_t kMaxRequestBytes = 256 * 1024;

// The bound check of each request kind: an error naming the first field past its bound.
errors::Error CheckRequest(const qvclusteradm::CreateRegistriesIntegrationTask& req);
errors::Error CheckRequest(const qvclusteradm::UpdateRegistriesIntegrationTask& req);
errors::Error CheckRequest(const qvclusteradm::DeleteRegistriesIntegrationTask& req);

// The service contract: each operation takes the call's context and the decoded request and
// returns the response, or an error that ends the call with a gRPC error status.
class QVRegistryAdmServer {
 public:
  virtual ~QVRegistryAdmServer() = default;
  virtual errors::Result<qvclusteradm::CreateRegistriesIntegrationResponse> CreateRegistriesIntegration(
      const ctx::Context& ctx, const qvclusteradm::CreateRegistriesIntegrationTask& req) = 0;
  virtual errors::Result<qvclusteradm::UpdateRegistriesIntegrationResponse> UpdateRegistriesIntegration(
      const ctx::Context& ctx, const qvclusteradm::UpdateRegistriesIntegrationTask& req) = 0;
  virtual errors::Result<qvclusteradm::DeleteRegistriesIntegrationResponse> DeleteRegistriesIntegration(
      const ctx::Context& ctx, const qvclusteradm::DeleteRegistriesIntegrationTask& req) = 0;
};

class RegistryAdmServer final : public QVRegistryAdmServer {
 public:
  RegistryAdmServer(log::Logger log, std::shared_ptr<RegistryAdmInterface> registryAdm)
      : log_(std::move(log)), registryAdm_(std::move(registryAdm)) {}

  errors::Result<qvclusteradm::CreateRegistriesIntegrationResponse> CreateRegistriesIntegration(
      const ctx::Context& ctx, const qvclusteradm::CreateRegistriesIntegrationTask& req) override;
  errors::Result<qvclusteradm::UpdateRegistriesIntegrationResponse> UpdateRegistriesIntegration(
      const ctx::Context& ctx, const qvclusteradm::UpdateRegistriesIntegrationTask& req) override;
  errors::Result<qvclusteradm::DeleteRegistriesIntegrationResponse> DeleteRegistriesIntegration(
      const ctx::Context& ctx, const qvclusteradm::DeleteRegistriesIntegrationTask& req) override;

 private:
  const log::Logger log_;
  const std::shared_ptr<RegistryAdmInterface> registryAdm_;
};

std::shared_ptr<RegistryAdmServer> NewRegistryAdmServer(log::Logger log, std::shared_ptr<RegistryAdmInterface> registryAdm);

// Who may call the service under mutual TLS.
struct CallerPolicy {
  // Names (DNS or URI subject alternative names, or the common name) of the client certificates
  // that may call; empty: every certificate the server's TLS accepts.
  std::vector<std::string> AllowedClients;
  log::Logger Log;  // where refused callers are recorded
};

// Registers the service "qvregistryadm.QVRegistryAdm" with `impl` on `server` (before it serves).
// Each call runs on a thread of its own pool; its context is cancelled when the caller cancels the
// call or the server stops by force, and carries the caller's deadline. With `m`, every call is
// counted by method and outcome code (the response's code, or the status of a call that did not
// reach its handler's answer) and timed from its arrival to its answer. A caller that `callers`
// does not allow gets PERMISSION_DENIED and an Info record "client certificate not allowed" with
// its certificate's names; its handler never runs.
void RegisterQVRegistryAdmServer(grpcutil::Server& server, std::shared_ptr<QVRegistryAdmServer> impl,
                                 std::shared_ptr<metrics::Metrics> m = nullptr, CallerPolicy callers = {});

}  // namespace qv::rpc
