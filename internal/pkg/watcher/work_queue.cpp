#include "internal/pkg/watcher/work_queue.h"

#include <algorithm>

namespace qv::watcher {

WorkQueue::WorkQueue(Options opts)
    : opts_(std::move(opts)), clock_(clock::OrReal(opts_.clock)), hold_(opts_.holdInitial, opts_.holdMax) {}

void WorkQueue::Add(const std::string& name) {
  sync::MutexLock l(mu_);
  if (shutDown_) return;
  if (processing_.count(name)) {
    dirty_.insert(name);
    return;
  }
  if (auto it = delayed_.find(name); it != delayed_.end()) {
    delayed_.erase(it);  // a new event makes it ready at once
    queued_.erase(name);
  }
  if (!queued_.insert(name).second) return;
  ready_.push_back(name);
  changed_.notify_all();
}

void WorkQueue::promoteDue(Clock::time_point now) {
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->second <= now) {
      ready_.push_back(it->first);
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> WorkQueue::takeLocked(Clock::time_point now) {
  std::vector<std::string> out;
  if (now < heldUntil_) return out;
  promoteDue(now);
  while (!ready_.empty() && out.size() < opts_.maxBatch) {
    std::string name = std::move(ready_.front());
    ready_.pop_front();
    queued_.erase(name);
    processing_.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> WorkQueue::TakeReady() {
  sync::MutexLock l(mu_);
  if (shutDown_) return {};
  return takeLocked(clock_->Now());
}

std::vector<std::string> WorkQueue::Take() {
  sync::MutexLock l(mu_);
  for (;;) {
    if (shutDown_) return {};
    const auto now = clock_->Now();
    auto out = takeLocked(now);
    if (!out.empty()) return out;
    // The earliest moment something may become ready: the hold's end, or a back-off's.
    auto wake = Clock::time_point::max();
    if (now < heldUntil_) {
      wake = heldUntil_;
    } else {
      for (const auto& [_, at] : delayed_) wake = std::min(wake, at);
    }
    if (wake == Clock::time_point::max()) {
      l.Wait(changed_);
    } else {
      // Bounded, so that a test clock moved forward is noticed.
      l.WaitFor(changed_, std::min<Clock::duration>(wake - now, std::chrono::milliseconds(100)));
    }
  }
}

backoff::Step& WorkQueue::nameStep(const std::string& name) {
  // The first wait is capped too: the bound is the resync period, which the first retry must
  // not outlast.
  return steps_.try_emplace(name, opts_.nameRetryInitial, opts_.nameRetryMax)
      .first->second;
}

void WorkQueue::Done(const std::string& name) {
  sync::MutexLock l(mu_);
  processing_.erase(name);
  steps_.erase(name);
  if (dirty_.erase(name) && !shutDown_ && queued_.insert(name).second) {
    ready_.push_back(name);
    changed_.notify_all();
  }
}

void WorkQueue::Retry(const std::string& name) {
  sync::MutexLock l(mu_);
  processing_.erase(name);
  if (shutDown_) return;
  if (dirty_.erase(name)) {
    // Changed while it was handled: ready at once, its failures still counted.
    nameStep(name).Advance();
    if (queued_.insert(name).second) ready_.push_back(name);
    changed_.notify_all();
    return;
  }
  // Half to all of the step, so that names that failed together do not come back together.
  const auto wait = nameStep(name).Next(rng_);
  if (!queued_.insert(name).second) return;
  delayed_[name] = clock_->Now() + wait;
  changed_.notify_all();
}

void WorkQueue::HoldAll(const std::vector<std::string>& names) {
  sync::MutexLock l(mu_);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    processing_.erase(*it);
    dirty_.erase(*it);
    if (shutDown_ || !queued_.insert(*it).second) continue;
    ready_.push_front(*it);
  }
  heldUntil_ = clock_->Now() + hold_.Next();
  changed_.notify_all();
}

void WorkQueue::ResetHold() { hold_.Reset(); }

void WorkQueue::ShutDown() {
  sync::MutexLock l(mu_);
  shutDown_ = true;
  changed_.notify_all();
}

size_t WorkQueue::Len() const {
  sync::MutexLock l(mu_);
  return queued_.size();
}

size_t WorkQueue::Pending() const {
  sync::MutexLock l(mu_);
  return queued_.size() + processing_.size();
}

}  // namespace qv::watcher
