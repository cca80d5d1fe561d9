// The one way to hold the distributed mutex for a scope and to write the cluster under it. The
// hold outlasts every write sent under it: a write on its way is waited for within its own time
// limit, and one whose answer never came keeps the hold for the settle time, since the API server
// may still apply it. Released on every way out, after the scope's returned error is formed and
// its last record written.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/pkg/coordination/resource_locker.h"
#include "pkg/log/log.h"

namespace qv::coordination {

struct WriteLimits {
  // kubernetes.write_timeout: one cluster write's own time limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // kubernetes.write_settle_time: how long a write without an answer keeps the hold.
  std::chrono::milliseconds settle{std::chrono::seconds(60)};
};

class MutexScope {
 public:
  // Waits for the lock within `c`, or within `budget` when `c` has no deadline; err() tells why it
  // could not be had, and the holder must then write nothing.
  static MutexScope Wait(ReplicaLock& resourceLocker, const ctx::Context& c, std::chrono::milliseconds budget,
                         log::Logger log, WriteLimits limits = {});
  ~MutexScope();
  bool held() const { return held_; }
  const errors::Error& err() const { return err_; }
  MutexScope(const MutexScope&) = delete;
  MutexScope& operator=(const MutexScope&) = delete;

  // Sends one cluster write: `send` gets the context to send it on. Nothing is sent once `c` has
  // ended (its error is returned) or the hold may be lost (ErrMutexHoldLost(), wrapped). What is
  // sent runs on the write's own time limit, not on `c`: a caller that gives up does not abandon a
  // request already on its way. `method` and `path` name the write in the settle's Warn.
  template <class Send>
  auto Write(const ctx::Context& c, const char* method, const std::string& path, Send&& send)
      -> std::invoke_result_t<Send, const ctx::Context&> {
    if (auto err = c.Err()) return err;
    if (auto err = resourceLocker_.CheckHold()) return err;
    auto [limited, release] = ctx::Context::WithTimeout(ctx::Context::Background(), limits_.timeout);
    auto result = send(limited);
    settleIfUnanswered(errorOf(result), limited, method, path);
    release();
    return result;
  }

 private:
  MutexScope(ReplicaLock& resourceLocker, log::Logger log, WriteLimits limits, errors::Error err)
      : resourceLocker_(resourceLocker), log_(std::move(log)), limits_(limits), held_(!err), err_(std::move(err)) {}
  static const errors::Error& errorOf(const errors::Error& e) { return e; }
  template <class T>
  static const errors::Error& errorOf(const errors::Result<T>& r) {
    return r.error();
  }
  // A write that ended without an answer (its time limit, a broken connection) may still land.
  void settleIfUnanswered(const errors::Error& err, const ctx::Context& limited, const char* method,
                          const std::string& path);

  ReplicaLock& resourceLocker_;
  const log::Logger log_;
  const WriteLimits limits_;
  const bool held_;
  errors::Error err_;
  // The latest write without an answer ("METHOD path"); empty: none.
  std::string unsettled_;
};

}  // namespace qv::coordination
