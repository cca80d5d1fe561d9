// The reconcile pass: repairs what no notification will report again. A copy deleted or a
// reference removed while nobody watched (a failover gap), or while the lock could not be taken,
// has no further event; a secret has no add handler. The pass finds such namespaces in the
// informer caches, so a pass with nothing to do costs no request.
#include <set>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/mutex_scope.h"
#include "internal/pkg/watcher/watcher.h"

namespace qv::watcher {

namespace {
struct Repair {
  std::string ns;
  bool copy = false;       // the copy of the auth secret is missing
  bool reference = false;  // the `default` service account lacks the reference
};
}  // namespace

int SecretsWatcher::reconcileNamespaces(const ctx::Context& stop, k8s::InformerFactory& factory,
                                        std::set<std::string>* seen, bool onlySeen) {
  using kubernetes::kAuthSecretName;
  using kubernetes::kDefaultNamespace;
  using kubernetes::kDefaultServiceAccount;

  std::vector<Repair> todo;
  for (const auto& ns : factory.Namespaces().List()) {
    if (ns->phase == "Terminating") continue;
    const std::string& name = ns->metadata.name;
    const bool hasCopy = factory.Secrets().Get(name + "/" + kAuthSecretName) != nullptr;
    // The source of every copy: when it is gone there is nothing to copy from.
    if (name == kDefaultNamespace && !hasCopy) continue;
    auto sa = factory.ServiceAccounts().Get(name + "/" + kDefaultServiceAccount);
    const bool needsReference = sa && !kubernetes::HasAuthSecretReference(*sa);
    if (hasCopy && !needsReference) continue;
    todo.push_back({name, !hasCopy, needsReference});
  }
  if (seen) {
    // A change the informers just delivered is the handlers' to repair: a namespace is taken only
    // when the previous pass found it wanting too, so the pass does not race the handler.
    std::set<std::string> now;
    for (const Repair& r : todo) now.insert(r.ns);
    if (onlySeen) std::erase_if(todo, [&](const Repair& r) { return !seen->count(r.ns); });
    *seen = std::move(now);
  }

  int repaired = 0;
  for (const Repair& r : todo) {
    if (stop.Done()) break;
    auto lock = MutexScope::Try(*this);
    if (!lock.held()) break;  // the next pass tries again

    // A delete of the integration on another replica may have finished while this pass waited.
    if (auto err = beforeWrite()) {
      if (!notAFailure(err)) log.Error("failed to repair namespace", "namespace", r.ns, err);
      break;
    }

    log.Info("repair namespace", "namespace", r.ns, "missingSecret", r.copy, "missingReference", r.reference);
    const ctx::Context c = stop;
    if (r.copy) {
      if (auto err = createAuthSecret(c, r.ns)) {
        if (notAFailure(err)) break;
        log.Error("failed to repair namespace", "namespace", r.ns, err);
        continue;
      }
    }
    // Read afresh: the service account may have changed since the cache saw it.
    if (r.reference || factory.ServiceAccounts().Get(r.ns + "/" + kDefaultServiceAccount)) {
      if (auto err = addAuthSecretToSA(c, r.ns)) {
        if (notAFailure(err)) break;
        log.Error("failed to repair namespace", "namespace", r.ns, err);
        continue;
      }
    }
    repaired++;
    if (metrics_) metrics_->IncReconcileRepairs();
  }
  return repaired;
}

}  // namespace qv::watcher
