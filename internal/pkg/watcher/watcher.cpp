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
thread_local uint64_t handlerWrites = 0;
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

void SecretsWatcher::noteWrite() { handlerWrites++; }

SecretsWatcher::NotificationScope::NotificationScope(SecretsWatcher& w, const char* handler)
    : w_(w), handler_(handler), start_(std::chrono::steady_clock::now()), writesBefore_(handlerWrites) {}

SecretsWatcher::NotificationScope::~NotificationScope() {
  if (!w_.metrics_) return;
  if (failed_) {
    w_.metrics_->IncNotification(handler_, "failed");
  } else if (handlerWrites > writesBefore_) {
    w_.metrics_->IncNotification(handler_, "repaired");
    w_.metrics_->ObserveRepairLatency(secondsSince(start_));
  } else {
    w_.metrics_->IncNotification(handler_, "skipped");
  }
}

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

ctx::Context SecretsWatcher::handlerContext() {
  sync::MutexLock l(doneMu);
  return handlerCtx_;
}

bool SecretsWatcher::tryLockMutex() {
  const auto nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  if (nowNs() < lockRetryAt_.load()) {
    log.Debug("distributed mutex unavailable, left to a later pass");
    return false;
  }
  auto [budget, release] = ctx::Context::WithTimeout(handlerContext(), opts_.RequestTimeout);
  auto err = lockDistributedMutexTimed(budget);
  release();
  if (err) {
    if (handlerContext().Done()) {  // the term or the watch ended: an ordinary stop
      log.Debug("failed to lock distributed mutex", err);
      return false;
    }
    // Going on unlocked could restore over a concurrent operation's writes; waiting for the lock
    // on every notification while a dead replica's key outlives it would let the backlog grow.
    log.Error("failed to lock distributed mutex", err);
    lockRetryAt_.store(nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(lockBackoff_->Next()).count());
    return false;
  }
  lockBackoff_->Reset();
  lockRetryAt_.store(0);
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

errors::Error SecretsWatcher::SetResourceVersionToSkipUnlessNewer(const std::string& uid,
                                                                  const std::string& resourceVersion, int64_t since) {
  log.Debug("set resource version to skip", "uid", uid, "resourceVersion", resourceVersion);
  auto written = resourceLocker->SetResourceVersionUnlessNewer(uid, resourceVersion, since);
  if (!written.ok()) return written.error();
  if (!*written) log.Debug("kept a newer resource version to skip", "uid", uid);
  return {};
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
