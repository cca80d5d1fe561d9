// What the informers' caches show of namespaces, at no request: whether anything is wanting is
// judged from them, so a quiet cluster costs nothing.
#pragma once

#include <string>

#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/scope/scope.h"
#include "internal/pkg/watcher/namespace_notes.h"
#include "internal/pkg/watcher/wanted.h"
#include "pkg/k8s/informer.h"

namespace qv::watcher {

struct Caches {
  k8s::InformerFactory& informers;
  const scope::Scope& scope;
  const NamespaceNotes& notes;

  Observed Observe(const std::string& ns) const;
  // The namespace gauges.
  metrics::NamespaceTally Tally() const;
};

}  // namespace qv::watcher
