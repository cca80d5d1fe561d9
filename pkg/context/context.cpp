/*
 * Carries cancellation down a tree of shared states. A child holds its parent strongly and
 * registers its own cancel function there, so cancelling a state marks it, wakes its waiters and
 * then runs the callbacks that cancel its children. Deadlines need no such push: a child takes the
 * earlier one at creation, and waits and queries compare it with the steady clock. The mutex
 * guards the flag and the callback list, while the deadline is fixed before the state is shared.
 */
#include "pkg/context/context.h"
#include "pkg/sync/mutex.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace qv::ctx {

const errors::Error& ErrCanceled() {
  static const errors::Error e = errors::New(errors::Code::kCanceled, "context canceled");
  return e;
}
const errors::Error& ErrDeadlineExceeded() {
  static const errors::Error e = errors::New(errors::Code::kDeadlineExceeded, "context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;  // effective: min(own, parent's)
  mutable sync::Mutex mu;
  std::condition_variable cv;
  bool cancelled QV_GUARDED_BY(mu) = false;
  uint64_t nextId QV_GUARDED_BY(mu) = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks QV_GUARDED_BY(mu);
  // Declared after parent and so destroyed before it, while the parent's state still exists to
  // remove the hook from.
  Registration parentReg;  // our hook in the parent; dropped with us

  void Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      sync::MutexLock l(mu);
      if (cancelled) return;
      cancelled = true;
      // Setting the flag and taking the list under one lock means a concurrent OnCancel either
      // lands in this list or sees the flag and runs its function itself. The functions run after
      // the lock is released, so they can call back into this context.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  // Finds nothing once Cancel has taken the list, so a callback may still run after its handle is
  // dropped.
  static void Remove(const std::shared_ptr<void>& p, uint64_t id) {
    auto* s = static_cast<State*>(p.get());
    sync::MutexLock l(s->mu);
    for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
      if (it->first == id) {
        s->callbacks.erase(it);
        return;
      }
    }
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::Child(const Context& parent, std::optional<TimePoint> deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  // With a parent ending in 30 ms and one hour asked for, the parent's deadline stays.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  // Weak: neither the parent's hook nor the caller's cancel keeps the child alive.
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel();
  };
  // If the parent is already cancelled, this runs cancel at once and the child is returned
  // cancelled.
  s->parentReg = parent.OnCancel(cancel);
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) { return Child(parent, std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  return Child(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

bool Context::Cancelled() const {
  sync::MutexLock l(s_->mu);
  return s_->cancelled;
}

errors::Error Context::Err() const {
  // Checked first, so a context both cancelled and past its deadline reads as cancelled.
  if (Cancelled()) return ErrCanceled();
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
  return {};
}

std::optional<TimePoint> Context::Deadline() const { return s_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - std::chrono::steady_clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::WaitUntil(TimePoint until) const {
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  sync::MutexLock l(s_->mu);
  l.WaitUntil(s_->cv, until, [&]() QV_REQUIRES(s_->mu) { return s_->cancelled; });
  // Done() takes this mutex again through Cancelled().
  l.Unlock();
  return Done();
}

void Context::Wait() const {
  sync::MutexLock l(s_->mu);
  if (s_->deadline) {
    l.WaitUntil(s_->cv, *s_->deadline, [&]() QV_REQUIRES(s_->mu) { return s_->cancelled; });
  } else {
    l.Wait(s_->cv, [&]() QV_REQUIRES(s_->mu) { return s_->cancelled; });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    sync::MutexLock l(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace_back(id, std::move(fn));
      reg.state_ = s_;
      reg.id_ = id;
      reg.remove_ = &State::Remove;
      return reg;
    }
  }
  // The function was not moved from on this path; it runs outside the lock and the returned handle
  // is empty.
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_), remove_(o.remove_) {
  o.remove_ = nullptr;
}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Drops the hook held so far, which would otherwise stay registered with no handle left to
    // remove it.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    remove_ = o.remove_;
    o.remove_ = nullptr;
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }
void Context::Registration::Reset() {
  if (remove_) {
    if (auto s = state_.lock()) remove_(s, id_);
  }
  remove_ = nullptr;
  state_.reset();
}

}  // namespace qv::ctx
