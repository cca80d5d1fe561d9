// A jittered exponential back-off for the watcher's retry loops: each wait doubles up to a bound,
// and each is drawn at random between half and all of the current step, so that replicas that
// failed together do not retry together.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

namespace qv::watcher {

class Backoff {
 public:
  using duration = std::chrono::milliseconds;

  Backoff(duration initial, duration max) : initial_(initial), max_(max), step_(initial) {}

  // The next wait; the one after it is twice as long, up to the bound.
  duration Next() {
    std::lock_guard<std::mutex> l(mu_);
    const auto step = step_;
    step_ = std::min(max_, step_ * 2);
    std::uniform_int_distribution<int64_t> pick(step.count() / 2, step.count());
    return duration(pick(rng_));
  }

  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    step_ = initial_;
  }

 private:
  const duration initial_;
  const duration max_;
  std::mutex mu_;
  duration step_;  // guarded by mu_
  std::mt19937_64 rng_{std::random_device{}()};  // guarded by mu_
};

}  // namespace qv::watcher
