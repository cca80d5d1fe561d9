#include "internal/pkg/watcher/wanted.h"

namespace qv::watcher {

std::vector<Repair> Wanted(const Observed& o) {
  std::vector<Repair> out;
  // A terminating namespace refuses new objects; without the "default" copy there is nothing to
  // copy from (its re-creation queues every namespace again).
  if (!o.active || !o.inScope || !o.source) return out;
  // The "default" copy is the source: it is never written, only followed.
  if (!o.isDefaultNamespace) {
    if (!o.copy) {
      out.push_back(Repair::kCreateCopy);
    } else if (*o.copy != *o.source) {
      out.push_back(Repair::kUpdateCopyData);
    }
  }
  // Without a `default` account there is nothing to write until it exists again.
  if (o.reference) {
    if (o.deletedAccountWaits) {
      out.push_back(Repair::kWriteBackAccount);
    } else if (!*o.reference) {
      out.push_back(Repair::kAppendReference);
    }
  }
  if (o.accountsWithout > 0) out.push_back(Repair::kAppendReferences);
  return out;
}

bool Provisioned(const Observed& o) { return o.active && o.inScope && o.source && Wanted(o).empty(); }

}  // namespace qv::watcher
