#include "pkg/grpcutil/call_pool.h"
#include "pkg/sync/mutex.h"

namespace qv::grpcutil {

CallPool::CallPool(size_t maxThreads, std::chrono::milliseconds idleTimeout, size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleTimeout_(idleTimeout), maxQueued_(maxQueued) {}

CallPool::~CallPool() {
  ThreadList threads;
  {
    sync::MutexLock l(mu_);
    stop_ = true;
    threads.swap(threads_);
    exited_.clear();
  }
  cv_.notify_all();
  threads.clear();  // joins
}

bool CallPool::Submit(std::function<void()> task) {
  std::vector<std::jthread> finished;
  bool wake = false;
  {
    sync::MutexLock l(mu_);
    reapLocked(finished);
    // Every thread not running a task, live or still to be started, takes one; the rest wait.
    if (tasks_.size() >= maxThreads_ - busy_ + maxQueued_) return false;
    tasks_.push_back(std::move(task));
    const size_t live = threads_.size() - exited_.size();
    wake = idle_ >= tasks_.size() || live >= maxThreads_;
    if (!wake) {
      auto it = threads_.emplace(threads_.end());
      *it = std::jthread([this, it] { loop(it); });
    }
  }
  if (wake) cv_.notify_one();  // outside the lock, so the woken thread does not block on it at once
  // `finished` joins here, outside the lock: those threads have left their loop.
  return true;
}

void CallPool::reapLocked(std::vector<std::jthread>& out) {
  for (auto it : exited_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  exited_.clear();
}

void CallPool::loop(ThreadList::iterator self) {
  sync::MutexLock l(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      l.Unlock();
      task();
      task = nullptr;  // release captures before taking the lock again
      l.Lock();
      --busy_;
      continue;
    }
    if (stop_) return;
    ++idle_;
    bool woke = l.WaitFor(cv_, idleTimeout_, [&]() QV_REQUIRES(mu_) { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!woke) {
      if (!stop_) exited_.push_back(self);  // the next Submit joins us
      return;
    }
  }
}

}  // namespace qv::grpcutil
