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
  bool isDefaultNamespace = false;
  std::optional<std::string> source;  // the "default" copy's data digest; absent: no such copy
  std::optional<std::string> copy;    // this namespace's copy's data digest; absent: no copy
  std::optional<bool> reference;      // whether the `default` account lists the secret; absent: no account
  // A deleted `default` account of this namespace waits for the account that exists now.
  bool deletedAccountWaits = false;
};

enum class Repair {
  kCreateCopy,        // from the "default" copy's data
  kUpdateCopyData,    // to the "default" copy's data; labels, annotations and type stay
  kAppendReference,   // to the `default` account
  kWriteBackAccount,  // the deleted account's pull secrets, labels and annotations, and the reference
};

// The repairs that bring the namespace to its wanted state, in order; none: nothing wanting.
std::vector<Repair> Wanted(const Observed& o);

}  // namespace qv::watcher
