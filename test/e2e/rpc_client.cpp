/*
 * Sends the three registry-integration requests to the daemon and flattens each typed reply into
 * one Outcome. Create, Update and Delete each fill a request and hand a lambda with the stub call
 * to the shared helper, which picks the context, runs the lambda and reads the reply.
 */
#include "test/e2e/rpc_client.h"

namespace qv::testinfra {

// The channel connects lazily, so an unreachable target shows up as a failed status on a call, not
// here.
Rpc::Rpc(const std::string& target, std::chrono::seconds deadline)
    : deadline_(deadline),
      stub_(qvregistryadm::QVRegistryAdm::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))) {}

template <class F, class Resp>
Outcome Rpc::call(grpc::ClientContext* c, F f, const Resp& resp) {
  // Declared outside the branch because c may point to it until f returns.
  grpc::ClientContext own;
  if (c == nullptr) {
    // An absolute time, taken anew for each call. A caller's own context is left untouched, so
    // without a deadline there the call has no time limit.
    own.set_deadline(std::chrono::system_clock::now() + deadline_);
    c = &own;
  }
  Outcome o;
  // Must run before the reads below: f fills the object resp refers to. If the transport fails and
  // resp stays empty, code becomes 0 rather than 99, so success needs status checked too.
  o.status = f(c);
  o.taskID = resp.task_id();
  o.code = resp.code();
  o.message = resp.message();
  return o;
}

Outcome Rpc::Create(const std::string& taskID, const std::string& tokenID, const std::string& token,
                    const std::vector<std::string>& registryIDs, grpc::ClientContext* c) {
  qvclusteradm::CreateRegistriesIntegrationTask req;
  req.set_task_id(taskID);
  req.set_cluster_id("cluster-e2e");
  req.set_token_id(tokenID);
  req.set_token_value(token);
  req.set_master_ip("127.0.0.1");
  for (const auto& id : registryIDs) req.add_registry_ids(id);
  qvclusteradm::CreateRegistriesIntegrationResponse resp;
  // A gRPC context serves one call only, so a caller passing c needs a new one each time.
  return call(c, [&](grpc::ClientContext* cc) { return stub_->CreateRegistriesIntegration(cc, req, &resp); }, resp);
}

Outcome Rpc::Update(const std::string& taskID, const std::string& tokenID, const std::string& token,
                    const std::vector<std::string>& registryIDs, grpc::ClientContext* c) {
  qvclusteradm::UpdateRegistriesIntegrationTask req;
  req.set_task_id(taskID);
  req.set_token_id(tokenID);
  req.set_token_value(token);
  // An empty vector sends an empty list.
  for (const auto& id : registryIDs) req.add_registry_ids(id);
  qvclusteradm::UpdateRegistriesIntegrationResponse resp;
  return call(c, [&](grpc::ClientContext* cc) { return stub_->UpdateRegistriesIntegration(cc, req, &resp); }, resp);
}

Outcome Rpc::Delete(const std::string& taskID, grpc::ClientContext* c) {
  qvclusteradm::DeleteRegistriesIntegrationTask req;
  req.set_task_id(taskID);
  qvclusteradm::DeleteRegistriesIntegrationResponse resp;
  return call(c, [&](grpc::ClientContext* cc) { return stub_->DeleteRegistriesIntegration(cc, req, &resp); }, resp);
}

}  // namespace qv::testinfra
