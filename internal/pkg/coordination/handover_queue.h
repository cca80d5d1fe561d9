// An unbuffered hand-over channel: Send() returns only once a receiver has taken the value.
// Close() ends it for both sides. Senders and receivers give up when their context ends, so a
// sender whose receiver went away is never stuck for ever.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>

#include "pkg/context/context.h"
#include "pkg/sync/mutex.h"

namespace qv::coordination {

template <class T>
class HandoverQueue {
 public:
  HandoverQueue() : s_(std::make_shared<State>()) {}

  // True once a receiver took `v`; false when the queue was closed or `c` ended first (the
  // value is then withdrawn).
  bool Send(const ctx::Context& c, T v) {
    auto wake = wakeOnCancel(c);
    sync::MutexLock l(s_->mu);
    if (!wait(l, c, [&]() QV_REQUIRES(s_->mu) { return !s_->slot || s_->closed; }) || s_->closed) return false;
    s_->slot = std::move(v);
    const uint64_t mine = ++s_->put;
    s_->cv.notify_all();
    wait(l, c, [&]() QV_REQUIRES(s_->mu) { return s_->taken >= mine || s_->closed; });
    if (s_->taken >= mine) return true;
    if (s_->slot && s_->put == mine) s_->slot.reset();
    s_->cv.notify_all();
    return false;
  }

  // The next value; nullopt once the queue is closed (and no value is waiting) or `c` ended.
  std::optional<T> Recv(const ctx::Context& c = ctx::Context::Background()) {
    auto wake = wakeOnCancel(c);
    sync::MutexLock l(s_->mu);
    wait(l, c, [&]() QV_REQUIRES(s_->mu) { return s_->slot.has_value() || s_->closed; });
    if (!s_->slot) return std::nullopt;
    std::optional<T> v = std::move(s_->slot);
    s_->slot.reset();
    s_->taken = s_->put;
    s_->cv.notify_all();
    return v;
  }

  void Close() {
    sync::MutexLock l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  bool Closed() const {
    sync::MutexLock l(s_->mu);
    return s_->closed;
  }

 private:
  struct State {
    mutable sync::Mutex mu;
    std::condition_variable cv;
    std::optional<T> slot QV_GUARDED_BY(mu);
    uint64_t put QV_GUARDED_BY(mu) = 0;
    uint64_t taken QV_GUARDED_BY(mu) = 0;
    bool closed QV_GUARDED_BY(mu) = false;
  };

  // Cancellation is pushed by the context; the callback may outlive this call, so it holds the
  // state, not the queue.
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

}  // namespace qv::coordination
