#include "internal/pkg/rpc/qvregistryadm.h"

namespace qv::rpc {

namespace {

// Steps shared by the three handlers; `run` calls the operation.
template <class Response, class Run>
Response handle(const log::Logger& base, const std::string& taskID, const ctx::Context& ctx, const char* entry,
                const char* success, const char* failure, Run run) {
  const log::Logger log = base.WithTaskID(taskID);
  log.Info(entry);
  Response resp;
  resp.set_task_id(taskID);
  // Only a cancellation counts here; an expired deadline lets the operation fail by itself.
  if (errors::Is(ctx.Err(), ctx::ErrCanceled())) {
    log.Warn("client cancelled request");
    resp.set_code(kCodeCancelled);
    resp.set_message("client cancelled request");
    return resp;
  }
  if (auto err = run(log)) {
    log.Error(failure, err);
    resp.set_code(kCodeInternal);
    resp.set_message(std::string(failure) + ": " + err.message());
    return resp;
  }
  resp.set_code(kCodeOK);
  resp.set_message(success);
  return resp;
}

}  // namespace

errors::Result<qvclusteradm::CreateRegistriesIntegrationResponse> RegistryAdmServer::CreateRegistriesIntegration(
    const ctx::Context& ctx, const qvclusteradm::CreateRegistriesIntegrationTask& req) {
  return handle<qvclusteradm::CreateRegistriesIntegrationResponse>(
      log_, req.task_id(), ctx, "got create registries integration request", "registries integration created",
      "failed to integrate registries",
      [&](const log::Logger& log) { return registryAdm_->CreateRegistriesIntegration(ctx, log, req); });
}

errors::Result<qvclusteradm::UpdateRegistriesIntegrationResponse> RegistryAdmServer::UpdateRegistriesIntegration(
    const ctx::Context& ctx, const qvclusteradm::UpdateRegistriesIntegrationTask& req) {
  return handle<qvclusteradm::UpdateRegistriesIntegrationResponse>(
      log_, req.task_id(), ctx, "got update registries integration request", "registries integration updated",
      "failed to update registries integration",
      [&](const log::Logger& log) { return registryAdm_->UpdateRegistriesIntegration(ctx, log, req); });
}

errors::Result<qvclusteradm::DeleteRegistriesIntegrationResponse> RegistryAdmServer::DeleteRegistriesIntegration(
    const ctx::Context& ctx, const qvclusteradm::DeleteRegistriesIntegrationTask& req) {
  return handle<qvclusteradm::DeleteRegistriesIntegrationResponse>(
      log_, req.task_id(), ctx, "got delete registries integration request", "registries integration deleted",
      "failed to delete registries integration",
      [&](const log::Logger& log) { return registryAdm_->DeleteRegistriesIntegration(ctx, log); });
}

std::shared_ptr<RegistryAdmServer> NewRegistryAdmServer(log::Logger log, std::shared_ptr<RegistryAdmInterface> registryAdm) {
  return std::make_shared<RegistryAdmServer>(std::move(log), std::move(registryAdm));
}

}  // namespace qv::rpc
