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

const errors::Error& SecretsWatcher::errIntegrationAbsent() {
  static const errors::Error e = errors::New("secrets watcher is disabled");
  return e;
}

errors::Error SecretsWatcher::beforeWrite(const ctx::Context& c) {
  if (auto err = resourceLocker_->CheckHold()) return err;
  // An operation may have deleted the integration since the notification: never write it back.
  // Deletion happens under the mutex, so one read per hold is enough.
  if (flagSeenInHold_.load()) return {};
  auto enabled = resourceLocker_->IsKeyExists(c, SecretsWatcherEnabledKey);
  if (!enabled.ok()) return errors::Wrap("failed to check secrets watcher flag", enabled.error());
  if (!enabled->exists) return errIntegrationAbsent();
  flagSeenInHold_.store(true);
  return {};
}

void SecretsWatcher::dropRecord(const std::string& uid) {
  log_.Debug("delete resource version to skip", "uid", uid);
  // From an informer's delivery thread: no caller's context, the store's request timeout bounds it.
  if (auto err = resourceLocker_->DeleteKey(ctx::Context::Background(), uid)) {
    // Left behind: a stale record of a dead UID matches nothing.
    log_.Warn("failed to delete resource version to skip", "uid", uid, err);
  }
}

}  // namespace qv::watcher
