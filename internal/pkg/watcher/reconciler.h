// The reconciler: brings the namespaces the work queue hands out to their wanted state (wanted.h),
// in one hold of the distributed mutex per batch. What is done is judged again from consistent
// reads under the hold and written with conditional writes; each write is preceded by the check
// that the hold is good and the integration still exists, and followed by its record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/coordination/mutex_scope.h"
#include "internal/pkg/coordination/resource_locker.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/watcher/caches.h"
#include "internal/pkg/watcher/namespace_notes.h"
#include "internal/pkg/watcher/options.h"
#include "internal/pkg/watcher/wanted.h"
#include "internal/pkg/watcher/work_queue.h"
#include "pkg/clock/clock.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/types.h"
#include "pkg/log/log.h"

namespace qv::k8s {
class Client;
}

namespace qv::watcher {

// What a repair answers: it decides the records the repair writes.
enum class RecordKind : uint8_t { kNewNamespace, kSecretDelete, kSecretUpdate, kAccountUpdate, kAccountDelete };

class Reconciler {
 public:
  // `opts` outlives the reconciler; `metrics` may be null.
  Reconciler(log::Logger log, std::shared_ptr<k8s::Client> k8s, std::shared_ptr<coordination::ResourceLocker> resourceLocker,
             const WatcherOptions& opts, std::shared_ptr<metrics::Metrics> metrics, std::shared_ptr<clock::Clock> clock,
             Caches caches, WorkQueue& queue, NamespaceNotes& notes);

  // One hold of the mutex over `names`; each name ends done, retried or back in the queue.
  void Reconcile(const ctx::Context& stop, const std::vector<std::string>& names);

 private:
  struct Wanting {
    std::string ns;
    RecordKind kind;     // names a failure before any write
    bool othersWanting;  // accounts but `default` lack the reference, as cached
  };
  // What a namespace's failure leaves to the rest of the batch.
  enum class Rest : uint8_t { kGoOn, kDone, kHold };
  // What the consistent reads under the hold show of a namespace, with the objects to write.
  struct Reads {
    Observed observed;
    std::optional<k8s::Secret> copy;
    std::optional<k8s::ServiceAccount> account;  // `default`, in the account scope
    std::optional<k8s::ServiceAccount> deleted;  // waiting to be written onto `account`
    std::vector<k8s::ServiceAccount> others;     // in scope, lacking the reference
  };

  // "secrets watcher is disabled": the flag key is gone, so a repair writes nothing.
  static const errors::Error& errIntegrationAbsent();
  // Before each write, under the lock: the hold is still good and the flag key exists.
  errors::Error beforeWrite(const ctx::Context& c);

  // The names the caches still show wanting; the rest are done.
  std::vector<Wanting> judgeFromCaches(const std::vector<std::string>& names);
  void lockFailed(const ctx::Context& stop, const errors::Error& err, const std::vector<Wanting>& wanting);
  // The source of every copy, read once per hold after the flag's check; none: the batch was
  // settled here.
  std::optional<k8s::Secret> openHold(const ctx::Context& stop, const std::vector<Wanting>& wanting);
  Rest repairOne(coordination::MutexScope& locked, const ctx::Context& stop, Wanting& w, const k8s::Secret& source,
                 std::chrono::steady_clock::time_point began);
  void done(const std::vector<Wanting>& wanting, size_t from);
  void count(const char* outcome);

  // Brings `ns` to its wanted state; `source` is the "default" copy as read in this hold. `why`
  // chooses the records; `kind` is left at the kind of the repair under way (for the record of a
  // failure), `done` receives the repairs written.
  errors::Error syncNamespace(coordination::MutexScope& locked, const ctx::Context& c, const std::string& ns,
                              const k8s::Secret& source, Reasons why, bool othersWanting, RecordKind* kind,
                              std::vector<Repair>* done);
  errors::Result<Reads> read(const ctx::Context& c, const std::string& ns, const k8s::Secret& source, bool othersWanting);
  errors::Error write(coordination::MutexScope& locked, const ctx::Context& c, const std::string& ns,
                      const k8s::Secret& source, Repair r, RecordKind k, Reads& reads);
  // The accounts other than `default` of `ns` in the account scope that lack the reference.
  errors::Result<std::vector<k8s::ServiceAccount>> accountsWithoutReference(const ctx::Context& c, const std::string& ns);
  // Writes a deleted `default` service account's pull secrets (the reference among them), labels
  // and annotations onto the one that exists now, conditional on its version, and records it.
  errors::Error writeBackDeletedAccount(coordination::MutexScope& locked, const ctx::Context& c,
                                        const k8s::ServiceAccount& current, const k8s::ServiceAccount& deleted);
  errors::Error appendReferences(coordination::MutexScope& locked, const ctx::Context& c, const std::string& ns,
                                 std::vector<k8s::ServiceAccount>& others);

  const log::Logger log_;
  const std::shared_ptr<k8s::Client> k8s_;
  const std::shared_ptr<coordination::ResourceLocker> resourceLocker_;
  const WatcherOptions& opts_;
  const std::shared_ptr<metrics::Metrics> metrics_;  // may be null
  const std::shared_ptr<clock::Clock> clock_;
  const Caches caches_;
  WorkQueue& queue_;
  NamespaceNotes& notes_;
  // The flag key was seen under the current hold; reset at each lock. Only the worker's thread
  // reconciles.
  bool flagSeenInHold_ = false;
};

}  // namespace qv::watcher
