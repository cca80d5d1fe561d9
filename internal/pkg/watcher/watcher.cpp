#include "internal/pkg/watcher/watcher.h"

namespace qv::watcher {

SecretsWatcher::SecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                               std::shared_ptr<coordination::ResourceLocker> resourceLocker, WatcherOptions opts,
                               std::shared_ptr<metrics::Metrics> metrics)
    : log_(std::move(log)),
      k8s_(std::move(k8s)),
      resourceLocker_(std::move(resourceLocker)),
      opts_(std::move(opts)),
      clock_(clock::OrReal(opts_.Clock)),
      metrics_(std::move(metrics)) {}

std::shared_ptr<SecretsWatcher> NewAuthSecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                                      std::shared_ptr<coordination::ResourceLocker> locker, WatcherOptions opts,
                                                      std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<SecretsWatcher>(std::move(log), std::move(k8s), std::move(locker), std::move(opts),
                                          std::move(metrics));
}

}  // namespace qv::watcher
