/*
 * Implements the timed wait twice: a general one built on WithTimeout, which a clock can inherit,
 * and the system clock's own, which hands the wait straight to the context without making a child.
 */
#include "pkg/clock/clock.h"

namespace qv::clock {

bool Clock::Sleep(const ctx::Context& c, std::chrono::nanoseconds d) const {
  auto [timer, cancel] = WithTimeout(c, d);
  timer.Wait();
  cancel();
  // The timer has ended either way, so the caller's context is asked: true means it ended, false
  // that the time ran out.
  return c.Done();
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  std::pair<ctx::Context, ctx::CancelFunc> WithTimeout(const ctx::Context& parent,
                                                       std::chrono::nanoseconds d) const override {
    return ctx::Context::WithTimeout(parent, std::chrono::duration_cast<ctx::Duration>(d));
  }
  bool Sleep(const ctx::Context& c, std::chrono::nanoseconds d) const override {
    return c.WaitFor(std::chrono::duration_cast<ctx::Duration>(d));
  }
};

}  // namespace

const std::shared_ptr<Clock>& Real() {
  static const std::shared_ptr<Clock> real = std::make_shared<SystemClock>();
  return real;
}

}  // namespace qv::clock
