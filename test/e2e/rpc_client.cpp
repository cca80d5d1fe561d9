/*
 * Sends blocking create, update and delete requests for a registries integration over gRPC,
 * filling in fixed test values and folding status and reply into one Outcome.
 */
#include "test/e2e/rpc_client.h"

namespace qv::testinfra {

// The channel connects lazily, so an unreachable target shows up as a failed status on a call, not
// here.
Rpc::Rpc(const std::string& target, std::chrono::seconds deadline)
    : deadline_(deadline),
      stub_(qvregistryadm::QVRegistryAdm::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))) {}

template <class F, class Resp>
Outcome Rpc::call(F f, const Resp& resp) {
  grpc::ClientContext c;
  // An absolute time, so it is computed per call: with the default 60 s, a call begun at 12:00:00
  // expires at 12:01:00.
  c.set_deadline(std::chrono::system_clock::now() + deadline_);
  Outcome o;
  o.status = f(&c);
  // f fills resp through the caller's captured reference, so read it only afterwards. After a
  // transport failure code is 0, not 99, and only status shows the failure.
  o.code = resp.code();
  o.message = resp.message();
  return o;
}

Outcome Rpc::Create(const std::string& taskID, const std::string& tokenID, const std::string& token) {
  qvclusteradm::CreateRegistriesIntegrationTask req;
  req.set_task_id(taskID);
  req.set_cluster_id("cluster-e2e");
  req.set_token_id(tokenID);
  req.set_token_value(token);
  req.set_master_ip("127.0.0.1");
  req.add_registry_ids("r1");
  qvclusteradm::CreateRegistriesIntegrationResponse resp;
  return call([&](grpc::ClientContext* c) { return stub_->CreateRegistriesIntegration(c, req, &resp); }, resp);
}

Outcome Rpc::Update(const std::string& taskID, const std::string& tokenID, const std::string& token) {
  qvclusteradm::UpdateRegistriesIntegrationTask req;
  req.set_task_id(taskID);
  req.set_token_id(tokenID);
  req.set_token_value(token);
  req.add_registry_ids("r2");
  qvclusteradm::UpdateRegistriesIntegrationResponse resp;
  return call([&](grpc::ClientContext* c) { return stub_->UpdateRegistriesIntegration(c, req, &resp); }, resp);
}

Outcome Rpc::Delete(const std::string& taskID) {
  qvclusteradm::DeleteRegistriesIntegrationTask req;
  req.set_task_id(taskID);
  qvclusteradm::DeleteRegistriesIntegrationResponse resp;
  return call([&](grpc::ClientContext* c) { return stub_->DeleteRegistriesIntegration(c, req, &resp); }, resp);
}

}  // namespace qv::testinfra
