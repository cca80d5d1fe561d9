#include "pkg/backoff/backoff.h"

namespace qv::backoff {

duration Step::Next(std::mt19937_64& rng) {
  const auto step = step_;
  Advance();
  std::uniform_int_distribution<int64_t> pick(step.count() / 2, step.count());
  return duration(pick(rng));
}

Backoff::Backoff(duration initial, duration max) : step_(initial, max) {}

Backoff::duration Backoff::Next() {
  sync::MutexLock l(mu_);
  return step_.Next(rng_);
}

void Backoff::Reset() {
  sync::MutexLock l(mu_);
  step_.Reset();
}

}  // namespace qv::backoff
