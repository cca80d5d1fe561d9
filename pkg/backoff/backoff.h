// A jittered exponential back-off for retry loops: each wait doubles up to a bound, and each is
// drawn at random between half and all of the current step, so that processes that failed
// together do not retry together.
//
// Thread safety: Next() and Reset() may be called from any thread; they take a lock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "pkg/sync/mutex.h"

namespace qv::backoff {

class Backoff {
 public:
  using duration = std::chrono::milliseconds;

  Backoff(duration initial, duration max);

  // The next wait; the one after it is twice as long, up to the bound.
  duration Next();

  // Starts over at the initial step (after a success).
  void Reset();

 private:
  const duration initial_;
  const duration max_;
  sync::Mutex mu_;
  duration step_ QV_GUARDED_BY(mu_);
  std::mt19937_64 rng_ QV_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace qv::backoff
