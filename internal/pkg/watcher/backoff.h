// A jittered exponential back-off for the watcher's retry loops: each wait doubles up to a bound,
// and each is drawn at random between half and all of the current step, so that replicas that
// failed together do not retry together.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "pkg/sync/mutex.h"

namespace qv::watcher {

class Backoff {
 public:
  using duration = std::chrono::milliseconds;

  Backoff(duration initial, duration max) : initial_(initial), max_(max), step_(initial) {}

  // The next wait; the one after it is twice as long, up to the bound.
  duration Next() {
    sync::MutexLock l(mu_);
    const auto step = step_;
    step_ = std::min(max_, step_ * 2);
    std::uniform_int_distribution<int64_t> pick(step.count() / 2, step.count());
    return duration(pick(rng_));
  }

  void Reset() {
    sync::MutexLock l(mu_);
    step_ = initial_;
  }

 private:
  const duration initial_;
  const duration max_;
  sync::Mutex mu_;
  duration step_ QV_GUARDED_BY(mu_);
  std::mt19937_64 rng_ QV_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace qv::watcher
