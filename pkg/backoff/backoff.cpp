/*
 * Draws each wait from the step held before it grows; Backoff wraps this in its lock.
 */
#include "pkg/backoff/backoff.h"

namespace qv::backoff {

Duration Step::Next(std::mt19937_64& rng) {
  const auto step = step_;
  Advance();
  // Both ends are included and halving truncates: a 5 ms step gives 2 to 5.
  std::uniform_int_distribution<int64_t> pick(step.count() / 2, step.count());
  return Duration(pick(rng));
}

Backoff::Backoff(Duration initial, Duration max) : step_(initial, max) {}

Duration Backoff::Next() {
  sync::MutexLock l(mu_);
  return step_.Next(rng_);
}

void Backoff::Reset() {
  sync::MutexLock l(mu_);
  step_.Reset();
}

}  // namespace qv::backoff
