// A jittered exponential back-off for retry loops: each wait doubles up to a bound, and each is
// drawn at random between half and all of the current step, so that processes that failed
// together do not retry together.
//
// Thread safety: Backoff's Next() and Reset() may be called from any thread; they take a lock of
// their own. A Step has no lock: its owner guards it (and the rng it draws from).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include "pkg/sync/mutex.h"

namespace qv::backoff {

using Duration = std::chrono::milliseconds;

// The sequence itself, for owners that already hold a lock of their own (one per queued name,
// say) and would only pay for a second one.
class Step {
 public:
  // An initial step beyond the bound starts at the bound.
  Step(Duration initial, Duration max) : initial_(std::min(initial, max)), max_(max), step_(initial_) {}

  // A wait drawn between half and all of the current step; the step then doubles, up to the bound.
  Duration Next(std::mt19937_64& rng);
  // Moves on a step without waiting (a failure that is retried at once still counts).
  void Advance() { step_ = std::min(max_, step_ * 2); }
  // Starts over at the initial step.
  void Reset() { step_ = initial_; }

 private:
  Duration initial_;
  Duration max_;
  Duration step_;
};

class Backoff {
 public:
  Backoff(Duration initial, Duration max);

  // The next wait; the one after it is twice as long, up to the bound.
  Duration Next();

  // Starts over at the initial step (after a success).
  void Reset();

 private:
  sync::Mutex mu_;
  Step step_ QV_GUARDED_BY(mu_);
  std::mt19937_64 rng_ QV_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace qv::backoff
