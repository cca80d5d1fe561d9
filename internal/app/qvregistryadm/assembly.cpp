#include "internal/app/qvregistryadm/assembly.h"

#include <atomic>

#include "internal/pkg/grpc/qvregistryadm.h"
#include "internal/pkg/kubernetes/connection.h"
#include "internal/pkg/kubernetes/registryadm.h"
#include "internal/pkg/watcher/etcd.h"
#include "internal/pkg/watcher/watcher.h"

namespace qv::qvregistryadm {

namespace {
std::atomic<bool> skipAssembly{false};
}  // namespace

void SkipAssemblyForTesting(bool skip) { skipAssembly = skip; }

errors::Error assembleService(const log::Logger& log, Assembly& a) {
  if (skipAssembly) return {};
  auto k8sClient = kubernetes::NewKubernetesClient(log);
  if (!k8sClient.ok()) return errors::Wrap("failed to create kubernetes client", k8sClient.error());
  a.k8sClient = *k8sClient;

  auto locker = watcher::NewEtcdResourceLocker();
  if (!locker.ok()) return errors::Wrap("failed to create etcd resource locker", locker.error());
  a.etcdResourceLocker = *locker;

  a.secretsWatcher = watcher::NewAuthSecretsWatcher(log, a.k8sClient, a.etcdResourceLocker);
  a.registryAdm = kubernetes::NewRegistryAdm(log, a.k8sClient, a.secretsWatcher);
  return {};
}

void registerServices(const log::Logger& log, grpcutil::Server& server, Assembly& a) {
  if (skipAssembly) return;
  rpc::RegisterQVRegistryAdmServer(server, rpc::NewRegistryAdmServer(log, a.registryAdm));
}

void startWatcherTask(Assembly&, const ctx::Context&, const ctx::CancelFunc&, const std::shared_ptr<StartErrQueue>&) {}

}  // namespace qv::qvregistryadm
