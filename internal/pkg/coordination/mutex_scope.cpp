#include "internal/pkg/coordination/mutex_scope.h"

#include "pkg/k8s/types.h"

namespace qv::coordination {

MutexScope MutexScope::Wait(ReplicaLock& resourceLocker, const ctx::Context& c, std::chrono::milliseconds budget,
                            log::Logger log, WriteLimits limits) {
  log.Debug("lock distributed mutex");
  if (c.Deadline()) return MutexScope(resourceLocker, std::move(log), limits, resourceLocker.LockDistributedMutex(c));
  auto [bounded, release] = ctx::Context::WithTimeout(c, budget);
  auto err = resourceLocker.LockDistributedMutex(bounded);
  release();
  return MutexScope(resourceLocker, std::move(log), limits, std::move(err));
}

void MutexScope::settleIfUnanswered(const errors::Error& err, const ctx::Context& limited, const char* method,
                                    const std::string& path) {
  if (!err) return;
  // An answer of the server (a Status) settles the write; so does a request that never left.
  const bool unanswered = errors::Is(err, k8s::ErrNoAnswer()) ||
                          (limited.Done() && errors::Is(err, ctx::ErrDeadlineExceeded()));
  if (!unanswered) return;
  unsettled_ = std::string(method) + " " + path;
  log_.Warn("write outcome unknown, keeping the distributed mutex", "method", method, "path", path, "wait",
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.settle).count()) + "s", err);
}

MutexScope::~MutexScope() {
  if (!held_) return;
  if (!unsettled_.empty()) resourceLocker_.Settle(unsettled_, limits_.settle);
  log_.Debug("unlock distributed mutex");
  // Not the holder's context: a call cancelled while holding must still let the others in.
  if (auto err = resourceLocker_.UnlockDistributedMutex(ctx::Context::Background())) {
    log_.Error("failed to unlock distributed mutex", err);
  }
}

}  // namespace qv::coordination
