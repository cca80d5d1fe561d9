#include "internal/pkg/kubernetes/connection.h"

#include "internal/pkg/config/config.h"
#include "pkg/k8s/clientset.h"
#include "pkg/k8s/kubeconfig.h"

namespace qv::kubernetes {

errors::Result<std::shared_ptr<k8s::Client>> NewKubernetesClient(const log::Logger& logger) {
  auto cfg = config::Config();
  if (cfg == nullptr) {
    // Start-up loads the configuration first; without it there is no path to read.
    auto err = config::errGlobalConfig();
    logger.Error("failed to load config from path", err);
    return errors::Wrap("failed to load config from path", err);
  }
  auto rest = k8s::LoadKubeconfig(cfg->Kubernetes.AdminConfigPath);
  if (!rest.ok()) {
    logger.Error("failed to load config from path", rest.error());
    return errors::Wrap("failed to load config from path", rest.error());
  }
  auto client = k8s::NewForConfig(*rest);
  if (!client.ok()) {
    logger.Error("failed to create cs from config", client.error());
    return errors::Wrap("failed to create cs from config", client.error());
  }
  return std::move(*client);
}

}  // namespace qv::kubernetes
