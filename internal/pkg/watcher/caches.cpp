#include "internal/pkg/watcher/caches.h"

#include "internal/pkg/kubernetes/authsecret.h"

namespace qv::watcher {

using kubernetes::kAuthSecretName;
using kubernetes::kDefaultNamespace;
using kubernetes::kDefaultServiceAccount;

Observed Caches::Observe(const std::string& ns) const {
  static const std::string sourceKey = std::string(kDefaultNamespace) + "/" + kAuthSecretName;
  Observed o;
  auto n = informers.Namespaces().Get(ns);
  o.active = n && n->phase != "Terminating";
  o.inScope = n && scope.NamespaceInScope(ns, n->metadata.labels, n->metadata.annotations);
  o.isDefaultNamespace = ns == kDefaultNamespace;
  if (auto source = informers.Secrets().Get(sourceKey)) o.source = source->dataDigest;
  if (auto copy = informers.Secrets().Get(ns + "/" + kAuthSecretName)) o.copy = copy->dataDigest;
  auto sa = informers.ServiceAccounts().Get(ns + "/" + kDefaultServiceAccount);
  if (sa && scope.AccountInScope(kDefaultServiceAccount, sa->metadata.annotations)) {
    o.reference = kubernetes::HasAuthSecretReference(*sa);
    o.deletedAccountWaits = notes.DeletedAccountWaits(ns, sa->metadata.uid);
  }
  o.accountsWithout = notes.AccountsWithout(ns);
  return o;
}

metrics::NamespaceTally Caches::Tally() const {
  metrics::NamespaceTally t;
  for (const auto& n : informers.Namespaces().List()) {
    const Observed o = Observe(n->metadata.name);
    if (!o.inScope) {
      t.outOfScope++;
      continue;
    }
    t.inScope++;
    if (Provisioned(o)) t.provisioned++;
    if (!Wanted(o).empty()) t.wanting++;
  }
  return t;
}

}  // namespace qv::watcher
