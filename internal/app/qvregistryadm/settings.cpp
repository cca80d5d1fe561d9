/*
 * Spreads one loaded configuration over the settings of the separate components, adding no checks
 * or defaults of its own. Counts of whole seconds become std::chrono durations on the way, except
 * the session TTL, which stays a plain number. Values that two components need, such as the write
 * limits, the request timeout and the scope, come from the same configuration field, so both sides
 * agree.
 */
#include "internal/app/qvregistryadm/settings.h"

namespace qv::qvregistryadm {

ServiceSettings SettingsFromConfig(const config::AppConfig& cfg) {
  ServiceSettings s;
  s.Connection.AdminConfigPath = cfg.Kubernetes.AdminConfigPath;

  s.Etcd.Endpoints = cfg.ETCD.Endpoints;
  s.Etcd.DialTimeout = std::chrono::seconds(cfg.ETCD.DialTimeoutSec);
  s.Etcd.RequestTimeout = std::chrono::seconds(cfg.ETCD.RequestTimeoutSec);
  s.Etcd.SessionTTLSec = cfg.ETCD.SessionTTLSec;
  s.Etcd.WriteTimeout = std::chrono::seconds(cfg.Kubernetes.WriteTimeout);
  // Built once and given to both RegistryAdm and Watcher; the etcd write timeout above reads the
  // same field, so all three must change together.
  const coordination::WriteLimits writes{std::chrono::seconds(cfg.Kubernetes.WriteTimeout),
                                         std::chrono::seconds(cfg.Kubernetes.WriteSettleTime)};
  s.RegistryAdm.Writes = writes;
  s.Watcher.Writes = writes;

  const auto& events = cfg.Kubernetes.EventHandler;
  s.Watcher.ResyncPeriod = std::chrono::seconds(events.ResyncPeriod);
  s.RegistryAdm.LockTimeout = std::chrono::seconds(cfg.ETCD.LockTimeoutSec);
  s.Watcher.RequestTimeout = std::chrono::seconds(cfg.ETCD.RequestTimeoutSec);
  const auto& le = cfg.Kubernetes.LeaderElection;
  s.Watcher.LeaderElection.LockName = le.LockName;
  s.Watcher.LeaderElection.LockNamespace = le.LockNamespace;
  s.Watcher.LeaderElection.LeaseDuration = std::chrono::seconds(le.LeaseDuration);
  s.Watcher.LeaderElection.RenewDeadline = std::chrono::seconds(le.RenewDeadline);
  s.Watcher.LeaderElection.RetryPeriod = std::chrono::seconds(le.RetryPeriod);

  s.RegistryAdm.RegistryHost = cfg.IntegrationDorvo.Host;
  s.RegistryAdm.Scope = cfg.IntegrationDorvo.Scope;
  s.Watcher.Scope = cfg.IntegrationDorvo.Scope;
  s.MetricsAddress = cfg.Metrics.Address;
  s.AllowedClients = cfg.Server.AllowedClients;
  return s;
}

}  // namespace qv::qvregistryadm
