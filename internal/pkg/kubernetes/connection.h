// The one Kubernetes API client of the process, built from the admin kubeconfig.
#pragma once

#include <memory>

#include "pkg/errors/error.h"
#include "pkg/k8s/client.h"
#include "pkg/log/log.h"

namespace qv::kubernetes {

// Reads the kubeconfig named by the configuration (Kubernetes.AdminConfigPath), using its current
// context as is. Failures are logged at Error and returned wrapped: "failed to load config from
// path: ..." or "failed to create cs from config: ...". Nothing is logged on success.
errors::Result<std::shared_ptr<k8s::Client>> NewKubernetesClient(const log::Logger& logger);

}  // namespace qv::kubernetes
