// The one way to hold the distributed mutex for a scope: released on every way out, after the
// scope's returned error is formed and its last record written.
#pragma once

#include <chrono>

#include "internal/pkg/coordination/resource_locker.h"
#include "pkg/log/log.h"

namespace qv::coordination {

class MutexScope {
 public:
  // Waits for the lock within `c`, or within `budget` when `c` has no deadline; err() tells why it
  // could not be had, and the holder must then write nothing.
  static MutexScope Wait(ResourceLocker& store, const ctx::Context& c, std::chrono::milliseconds budget,
                         log::Logger log);
  ~MutexScope();
  bool held() const { return held_; }
  const errors::Error& err() const { return err_; }
  MutexScope(const MutexScope&) = delete;
  MutexScope& operator=(const MutexScope&) = delete;

 private:
  MutexScope(ResourceLocker& store, log::Logger log, errors::Error err)
      : store_(store), log_(std::move(log)), held_(!err), err_(std::move(err)) {}
  ResourceLocker& store_;
  const log::Logger log_;
  const bool held_;
  errors::Error err_;
};

}  // namespace qv::coordination
