// Time and timed waits, behind one interface: the watcher, the coordination store and the Lease
// election take a Clock from their options, so that tests move time instead of sleeping in it.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "pkg/context/context.h"

namespace qv::clock {

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for waits and the durations the daemon measures.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Wall time, for what other processes read (a Lease's renew time).
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // A child of `parent` that also ends once `d` has passed on this clock.
  virtual std::pair<ctx::Context, ctx::CancelFunc> WithTimeout(const ctx::Context& parent,
                                                               std::chrono::nanoseconds d) const = 0;
  // Waits until `d` has passed on this clock or `c` is done; true when `c` is done.
  virtual bool Sleep(const ctx::Context& c, std::chrono::nanoseconds d) const;
};

// The system's clocks; one instance shared by the process.
const std::shared_ptr<Clock>& Real();

// `c` when set, else Real(): for options whose clock may be left empty.
inline std::shared_ptr<Clock> OrReal(std::shared_ptr<Clock> c) { return c ? std::move(c) : Real(); }

}  // namespace qv::clock
