#include "internal/pkg/watcher/work_queue.h"

#include <algorithm>
#include <tuple>

namespace qv::watcher {

WorkQueue::WorkQueue(Options opts)
    : opts_(std::move(opts)), clock_(clock::OrReal(opts_.clock)), hold_(opts_.waits.holdInitial, opts_.waits.holdMax) {}

void WorkQueue::Add(const std::string& name, Reasons why) {
  sync::MutexLock l(mu_);
  if (shutDown_) return;
  why_[name] |= why;
  if (processing_.count(name)) {
    dirty_.insert(name);
    return;
  }
  if (auto it = delayed_.find(name); it != delayed_.end()) {
    delayed_.erase(it);  // a new event makes it ready at once, unless it is slowed
    queued_.erase(name);
  }
  if (queued_.count(name)) return;
  enqueueLocked(name, clock_->Now());
}

void WorkQueue::enqueueLocked(const std::string& name, TimePoint now) {
  if (!queued_.insert(name).second) return;
  if (const auto until = dampedUntil(name); until > now) {
    delayed_[name] = until;
  } else {
    ready_.push_back(name);
  }
  wakeTakers();
}

WorkQueue::TimePoint WorkQueue::dampedUntil(const std::string& name) const {
  auto it = damping_.find(name);
  if (it == damping_.end() || it->second.wait.count() == 0) return TimePoint::min();
  return it->second.last + it->second.wait;
}

WorkQueue::TimePoint WorkQueue::forgetQuiet(TimePoint now) {
  auto next = TimePoint::max();
  for (auto it = damping_.begin(); it != damping_.end();) {
    const Damping& d = it->second;
    // A slowed name is forgotten once it stayed repaired long enough (nothing wanting since its
    // last repair); the others once their repairs left the window.
    const auto at = d.last + (d.wait.count() ? opts_.dampForget : opts_.waits.dampWindow);
    if (at > now) {
      next = std::min(next, at);
      ++it;
    } else if (queued_.count(it->first) || processing_.count(it->first)) {
      ++it;  // changed back meanwhile: judged again at its next repair
    } else {
      it = damping_.erase(it);
    }
  }
  reportSlowed();
  return next;
}

void WorkQueue::reportSlowed() {
  size_t n = 0;
  for (const auto& [_, d] : damping_) n += d.wait.count() ? 1 : 0;
  if (n == slowedReported_) return;
  slowedReported_ = n;
  if (opts_.onSlowed) opts_.onSlowed(n);
}

void WorkQueue::promoteDue(TimePoint now) {
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->second <= now) {
      ready_.push_back(it->first);
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> WorkQueue::takeLocked(TimePoint now) {
  std::vector<std::string> out;
  (void)forgetQuiet(now);  // the next moment only matters to Take's wait
  if (now < heldUntil_) return out;
  promoteDue(now);
  while (!ready_.empty() && out.size() < opts_.maxBatch) {
    std::string name = std::move(ready_.front());
    ready_.pop_front();
    queued_.erase(name);
    processing_.insert(name);
    if (auto w = why_.extract(name)) takenWhy_[name] = w.mapped();
    out.push_back(std::move(name));
  }
  return out;
}

WorkQueue::TimePoint WorkQueue::nextWake(TimePoint now) {
  auto wake = forgetQuiet(now);
  if (now < heldUntil_) return std::min(wake, heldUntil_);
  for (const auto& [_, at] : delayed_) wake = std::min(wake, at);
  return wake;
}

void WorkQueue::wakeTakers() {
  if (!wake_) return;
  wake_();
  wake_ = nullptr;
  changed_.reset();
}

std::vector<std::string> WorkQueue::Take() {
  sync::MutexLock l(mu_);
  for (;;) {
    if (shutDown_) return {};
    const auto now = clock_->Now();
    auto out = takeLocked(now);
    if (!out.empty()) return out;
    const auto wake = nextWake(now);
    if (!changed_) std::tie(changed_, wake_) = ctx::Context::WithCancel(ctx::Context::Background());
    const ctx::Context changed = *changed_;
    // Unlocked: a change meanwhile cancels `changed`, so it is not missed.
    l.Unlock();
    if (wake == TimePoint::max()) {
      changed.Wait();
    } else {
      (void)clock_->Sleep(changed, wake - now);  // either way the state is looked at again
    }
    l.Lock();
  }
}

backoff::Step& WorkQueue::nameStep(const std::string& name) {
  // The first wait is capped too: the bound is the resync period, which the first retry must
  // not outlast.
  return steps_.try_emplace(name, opts_.waits.nameRetryInitial, opts_.nameRetryMax)
      .first->second;
}

Reasons WorkQueue::Why(const std::string& name) const {
  sync::MutexLock l(mu_);
  auto it = takenWhy_.find(name);
  return it == takenWhy_.end() ? Reasons{} : it->second;
}

void WorkQueue::doneLocked(const std::string& name) {
  processing_.erase(name);
  steps_.erase(name);
  takenWhy_.erase(name);
  if (dirty_.erase(name) && !shutDown_) {
    enqueueLocked(name, clock_->Now());
  } else if (!queued_.count(name)) {
    why_.erase(name);
  }
}

void WorkQueue::Done(const std::string& name) {
  sync::MutexLock l(mu_);
  doneLocked(name);
}

bool WorkQueue::Repaired(const std::string& name, const std::string& repair) {
  sync::MutexLock l(mu_);
  const auto now = clock_->Now();
  Damping& d = damping_[name];
  if (d.repair != repair) {
    d.repair = repair;
    d.recent.clear();
  }
  while (!d.recent.empty() && now - d.recent.front() >= opts_.waits.dampWindow) d.recent.pop_front();
  d.recent.push_back(now);
  d.last = now;
  bool slowedNow = false;
  if (d.wait.count()) {
    d.wait = std::min(d.wait * 2, opts_.dampMax);
  } else if (d.recent.size() >= opts_.waits.dampAfter) {
    d.wait = std::min(opts_.waits.dampInitial, opts_.dampMax);
    slowedNow = true;
  }
  doneLocked(name);  // after the damping: an event that came meanwhile waits too
  reportSlowed();
  return slowedNow;
}

void WorkQueue::Retry(const std::string& name) {
  sync::MutexLock l(mu_);
  processing_.erase(name);
  // It comes back for the same reasons.
  if (auto w = takenWhy_.extract(name)) why_[name] |= w.mapped();
  if (shutDown_) return;
  const auto now = clock_->Now();
  if (dirty_.erase(name)) {
    // Changed while it was handled: ready at once (unless slowed), its failures still counted.
    nameStep(name).Advance();
    enqueueLocked(name, now);
    return;
  }
  // Half to all of the step, so that names that failed together do not come back together.
  const auto wait = nameStep(name).Next(rng_);
  if (!queued_.insert(name).second) return;
  delayed_[name] = std::max(now + wait, dampedUntil(name));
  wakeTakers();
}

void WorkQueue::HoldAll(const std::vector<std::string>& names) {
  sync::MutexLock l(mu_);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    processing_.erase(*it);
    dirty_.erase(*it);
    if (auto w = takenWhy_.extract(*it)) why_[*it] |= w.mapped();
    if (shutDown_ || !queued_.insert(*it).second) continue;
    ready_.push_front(*it);
  }
  heldUntil_ = clock_->Now() + hold_.Next();
  wakeTakers();
}

void WorkQueue::ResetHold() { hold_.Reset(); }

void WorkQueue::ShutDown() {
  sync::MutexLock l(mu_);
  shutDown_ = true;
  wakeTakers();
}

size_t WorkQueue::Len() const {
  sync::MutexLock l(mu_);
  return queued_.size();
}

size_t WorkQueue::Pending() const {
  sync::MutexLock l(mu_);
  return queued_.size() + processing_.size();
}

size_t WorkQueue::Slowed() const {
  sync::MutexLock l(mu_);
  size_t n = 0;
  for (const auto& [_, d] : damping_) n += d.wait.count() ? 1 : 0;
  return n;
}

}  // namespace qv::watcher
