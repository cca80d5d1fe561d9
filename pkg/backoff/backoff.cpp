#include "pkg/backoff/backoff.h"

#include <algorithm>

namespace qv::backoff {

Backoff::Backoff(duration initial, duration max) : initial_(initial), max_(max), step_(initial) {}

Backoff::duration Backoff::Next() {
  sync::MutexLock l(mu_);
  const auto step = step_;
  step_ = std::min(max_, step_ * 2);
  std::uniform_int_distribution<int64_t> pick(step.count() / 2, step.count());
  return duration(pick(rng_));
}

void Backoff::Reset() {
  sync::MutexLock l(mu_);
  step_ = initial_;
}

}  // namespace qv::backoff
