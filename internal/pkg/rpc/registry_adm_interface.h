// The integration operations that the RPC handlers call (implemented by RegistryAdm).
#pragma once

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"

namespace qv::rpc {

class RegistryAdmInterface {
 public:
  virtual ~RegistryAdmInterface() = default;

  // `ctx` carries the call's cancellation and deadline into the cluster requests; `log` is the
  // call's logger (with "task_id") for the operation's own records.
  virtual errors::Error CreateRegistriesIntegration(const ctx::Context& ctx, const log::Logger& log,
                                                    const qvclusteradm::CreateRegistriesIntegrationTask& task) = 0;
  virtual errors::Error DeleteRegistriesIntegration(const ctx::Context& ctx, const log::Logger& log) = 0;
  virtual errors::Error UpdateRegistriesIntegration(const ctx::Context& ctx, const log::Logger& log,
                                                    const qvclusteradm::UpdateRegistriesIntegrationTask& task) = 0;
};

}  // namespace qv::rpc
