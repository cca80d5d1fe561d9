// The cluster-management service's side of the daemon's gRPC service, for end-to-end tests.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"

namespace qv::testinfra {

// The response of a call (task id, code, message), or the transport's failure.
struct Outcome {
  grpc::Status status;
  std::string taskID;
  uint32_t code = 99;
  std::string message;
  bool ok() const { return status.ok() && code == 0; }
};

// Each call takes `c` (optional) when the caller cancels it or sets its deadline; without one it
// gets the client's deadline.
class Rpc {
 public:
  explicit Rpc(const std::string& target, std::chrono::seconds deadline = std::chrono::seconds(60));
  Outcome Create(const std::string& taskID, const std::string& tokenID, const std::string& token,
                 const std::vector<std::string>& registryIDs = {"r1"}, grpc::ClientContext* c = nullptr);
  Outcome Update(const std::string& taskID, const std::string& tokenID, const std::string& token,
                 const std::vector<std::string>& registryIDs = {"r2"}, grpc::ClientContext* c = nullptr);
  Outcome Delete(const std::string& taskID, grpc::ClientContext* c = nullptr);

 private:
  template <class F, class Resp>
  Outcome call(grpc::ClientContext* c, F f, const Resp& resp);
  std::chrono::seconds deadline_;
  std::unique_ptr<qvregistryadm::QVRegistryAdm::Stub> stub_;
};

}  // namespace qv::testinfra
