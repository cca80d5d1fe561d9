/*
 * Turns each registry integration call into a response whose code and message carry the outcome,
 * and leaves the work itself to the RegistryAdmInterface it was given. Each handler runs
 * CheckRequest on the decoded request and hands the result to handle(), with its own log and
 * message texts and a lambda that calls the operation. handle() decides in a fixed order: bounds
 * first, then cancellation, then the operation. An error from a bound or from the operation
 * becomes code 13, its text behind the failure prefix. The handlers share a logger and the
 * interface pointer, both const, and keep no state between calls.
 */
#include "internal/pkg/rpc/qvregistryadm.h"

namespace qv::rpc {

namespace {

// The largest secret a request can build: base64 of "token:" and the token value inside the JSON
// frame with the registry host (at most 259 bytes, checked when the configuration loads), the token
// id and the ids.
constexpr size_t kMaxHostBytes = 259;
// With the current bounds this is 27 + 259 + 87392 + 256 + 65536 = 153470 bytes. sizeof counts the
// 26 characters of the frame and the ending zero. Base64 writes 4 bytes for every 3, rounded up:
// "token:" and the value make 65542 bytes, so 21848 groups.
constexpr size_t kMaxSecretDataBytes = sizeof(R"({"auths":{"":{"auth":""}}})") + kMaxHostBytes +
                                       4 * ((6 + kMaxTokenValueBytes + 2) / 3) + kMaxTokenIDBytes +
                                       kMaxRegistryIDsTotalBytes;
static_assert(kMaxSecretDataBytes < 1024 * 1024, "a request could build a secret the API server refuses");
// The 4 bytes per id pay for its tag and length on the wire. The sum is 201216 against a limit of
// 262144. Raising a field bound without the limit stops the build here, before gRPC could refuse
// requests that checkTask accepts.
static_assert(kMaxRequestBytes > kMaxTaskIDBytes + kMaxTokenIDBytes + kMaxTokenValueBytes +
                                     kMaxRegistryIDsTotalBytes + 4 * kMaxRegistryIDs + 64 * 1024,
              "the receive limit must leave room for every field at its bound");

errors::Error tooLong(std::string_view field, size_t size, size_t bound) {
  return errors::New("invalid request: " + std::string(field) + " has " + std::to_string(size) +
                     " bytes, more than the " + std::to_string(bound) + " allowed");
}

errors::Error checkTaskID(const std::string& taskID) {
  if (taskID.size() > kMaxTaskIDBytes) return tooLong("task_id", taskID.size(), kMaxTaskIDBytes);
  return {};
}

// Stops at the first broken bound, so the message names one field. It reads the token and registry
// id fields, which is why delete uses checkTaskID alone.
template <class Task>
errors::Error checkTask(const Task& req) {
  if (auto err = checkTaskID(req.task_id())) return err;
  if (req.token_id().size() > kMaxTokenIDBytes) return tooLong("token_id", req.token_id().size(), kMaxTokenIDBytes);
  if (req.token_value().size() > kMaxTokenValueBytes) {
    return tooLong("token_value", req.token_value().size(), kMaxTokenValueBytes);
  }
  const auto& ids = req.registry_ids();
  if (static_cast<size_t>(ids.size()) > kMaxRegistryIDs) {
    return errors::New("invalid request: registry_ids has " + std::to_string(ids.size()) + " entries, more than the " +
                       std::to_string(kMaxRegistryIDs) + " allowed");
  }
  size_t joined = 0;
  for (int i = 0; i < ids.size(); ++i) {
    auto field = [i] { return "registry_ids[" + std::to_string(i) + "]"; };
    if (ids[i].size() > kMaxRegistryIDBytes) return tooLong(field(), ids[i].size(), kMaxRegistryIDBytes);
    // The ids are stored joined with ",": one containing it would read back as two.
    if (ids[i].find(',') != std::string::npos) return errors::New("invalid request: " + field() + " contains \",\"");
    // An id after the first brings its comma: "a" and "bc" count 1 + 2 + 1 = 4. With at most 1024
    // ids of 256 bytes the sum cannot overflow.
    joined += ids[i].size() + (i > 0 ? 1 : 0);
  }
  if (joined > kMaxRegistryIDsTotalBytes) {
    return errors::New("invalid request: registry_ids joined have " + std::to_string(joined) +
                       " bytes, more than the " + std::to_string(kMaxRegistryIDsTotalBytes) + " allowed");
  }
  return {};
}

// A task id past its bound goes into the record cut, on a character boundary.
std::string_view loggedTaskID(const std::string& taskID) {
  if (taskID.size() <= kMaxTaskIDBytes) return taskID;
  // Index n exists because the size is above the bound. Bytes of the form 10xxxxxx continue a
  // character, so the loop backs up to its first byte and the cut drops it whole: after 255
  // letters and a two-byte character, n goes from 256 to 255.
  size_t n = kMaxTaskIDBytes;
  while (n > 0 && (static_cast<unsigned char>(taskID[n]) & 0xC0) == 0x80) --n;
  return std::string_view(taskID).substr(0, n);
}

// Steps shared by the three handlers; `run` calls the operation. A request past its bounds is
// refused before anything else: one Error record, code 13, the operation not called.
template <class Response, class Run>
Response handle(const log::Logger& base, const std::string& taskID, const errors::Error& invalid,
                const ctx::Context& ctx, const char* entry, const char* success, const char* failure, Run run) {
  // The log gets the cut id, while the response echoes the full one so that the caller can match
  // it.
  const log::Logger log = base.WithTaskID(loggedTaskID(taskID));
  Response resp;
  resp.set_task_id(taskID);
  if (invalid) {
    log.Error(failure, invalid);
    resp.set_code(kCodeInternal);
    resp.set_message(std::string(failure) + ": " + invalid.message());
    return resp;
  }
  log.Info(entry);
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

errors::Error CheckRequest(const qvclusteradm::CreateRegistriesIntegrationTask& req) { return checkTask(req); }
errors::Error CheckRequest(const qvclusteradm::UpdateRegistriesIntegrationTask& req) { return checkTask(req); }
errors::Error CheckRequest(const qvclusteradm::DeleteRegistriesIntegrationTask& req) { return checkTaskID(req.task_id()); }

errors::Result<qvclusteradm::CreateRegistriesIntegrationResponse> RegistryAdmServer::CreateRegistriesIntegration(
    const ctx::Context& ctx, const qvclusteradm::CreateRegistriesIntegrationTask& req) {
  // The lambda holds ctx and req by reference, which works because handle calls it before
  // returning.
  return handle<qvclusteradm::CreateRegistriesIntegrationResponse>(
      log_, req.task_id(), CheckRequest(req), ctx, "got create registries integration request", "registries integration created",
      "failed to integrate registries",
      [&](const log::Logger& log) { return registryAdm_->CreateRegistriesIntegration(ctx, log, req); });
}

errors::Result<qvclusteradm::UpdateRegistriesIntegrationResponse> RegistryAdmServer::UpdateRegistriesIntegration(
    const ctx::Context& ctx, const qvclusteradm::UpdateRegistriesIntegrationTask& req) {
  return handle<qvclusteradm::UpdateRegistriesIntegrationResponse>(
      log_, req.task_id(), CheckRequest(req), ctx, "got update registries integration request", "registries integration updated",
      "failed to update registries integration",
      [&](const log::Logger& log) { return registryAdm_->UpdateRegistriesIntegration(ctx, log, req); });
}

errors::Result<qvclusteradm::DeleteRegistriesIntegrationResponse> RegistryAdmServer::DeleteRegistriesIntegration(
    const ctx::Context& ctx, const qvclusteradm::DeleteRegistriesIntegrationTask& req) {
  return handle<qvclusteradm::DeleteRegistriesIntegrationResponse>(
      log_, req.task_id(), CheckRequest(req), ctx, "got delete registries integration request", "registries integration deleted",
      "failed to delete registries integration",
      [&](const log::Logger& log) { return registryAdm_->DeleteRegistriesIntegration(ctx, log); });
}

std::shared_ptr<RegistryAdmServer> NewRegistryAdmServer(log::Logger log, std::shared_ptr<RegistryAdmInterface> registryAdm) {
  return std::make_shared<RegistryAdmServer>(std::move(log), std::move(registryAdm));
}

}  // namespace qv::rpc
