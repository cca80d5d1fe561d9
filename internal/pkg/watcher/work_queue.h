// The watcher's work queue: namespace names waiting to be brought to their wanted state.
//
// A name waits at most once. A name handed out and added again meanwhile comes back once it is
// done. Take hands out the names ready now, at most a batch, and never waits for more once one is
// ready. A failure of the name's own (an API error) sends it back after a back-off of its own,
// capped; a new Add makes it ready at once. A failure of the whole hold (the lock could not be
// had) puts the batch back in front and holds the whole queue for one back-off.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/backoff/backoff.h"
#include "pkg/clock/clock.h"
#include "pkg/sync/mutex.h"

namespace qv::watcher {

class WorkQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t maxBatch = 32;
    // A name's own back-off: doubles from initial up to max (the resync period).
    std::chrono::milliseconds nameRetryInitial{500};
    std::chrono::milliseconds nameRetryMax{30000};
    // The whole queue's back-off after a lock failure.
    std::chrono::milliseconds holdInitial{500};
    std::chrono::milliseconds holdMax{5000};
    // Empty: the system's.
    std::shared_ptr<clock::Clock> clock;
  };

  explicit WorkQueue(Options opts);

  void Add(const std::string& name);
  // The names ready now, at most a batch; empty when none is ready or the queue is held.
  std::vector<std::string> TakeReady();
  // As TakeReady, but waits until some name is ready; empty once ShutDown was called.
  std::vector<std::string> Take();
  // The name was handled (or dropped): its back-off is forgotten.
  void Done(const std::string& name);
  // The name failed on its own: it is ready again after its back-off.
  void Retry(const std::string& name);
  // The hold failed: `names` (handed out by the last Take) wait in front again, and nothing is
  // handed out until the queue's back-off has passed.
  void HoldAll(const std::vector<std::string>& names);
  // A hold succeeded: the queue's back-off starts over.
  void ResetHold();
  // Wakes Take for good.
  void ShutDown();

  // Names waiting, ready or backing off (not those handed out).
  size_t Len() const;
  // Names waiting or handed out and not yet done.
  size_t Pending() const;

 private:
  backoff::Step& nameStep(const std::string& name) QV_REQUIRES(mu_);
  void promoteDue(Clock::time_point now) QV_REQUIRES(mu_);
  std::vector<std::string> takeLocked(Clock::time_point now) QV_REQUIRES(mu_);

  const Options opts_;
  const std::shared_ptr<clock::Clock> clock_;
  backoff::Backoff hold_;
  mutable sync::Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> ready_ QV_GUARDED_BY(mu_);
  std::set<std::string> queued_ QV_GUARDED_BY(mu_);      // in ready_ or in delayed_
  std::map<std::string, Clock::time_point> delayed_ QV_GUARDED_BY(mu_);
  std::set<std::string> processing_ QV_GUARDED_BY(mu_);
  std::set<std::string> dirty_ QV_GUARDED_BY(mu_);       // added while processing
  std::map<std::string, backoff::Step> steps_ QV_GUARDED_BY(mu_);  // names that failed since done
  Clock::time_point heldUntil_ QV_GUARDED_BY(mu_){};
  bool shutDown_ QV_GUARDED_BY(mu_) = false;
  std::mt19937_64 rng_ QV_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace qv::watcher
