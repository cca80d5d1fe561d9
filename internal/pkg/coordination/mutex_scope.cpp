#include "internal/pkg/coordination/mutex_scope.h"

namespace qv::coordination {

MutexScope MutexScope::Wait(ResourceLocker& store, const ctx::Context& c, std::chrono::milliseconds budget,
                            log::Logger log) {
  log.Debug("lock distributed mutex");
  if (c.Deadline()) return MutexScope(store, std::move(log), store.LockDistributedMutex(c));
  auto [bounded, release] = ctx::Context::WithTimeout(c, budget);
  auto err = store.LockDistributedMutex(bounded);
  release();
  return MutexScope(store, std::move(log), std::move(err));
}

MutexScope::~MutexScope() {
  if (!held_) return;
  log_.Debug("unlock distributed mutex");
  // Not the holder's context: a call cancelled while holding must still let the others in.
  if (auto err = store_.UnlockDistributedMutex(ctx::Context::Background())) {
    log_.Error("failed to unlock distributed mutex", err);
  }
}

}  // namespace qv::coordination
