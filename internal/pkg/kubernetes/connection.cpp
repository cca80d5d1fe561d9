/*
 * Builds the API client in two steps, loading the kubeconfig and then making a client from it, and
 * stops at the first that fails.
 */
#include "internal/pkg/kubernetes/connection.h"

#include "pkg/k8s/clientset.h"
#include "pkg/k8s/kubeconfig.h"

namespace qv::kubernetes {

errors::Result<std::shared_ptr<k8s::Client>> NewKubernetesClient(const log::Logger& logger,
                                                                 const ConnectionOptions& opts) {
  auto rest = k8s::LoadKubeconfig(opts.AdminConfigPath);
  if (!rest.ok()) {
    // The log line carries the bare cause beside the message, while the returned error joins the
    // two.
    logger.Error("failed to load config from path", rest.error());
    return errors::Wrap("failed to load config from path", rest.error());
  }
  auto client = k8s::NewForConfig(*rest, opts.InformerHooks);
  if (!client.ok()) {
    logger.Error("failed to create cs from config", client.error());
    return errors::Wrap("failed to create cs from config", client.error());
  }
  return std::move(*client);
}

}  // namespace qv::kubernetes
