// The wanted state of one namespace: what the watcher writes, judged from what it sees of the
// namespace (from the informer caches to decide whether to act at all, from consistent reads
// under the mutex to act).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::watcher {

struct Observed {
  bool active = true;             // the namespace exists and is not terminating
  bool inScope = true;            // the scope takes the namespace in: otherwise it is left as it is
  bool isDefaultNamespace = false;
  std::optional<std::string> source;  // the "default" copy's data digest; absent: no such copy
  std::optional<std::string> copy;    // this namespace's copy's data digest; absent: no copy
  // Whether the `default` account lists the secret; absent: no account, or not in the account scope.
  std::optional<bool> reference;
  // Other accounts in the account scope that do not list the secret.
  size_t accountsWithout = 0;
  // A deleted `default` account of this namespace waits for the account that exists now.
  bool deletedAccountWaits = false;
};

enum class Repair {
  kCreateCopy,        // from the "default" copy's data
  kUpdateCopyData,    // to the "default" copy's data; labels, annotations and type stay
  kAppendReference,   // to the `default` account
  kWriteBackAccount,  // the deleted account's pull secrets, labels and annotations, and the reference
  kAppendReferences,  // to the other accounts in scope that lack it
};

// The repairs that bring the namespace to its wanted state, in order; none: nothing wanting.
std::vector<Repair> Wanted(const Observed& o);
// In scope and at its wanted state: the copy at the source's data and every account in scope with
// the reference (false while the source is missing: nothing can be at it).
bool Provisioned(const Observed& o);

}  // namespace qv::watcher
