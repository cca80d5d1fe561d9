// Cancellation and deadlines that travel from a gRPC call (or a stop signal) into every
// request it makes. A Context is a cheap shared handle. Children inherit their parent's
// cancellation and the earlier of the two deadlines.
//
// Cancellation is pushed: OnCancel callbacks run when the context (or an ancestor) is
// cancelled. Deadlines are pulled: Done()/Err() compare with the clock, Wait() wakes at the
// deadline, and transports hand Deadline() to their own timers. This keeps a deadline free of
// timer threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/errors/error.h"

namespace qv::ctx {

// Deadlines are points on the system's steady clock. A component whose waits its tests control
// takes a clock::Clock instead.
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// "context canceled" and "context deadline exceeded".
const errors::Error& ErrCanceled();
const errors::Error& ErrDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  Context() : Context(Background()) {}

  // True once cancelled or past the deadline.
  bool Done() const { return !Err().ok(); }
  // ErrCanceled, ErrDeadlineExceeded, or success while the context is live.
  errors::Error Err() const;
  bool Cancelled() const;  // cancelled explicitly (not by deadline)
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (nullopt: none). Never negative.
  std::optional<Duration> Remaining() const;

  // Blocks until Done() or `until`, whichever first. Returns true when the context is done.
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }
  void Wait() const;  // until Done()

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Deadlines do not trigger it. The returned handle unregisters on destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct State;
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
    void (*remove_)(const std::shared_ptr<void>&, uint64_t) = nullptr;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // A child of `parent` with the earlier of the two deadlines (nullopt: the parent's).
  static std::pair<Context, CancelFunc> Child(const Context& parent, std::optional<TimePoint> deadline);
  std::shared_ptr<State> s_;
};

}  // namespace qv::ctx
