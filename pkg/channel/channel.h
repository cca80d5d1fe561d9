// The one queue between the daemon's threads: a channel of fixed capacity.
//
// Capacity 0 is a hand-over: Send returns only once a receiver has taken the value (the flag-key
// notifier waits so for the watch loop). Capacity n > 0 buffers up to n values; TrySend never
// blocks and drops the value when the buffer is full (signals and start-up errors reach the run
// loop so, and a producer that reports after the loop stopped reading does no harm).
//
// Senders and receivers give up when their context ends, so a sender whose receiver went away is
// never stuck for ever. Close() ends the channel for both sides; values already buffered can still
// be received. A thread that waits for whichever of several channels fills first attaches one
// Waiter to each of them.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/sync/mutex.h"

namespace qv::channel {

// Wakes a thread that waits for any of the channels it is attached to.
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

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Capacity 0: true once a receiver took `v`. Otherwise: true once `v` is buffered. False when
  // the channel is closed or `c` ended first; the value is then withdrawn.
  bool Send(const ctx::Context& c, T v) {
    auto wake = wakeOnCancel(c);
    sync::MutexLock l(s_->mu);
    if (!wait(l, c, [&]() QV_REQUIRES(s_->mu) { return s_->room() || s_->closed; }) || s_->closed) return false;
    const uint64_t mine = push(std::move(v));
    if (s_->capacity > 0) return true;
    wait(l, c, [&]() QV_REQUIRES(s_->mu) { return s_->taken >= mine || s_->closed; });
    if (s_->taken >= mine) return true;
    // Not taken: withdraw it (it is the last value in, since a hand-over holds one at a time).
    if (!s_->buffer.empty() && s_->put == mine) {
      s_->buffer.pop_back();
      --s_->put;
    }
    s_->cv.notify_all();
    return false;
  }

  // Buffered channels only: false (and `v` dropped) when the buffer is full or the channel closed.
  bool TrySend(T v) {
    assert(s_->capacity > 0);
    sync::MutexLock l(s_->mu);
    if (s_->closed || !s_->room()) return false;
    push(std::move(v));
    return true;
  }

  // The next value; nullopt once the channel is closed and empty, or when `c` ended.
  std::optional<T> Recv(const ctx::Context& c = ctx::Context::Background()) {
    auto wake = wakeOnCancel(c);
    sync::MutexLock l(s_->mu);
    wait(l, c, [&]() QV_REQUIRES(s_->mu) { return !s_->buffer.empty() || s_->closed; });
    return pop();
  }

  // The next value if one is there, without waiting.
  std::optional<T> TryRecv() {
    sync::MutexLock l(s_->mu);
    return pop();
  }

  // Waits up to `d` for a value.
  std::optional<T> RecvFor(std::chrono::nanoseconds d) {
    return Recv(ctx::Context::WithTimeout(ctx::Context::Background(),
                                          std::chrono::duration_cast<ctx::Duration>(d))
                    .first);
  }

  void Close() {
    sync::MutexLock l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    for (auto& w : s_->waiters) w->Notify();
  }

  bool Closed() const {
    sync::MutexLock l(s_->mu);
    return s_->closed;
  }

  void Attach(std::shared_ptr<Waiter> w) {
    sync::MutexLock l(s_->mu);
    s_->waiters.push_back(std::move(w));
  }
  void Detach(const std::shared_ptr<Waiter>& w) {
    sync::MutexLock l(s_->mu);
    s_->waiters.erase(std::remove(s_->waiters.begin(), s_->waiters.end(), w), s_->waiters.end());
  }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    // A hand-over holds one value at a time, until it is taken.
    bool room() const QV_REQUIRES(mu) { return buffer.size() < std::max<size_t>(capacity, 1); }

    const size_t capacity;
    mutable sync::Mutex mu;
    std::condition_variable cv;
    std::deque<T> buffer QV_GUARDED_BY(mu);
    uint64_t put QV_GUARDED_BY(mu) = 0;    // values pushed
    uint64_t taken QV_GUARDED_BY(mu) = 0;  // values received
    bool closed QV_GUARDED_BY(mu) = false;
    std::vector<std::shared_ptr<Waiter>> waiters QV_GUARDED_BY(mu);
  };

  // Waiters are notified under the channel's lock: theirs is a leaf, never held while a channel's
  // lock is taken.
  uint64_t push(T v) QV_REQUIRES(s_->mu) {
    s_->buffer.push_back(std::move(v));
    s_->cv.notify_all();
    for (auto& w : s_->waiters) w->Notify();
    return ++s_->put;
  }

  std::optional<T> pop() QV_REQUIRES(s_->mu) {
    if (s_->buffer.empty()) return std::nullopt;
    std::optional<T> v = std::move(s_->buffer.front());
    s_->buffer.pop_front();
    ++s_->taken;
    s_->cv.notify_all();
    return v;
  }

  // Cancellation is pushed by the context; the callback may outlive this call, so it holds the
  // state, not the channel.
  ctx::Context::Registration wakeOnCancel(const ctx::Context& c) {
    return c.OnCancel([s = s_] {
      sync::MutexLock l(s->mu);
      s->cv.notify_all();
    });
  }

  // Waits for `pred` or the end of `c`; returns pred().
  template <class Pred>
  bool wait(sync::MutexLock& l, const ctx::Context& c, Pred pred) QV_REQUIRES(s_->mu) {
    auto stop = [&]() QV_REQUIRES(s_->mu) { return pred() || c.Cancelled(); };
    if (auto d = c.Deadline()) {
      l.WaitUntil(s_->cv, *d, stop);
    } else {
      l.Wait(s_->cv, stop);
    }
    return pred();
  }

  std::shared_ptr<State> s_;
};

}  // namespace qv::channel
