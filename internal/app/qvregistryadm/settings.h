// Every component's settings, taken from the loaded configuration once, at start-up.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/config/config.h"
#include "internal/pkg/kubernetes/connection.h"
#include "internal/pkg/registryadm/registryadm.h"
#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/watcher/watcher.h"

namespace qv::qvregistryadm {

struct ServiceSettings {
  kubernetes::ConnectionOptions Connection;
  // Endpoints and timeouts; the assembly adds the logger and the session metric.
  coordination::EtcdResourceLockerOptions Etcd;
  watcher::WatcherOptions Watcher;
  registryadm::RegistryAdmOptions RegistryAdm;
  std::string MetricsAddress;  // "host:port"; empty: metrics are not served
  // Client certificate names allowed to call the registry service; empty: any of the CA bundle.
  std::vector<std::string> AllowedClients;
};

ServiceSettings SettingsFromConfig(const config::AppConfig& cfg);

}  // namespace qv::qvregistryadm
