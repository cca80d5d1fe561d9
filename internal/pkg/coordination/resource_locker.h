// The coordination state the replicas share, as its users see it: a lock shared by all replicas
// (ReplicaLock) and the keys beside it, the flag and the version records (KeyRecords).
// ResourceLocker is both; the integration operations and the secrets watcher each hold one, and
// a user that needs one side only takes that side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace qv::coordination {

// The flag key: while it exists the integration exists and the leader's watcher runs.
inline constexpr const char* SecretsWatcherEnabledKey = "secrets-watcher-enabled";

// "resource lock version not found"
const errors::Error& ErrResourceLockVersionNotFound();
// "distributed mutex may have been lost": the holder's session was closed, or its lease may run out
// before the next write is answered. The holder writes nothing more.
const errors::Error& ErrMutexHoldLost();

// Takes one change of a watched key: true for a put, false for a deletion. Returning false ends
// the watch.
using KeyChangeHandler = std::function<bool(bool exists)>;

// Every request of both sides is bounded by `c` (its cancellation and deadline) and by the request
// timeout, whichever ends first.

// The lock shared by all replicas: a process-local lock, then a distributed one.
class ReplicaLock {
 public:
  virtual ~ReplicaLock() = default;

  // Takes the process-local lock (first come, first served), then the distributed one, both
  // within `c`: its cancellation and deadline bound the whole wait, and once the deadline has
  // passed no etcd lock is sought. Not recursive.
  virtual errors::Error LockDistributedMutex(const ctx::Context& c) = 0;
  // Only by the thread that holds the lock: releases the distributed lock, then the local one
  // (the local one also when the release request fails).
  virtual errors::Error UnlockDistributedMutex(const ctx::Context& c) = 0;
  // Only by the holder, before each write: ErrMutexHoldLost() (wrapped) once the session behind
  // the lock was closed or its lease may run out before a write and one etcd request could be
  // answered. Costs no request, so it takes no context.
  virtual errors::Error CheckHold() = 0;
  // Only by the holder, before it unlocks: keeps the hold for `wait` (or until the session's close)
  // because `write` ("METHOD path") got no answer and may still land. A close meanwhile names it.
  virtual void Settle(const std::string& write, std::chrono::milliseconds wait) = 0;
  // At a stop: waits within `c` for the current holder (its writes in flight and a settle), then
  // revokes the session, so that no key of this replica stays behind. Every later lock fails.
  virtual errors::Error CloseSession(const ctx::Context& c) = 0;
};

// The flag key and the version records. Writes made by the holder of the lock are fenced: they
// land only while its mutex key is still the one it locked with, else ErrMutexHoldLost() and
// nothing is written.
class KeyRecords {
 public:
  virtual ~KeyRecords() = default;

  // Writes `key` with an empty value (again, if it exists).
  virtual errors::Error CreateKey(const ctx::Context& c, const std::string& key) = 0;
  // Deletes `key`; a missing key is no error.
  virtual errors::Error DeleteKey(const ctx::Context& c, const std::string& key) = 0;
  // The recorded version for `id`; ErrResourceLockVersionNotFound() itself when none exists.
  // The daemon writes records but no longer reads them (replicas of earlier versions do, during a
  // rolling upgrade); kept as part of the operations every replica version shares.
  virtual errors::Result<std::string> GetResourceVersion(const ctx::Context& c, const std::string& id) = 0;

  // The existence of a key and the etcd revision the answer was read at (0: unknown).
  struct KeyExistence {
    bool exists = false;
    int64_t revision = 0;
  };
  // Whether `key` exists, with the etcd revision of the read, so that a watch can start right
  // after it.
  virtual errors::Result<KeyExistence> IsKeyExists(const ctx::Context& c, const std::string& key) = 0;

  // Records `version` under `id` (an object's UID), with no lease.
  virtual errors::Error SetResourceVersion(const ctx::Context& c, const std::string& id,
                                           const std::string& version) = 0;

  // Calls `onChange` on this thread with true for each put of `key` after `afterRevision` (0: from
  // now on) and false for each deletion, in order, so that no change between an existence check
  // and the watch goes unseen; `onChange` returning false ends the watch. Returns why the watch
  // ended (no error when `c` ended or `onChange` ended it), so that the caller can tell a failure
  // from a stop.
  virtual errors::Error WatchKeyExists(const ctx::Context& c, const std::string& key, int64_t afterRevision,
                                       const KeyChangeHandler& onChange) = 0;
};

// The one type the service assembly builds and hands out.
class ResourceLocker : public ReplicaLock, public KeyRecords {};

}  // namespace qv::coordination
