/*
 * Keeps three maps keyed by namespace under one mutex, which each method holds for its whole body.
 * The reconciler takes a deleted account from here, merges it into the live one, and calls
 * WrittenBack only after that write succeeded, so a failed write leaves the note for the next try.
 */
#include "internal/pkg/watcher/namespace_notes.h"

namespace qv::watcher {

void NamespaceNotes::Forget(const std::string& ns) {
  sync::MutexLock l(mu_);
  deletedAccounts_.erase(ns);
  newNamespaces_.erase(ns);
  withoutReference_.erase(ns);
}

void NamespaceNotes::NoteDeletedAccount(const k8s::ServiceAccount& sa) {
  sync::MutexLock l(mu_);
  // One account per namespace: a later deletion replaces an earlier one still waiting.
  deletedAccounts_[sa.metadata.namespace_] = sa;
}

std::optional<k8s::ServiceAccount> NamespaceNotes::DeletedAccountFor(const std::string& ns,
                                                                     const std::string& currentUID) const {
  sync::MutexLock l(mu_);
  auto it = deletedAccounts_.find(ns);
  // The account it was deleted as is not its own successor.
  if (it == deletedAccounts_.end() || it->second.metadata.uid == currentUID) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is released.
  return it->second;
}

bool NamespaceNotes::DeletedAccountWaits(const std::string& ns, const std::string& currentUID) const {
  sync::MutexLock l(mu_);
  auto it = deletedAccounts_.find(ns);
  // Same test as DeletedAccountFor, without copying the account; the two must agree.
  return it != deletedAccounts_.end() && it->second.metadata.uid != currentUID;
}

void NamespaceNotes::WrittenBack(const std::string& ns, const std::string& deletedUID) {
  sync::MutexLock l(mu_);
  // A later deletion noted meanwhile still waits.
  auto it = deletedAccounts_.find(ns);
  if (it != deletedAccounts_.end() && it->second.metadata.uid == deletedUID) deletedAccounts_.erase(it);
}

void NamespaceNotes::NoteNew(const std::string& ns) {
  sync::MutexLock l(mu_);
  // try_emplace leaves an existing entry alone, so noting a namespace twice does not reset its
  // flag and repeat the record.
  newNamespaces_.try_emplace(ns, false);
}

bool NamespaceNotes::IsNew(const std::string& ns) const {
  sync::MutexLock l(mu_);
  return newNamespaces_.count(ns) > 0;
}

bool NamespaceNotes::TakeNewRecord(const std::string& ns) {
  sync::MutexLock l(mu_);
  auto it = newNamespaces_.find(ns);
  // A namespace not noted as new answers true on every call, as nothing is stored for it.
  if (it == newNamespaces_.end()) return true;
  const bool first = !it->second;
  it->second = true;
  return first;
}

void NamespaceNotes::Provisioned(const std::string& ns) {
  sync::MutexLock l(mu_);
  newNamespaces_.erase(ns);
}

void NamespaceNotes::NoteAccount(const std::string& ns, const std::string& name, bool withoutReference) {
  sync::MutexLock l(mu_);
  if (withoutReference) {
    withoutReference_[ns].insert(name);
  } else if (auto it = withoutReference_.find(ns); it != withoutReference_.end()) {
    it->second.erase(name);
    // Empty sets are dropped, so the map holds only namespaces with an account still lacking the
    // reference.
    if (it->second.empty()) withoutReference_.erase(it);
  }
}

size_t NamespaceNotes::AccountsWithout(const std::string& ns) const {
  sync::MutexLock l(mu_);
  auto it = withoutReference_.find(ns);
  return it == withoutReference_.end() ? 0 : it->second.size();
}

}  // namespace qv::watcher
