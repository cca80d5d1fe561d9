// The cluster-management service's side of the daemon's gRPC service, for end-to-end tests.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"

namespace qv::testinfra {

// The response code and message of a call, or the transport's failure.
struct Outcome {
  grpc::Status status;
  uint32_t code = 99;
  std::string message;
  bool ok() const { return status.ok() && code == 0; }
};

class Rpc {
 public:
  explicit Rpc(const std::string& target, std::chrono::seconds deadline = std::chrono::seconds(60));
  Outcome Create(const std::string& taskID, const std::string& tokenID, const std::string& token);
  Outcome Update(const std::string& taskID, const std::string& tokenID, const std::string& token);
  Outcome Delete(const std::string& taskID);

 private:
  template <class F, class Resp>
  Outcome call(F f, const Resp& resp);
  std::chrono::seconds deadline_;
  std::unique_ptr<qvregistryadm::QVRegistryAdm::Stub> stub_;
};

}  // namespace qv::testinfra
