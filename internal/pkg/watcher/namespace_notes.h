// What the informers' handlers remember of namespaces between their events, for one run of the
// informers: what the caches alone cannot tell the wanted state and the records.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pkg/k8s/types.h"
#include "pkg/sync/mutex.h"

namespace qv::watcher {

class NamespaceNotes {
 public:
  // A namespace that went: nothing kept for it has anywhere to go now.
  void Forget(const std::string& ns);

  // A `default` account seen deleted: its pull secrets, labels and annotations go onto the
  // namespace's next `default` account.
  void NoteDeletedAccount(const k8s::ServiceAccount& sa);
  // The deleted account waiting for `ns`'s account of UID `currentUID`; none: nothing waits.
  std::optional<k8s::ServiceAccount> DeletedAccountFor(const std::string& ns, const std::string& currentUID) const;
  bool DeletedAccountWaits(const std::string& ns, const std::string& currentUID) const;
  // The deleted account of UID `deletedUID` was written back.
  void WrittenBack(const std::string& ns, const std::string& deletedUID);

  // A namespace added while watching, not yet provisioned (its account may come later).
  void NoteNew(const std::string& ns);
  bool IsNew(const std::string& ns) const;
  // Whether the new namespace's opening record is still to be written; it is written once.
  bool TakeNewRecord(const std::string& ns);
  // Provisioned: no longer new.
  void Provisioned(const std::string& ns);

  // Whether an account other than `default` in the account scope lacks the reference, as the
  // account informer last showed it.
  void NoteAccount(const std::string& ns, const std::string& name, bool withoutReference);
  // How many accounts of `ns` lack it: 0 on a provisioned cluster.
  size_t AccountsWithout(const std::string& ns) const;

 private:
  mutable sync::Mutex mu_;
  std::map<std::string, k8s::ServiceAccount> deletedAccounts_ QV_GUARDED_BY(mu_);
  // Whether the new namespace's first record was written.
  std::map<std::string, bool> newNamespaces_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> withoutReference_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::watcher
