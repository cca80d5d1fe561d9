// The secrets watcher: the one object through which the daemon uses the coordination store.
// Writers of the integration take the distributed lock through it, record the resource
// version of each object they write (so that the watcher skips the notification of the
// daemon's own write), and switch the watcher on and off.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/pkg/watcher/interface.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"

namespace qv::k8s {
class Client;
}

namespace qv::watcher {

// The flag key: while it exists the integration exists and the watcher runs.
inline constexpr const char* SecretsWatcherEnabledKey = "secrets-watcher-enabled";

// Stops one set of informers: they run until `ctx` is cancelled by Fire().
struct StopSignal {
  ctx::Context ctx;
  ctx::CancelFunc fire;
  static std::shared_ptr<StopSignal> New() {
    auto [c, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
    return std::make_shared<StopSignal>(StopSignal{c, cancel});
  }
};

class SecretsWatcher {
 public:
  SecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s, std::shared_ptr<ResourceLocker> locker,
                 std::chrono::seconds skipOlderThan);

  // Takes the distributed lock. A failure is logged, not returned: the caller goes on without
  // the lock, and its UnlockMutex then releases nothing.
  void LockMutex();
  // Releases the lock taken by this thread's successful LockMutex; does nothing otherwise.
  void UnlockMutex();
  errors::Error Enable();
  errors::Error Disable();
  errors::Error SetResourceVersionToSkip(const std::string& uid, const std::string& resourceVersion);
  // An empty version (and no error) when nothing is recorded for `uid`.
  errors::Result<std::string> GetResourceVersionToSkip(const std::string& uid);

  std::chrono::seconds SkipOlderThan() const { return skipOlderThanDuration; }

 private:
  const log::Logger log;
  const std::shared_ptr<k8s::Client> k8s;
  const std::shared_ptr<ResourceLocker> resourceLocker;
  std::mutex doneMu;
  std::shared_ptr<StopSignal> done;  // guarded by doneMu; absent while the informers do not run
  const std::chrono::seconds skipOlderThanDuration;

  // The thread whose LockMutex succeeded and that has not unlocked yet; written only by the
  // holder of the lock.
  std::atomic<std::thread::id> holder_{};
};

// The watcher of the process; "skip_older_than" comes from the loaded configuration.
std::shared_ptr<SecretsWatcher> NewAuthSecretsWatcher(log::Logger log, std::shared_ptr<k8s::Client> k8s,
                                                      std::shared_ptr<ResourceLocker> locker);

}  // namespace qv::watcher
