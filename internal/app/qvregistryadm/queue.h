// Small hand-off primitives of the run loop: a one-slot queue that never blocks its producers, a
// waiter that lets one thread wait for whichever of several queues fills first, and an event.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/sync/mutex.h"

namespace qv::qvregistryadm {

// Wakes a thread that waits for any of the queues it is attached to.
class Waiter {
 public:
  uint64_t Epoch() const {
    sync::MutexLock l(mu_);
    return epoch_;
  }
  void Notify() {
    {
      sync::MutexLock l(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }
  // Returns once Notify was called after Epoch() returned `seen`.
  void WaitPast(uint64_t seen) {
    sync::MutexLock l(mu_);
    l.Wait(cv_, [&]() QV_REQUIRES(mu_) { return epoch_ != seen; });
  }

 private:
  mutable sync::Mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ QV_GUARDED_BY(mu_) = 0;
};

// Room for exactly one value. A value offered while the slot is full is dropped; producers never
// block, so one that reports after the consumer has stopped reading does no harm.
template <class T>
class OneSlotQueue {
 public:
  // False (and `v` dropped) when the slot is already taken.
  bool TryPut(T v) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      sync::MutexLock l(mu_);
      if (slot_) return false;
      slot_ = std::move(v);
      waiters = waiters_;
    }
    cv_.notify_all();
    for (auto& w : waiters) w->Notify();
    return true;
  }
  std::optional<T> TryTake() {
    sync::MutexLock l(mu_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  // Waits up to `d` for a value.
  std::optional<T> TakeFor(std::chrono::nanoseconds d) {
    sync::MutexLock l(mu_);
    l.WaitFor(cv_, d, [&]() QV_REQUIRES(mu_) { return slot_.has_value(); });
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  void Attach(std::shared_ptr<Waiter> w) {
    sync::MutexLock l(mu_);
    waiters_.push_back(std::move(w));
  }
  void Detach(const std::shared_ptr<Waiter>& w) {
    sync::MutexLock l(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  sync::Mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_ QV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Waiter>> waiters_ QV_GUARDED_BY(mu_);
};

// A one-shot notification.
class Event {
 public:
  void Set() {
    {
      sync::MutexLock l(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // True when set within `d`.
  bool WaitFor(std::chrono::nanoseconds d) {
    sync::MutexLock l(mu_);
    return l.WaitFor(cv_, d, [&]() QV_REQUIRES(mu_) { return set_; });
  }

 private:
  sync::Mutex mu_;
  std::condition_variable cv_;
  bool set_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace qv::qvregistryadm
