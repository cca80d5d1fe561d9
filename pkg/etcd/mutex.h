// A distributed mutex on etcd, ordered by create revision, that excludes and is excluded by
// every other client using the same layout (etcdctl lock among them):
//
//   key of a holder or waiter: <prefix>/<lease ID in lower-case hex>, empty value, on the lease
//   holder: the key under <prefix>/ with the lowest create revision
//
// Every user of one session shares one key, so a Mutex tells processes apart, not threads: the
// caller must let only one thread at a time hold or seek it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/etcd/session.h"

namespace qv::etcd {

// "mutex: session is expired"
const errors::Error& ErrSessionExpired();

class Mutex {
 public:
  // Keys live under `prefix` + "/".
  Mutex(std::shared_ptr<Session> session, const std::string& prefix);

  // Takes the lock, waiting for every earlier key to go. On failure (the context ran out, the
  // connection failed) the own key is removed again. A lease that ran out while waiting gives
  // ErrSessionExpired().
  errors::Error Lock(const ctx::Context& c);
  // Deletes the own key.
  errors::Error Unlock(const ctx::Context& c);

  const std::string& Key() const { return key_; }
  // The own key's create revision after a successful Lock.
  int64_t Revision() const { return rev_.load(); }
  // A transaction condition that holds only while this mutex still owns its key as locked: a write
  // guarded by it lands only under the hold it was sent under.
  Compare IsOwner() const { return Compare::CreateRevision(key_, Compare::Result::kEqual, rev_.load()); }

 private:
  errors::Error waitDeletes(const ctx::Context& c, int64_t maxCreateRev);
  errors::Error waitDelete(const ctx::Context& c, const std::string& key, int64_t rev);
  void removeOwnKey();

  std::shared_ptr<Session> session_;
  std::string pfx_;  // with the trailing "/"
  std::string key_;
  std::atomic<int64_t> rev_{-1};
};

}  // namespace qv::etcd
