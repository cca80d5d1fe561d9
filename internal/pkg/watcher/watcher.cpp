#include "internal/pkg/watcher/watcher.h"

#include "internal/pkg/coordination/etcd_resource_locker.h"

namespace qv::watcher {

SecretsWatcher::SecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                               std::shared_ptr<coordination::ResourceLocker> locker, WatcherOptions opts,
                               std::shared_ptr<metrics::Metrics> metrics)
    : log(std::move(log)),
      k8s(std::move(k8s)),
      resourceLocker(std::move(locker)),
      opts_(std::move(opts)),
      metrics_(std::move(metrics)) {}

std::shared_ptr<SecretsWatcher> NewAuthSecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                                      std::shared_ptr<coordination::ResourceLocker> locker, WatcherOptions opts,
                                                      std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<SecretsWatcher>(std::move(log), std::move(k8s), std::move(locker), std::move(opts),
                                          std::move(metrics));
}

namespace {
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

errors::Error SecretsWatcher::lockDistributedMutexTimed(const ctx::Context& c) {
  log.Debug("lock distributed mutex");
  const auto began = std::chrono::steady_clock::now();
  auto err = resourceLocker->LockDistributedMutex(c);
  if (metrics_) {
    metrics_->ObserveLockWait(secondsSince(began));
    if (err) metrics_->IncLockFailures();
  }
  return err;
}

errors::Error SecretsWatcher::LockMutex(const ctx::Context& c) {
  errors::Error err;
  if (c.Deadline()) {
    err = lockDistributedMutexTimed(c);
  } else {
    auto [budget, release] = ctx::Context::WithTimeout(c, opts_.LockTimeout);
    err = lockDistributedMutexTimed(budget);
    release();
  }
  if (err) return err;
  holder_ = std::this_thread::get_id();
  return {};
}

errors::Error SecretsWatcher::CheckHold() { return resourceLocker->CheckHold(); }

errors::Error SecretsWatcher::ReleaseSession(const ctx::Context& c) { return resourceLocker->CloseSession(c); }

errors::Error SecretsWatcher::DeleteResourceVersionToSkip(const std::string& uid) {
  log.Debug("delete resource version to skip", "uid", uid);
  return resourceLocker->DeleteKey(uid);
}

const errors::Error& SecretsWatcher::errIntegrationAbsent() {
  static const errors::Error e = errors::New("secrets watcher is disabled");
  return e;
}

errors::Error SecretsWatcher::beforeWrite() {
  if (auto err = CheckHold()) return err;
  // An operation may have deleted the integration since the notification: never write it back.
  // Deletion happens under the mutex, so one read per hold is enough.
  if (flagSeenInHold_.load()) return {};
  auto enabled = resourceLocker->IsKeyExistsAtRevision(SecretsWatcherEnabledKey);
  if (!enabled.ok()) return errors::Wrap("failed to check secrets watcher flag", enabled.error());
  if (!enabled->exists) return errIntegrationAbsent();
  flagSeenInHold_.store(true);
  return {};
}

bool SecretsWatcher::tryLockMutex(const ctx::Context& stop) {
  auto [budget, release] = ctx::Context::WithTimeout(stop, opts_.RequestTimeout);
  auto err = lockDistributedMutexTimed(budget);
  release();
  if (err) {
    if (stop.Done()) {  // the term or the watch ended: an ordinary stop
      log.Debug("failed to lock distributed mutex", err);
      return false;
    }
    // Going on unlocked could restore over a concurrent operation's writes.
    log.Error("failed to lock distributed mutex", err);
    return false;
  }
  holder_ = std::this_thread::get_id();
  flagSeenInHold_.store(false);
  return true;
}

void SecretsWatcher::UnlockMutex() {
  log.Debug("unlock distributed mutex");
  // Only the thread whose lock succeeded releases: after a failed LockMutex the local lock and
  // the etcd lock may belong to another task or replica by now.
  if (holder_.load() != std::this_thread::get_id()) {
    log.Debug("distributed mutex is not held by this task, nothing to unlock");
    return;
  }
  holder_ = std::thread::id{};  // before the local lock is free for the next holder
  if (auto err = resourceLocker->UnlockDistributedMutex()) {
    log.Error("failed to unlock distributed mutex", err);
  }
}

errors::Error SecretsWatcher::Enable() {
  log.Debug("enable secrets watcher");
  return resourceLocker->CreateKey(SecretsWatcherEnabledKey);
}

errors::Error SecretsWatcher::Disable() {
  log.Debug("disable secrets watcher");
  return resourceLocker->DeleteKey(SecretsWatcherEnabledKey);
}

errors::Error SecretsWatcher::SetResourceVersionToSkip(const std::string& uid, const std::string& resourceVersion) {
  log.Debug("set resource version to skip", "uid", uid, "resourceVersion", resourceVersion);
  return resourceLocker->SetResourceVersion(uid, resourceVersion);
}

errors::Result<std::string> SecretsWatcher::GetResourceVersionToSkip(const std::string& uid) {
  auto v = resourceLocker->GetResourceVersion(uid);
  if (!v.ok()) {
    if (v.error().Is(coordination::ErrResourceLockVersionNotFound())) return std::string();
    return v.error();
  }
  log.Debug("got resource version to skip", "uid", uid, "resourceVersion", *v);
  return std::move(*v);
}

}  // namespace qv::watcher
