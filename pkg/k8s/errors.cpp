/*
 * Holds the shared sentinel errors, built on their first call, with predicates that match an error
 * against them through errors::Is. It also has the polling wait on which the cache and handler
 * sync waits are built.
 */
#include "pkg/k8s/client.h"
#include "pkg/k8s/informer.h"

namespace qv::k8s {

const errors::Error& ErrNotFound() {
  static const errors::Error e = errors::New(errors::Code::kNotFound, "NotFound");
  return e;
}
const errors::Error& ErrAlreadyExists() {
  static const errors::Error e = errors::New(errors::Code::kAlreadyExists, "AlreadyExists");
  return e;
}
const errors::Error& ErrConflict() {
  static const errors::Error e = errors::New(errors::Code::kConflict, "Conflict");
  return e;
}
const errors::Error& ErrGone() {
  static const errors::Error e = errors::New(errors::Code::kGone, "Gone");
  return e;
}
// Made without a code, unlike the four sentinels above.
const errors::Error& ErrNoAnswer() {
  static const errors::Error e = errors::New("no answer from the API server");
  return e;
}
bool IsNotFound(const errors::Error& err) { return errors::Is(err, ErrNotFound()); }
bool IsAlreadyExists(const errors::Error& err) { return errors::Is(err, ErrAlreadyExists()); }
bool IsConflict(const errors::Error& err) { return errors::Is(err, ErrConflict()); }
bool IsGone(const errors::Error& err) { return errors::Is(err, ErrGone()); }

bool WaitForCacheSync(const ctx::Context& stop, const std::function<bool()>& synced) {
  // Polling keeps informers free of sync-waiter bookkeeping; 10 ms is far below any resync.
  for (;;) {
    if (synced()) return true;
    // Asked once more after `stop` fires, so a sync that finished during the last wait still
    // counts as success.
    if (stop.WaitFor(std::chrono::milliseconds(10))) return synced();
  }
}

}  // namespace qv::k8s
