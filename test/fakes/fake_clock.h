// A clock that moves only when the test says so. Timed waits on it (WithTimeout, Sleep) end when
// Advance passes their end, or when their parent context ends; Waiting() counts the waits in
// progress, so a test can wait for the event "the loop is now in its back-off" and then move
// time, instead of sleeping through the back-off.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/clock/clock.h"

namespace qv::testfakes {

class FakeClock : public clock::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() const override {
    std::lock_guard<std::mutex> l(mu_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
  }
  std::pair<ctx::Context, ctx::CancelFunc> WithTimeout(const ctx::Context& parent,
                                                       std::chrono::nanoseconds d) const override {
    auto [c, cancel] = ctx::Context::WithCancel(parent);
    if (d <= std::chrono::nanoseconds::zero()) {
      cancel();
      return {c, cancel};
    }
    std::lock_guard<std::mutex> l(mu_);
    timers_.push_back({now_ + d, c, cancel});
    return {c, cancel};
  }

  // Moves time on and ends every wait that is due.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<ctx::CancelFunc> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      std::vector<Timer> left;
      for (auto& t : timers_) {
        if (t.at <= now_) {
          due.push_back(t.cancel);
        } else if (!t.c.Done()) {
          left.push_back(t);
        }
      }
      timers_ = std::move(left);
    }
    for (auto& cancel : due) cancel();
  }

  // Timed waits that have not ended yet.
  size_t Waiting() const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& t : timers_) n += t.c.Done() ? 0 : 1;
    return n;
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    ctx::Context c;
    ctx::CancelFunc cancel;
  };
  mutable std::mutex mu_;
  const std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  const std::chrono::system_clock::time_point wallStart_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point now_ = start_;  // guarded by mu_
  mutable std::vector<Timer> timers_;                  // guarded by mu_
};

}  // namespace qv::testfakes
