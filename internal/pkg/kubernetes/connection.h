// The one Kubernetes API client of the process, built from the admin kubeconfig.
#pragma once

#include <memory>
#include <string>

#include "internal/pkg/config/config.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/client.h"
#include "pkg/k8s/listwatch.h"
#include "pkg/log/log.h"

namespace qv::kubernetes {

struct ConnectionOptions {
  // The admin kubeconfig (configuration: kubernetes.admin_config_path).
  std::string AdminConfigPath = config::kDefaultAdminConfigPath;
  // Observers of every informer factory made from the client (handler faults, metrics).
  k8s::InformerHooks InformerHooks;
};

// Reads the kubeconfig at opts.AdminConfigPath, using its current context as is. Failures are
// logged at Error and returned wrapped: "failed to load config from path: ..." or "failed to
// create cs from config: ...". Nothing is logged on success.
errors::Result<std::shared_ptr<k8s::Client>> NewKubernetesClient(const log::Logger& logger,
                                                                 const ConnectionOptions& opts);

}  // namespace qv::kubernetes
