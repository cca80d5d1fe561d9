#include "pkg/grpcutil/call_pool.h"

namespace qv::grpcutil {

CallPool::CallPool(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

CallPool::~CallPool() {
  ThreadList threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    threads.swap(threads_);
    exited_.clear();
  }
  cv_.notify_all();
  threads.clear();  // joins
}

void CallPool::Submit(std::function<void()> task) {
  std::vector<std::jthread> finished;
  bool wake = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    reapLocked(finished);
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
}

size_t CallPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_.size() - exited_.size();
}

void CallPool::reapLocked(std::vector<std::jthread>& out) {
  for (auto it : exited_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  exited_.clear();
}

void CallPool::loop(ThreadList::iterator self) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      task();
      task = nullptr;  // release captures before taking the lock again
      l.lock();
      continue;
    }
    if (stop_) return;
    ++idle_;
    bool woke = cv_.wait_for(l, idleTimeout_, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!woke) {
      if (!stop_) exited_.push_back(self);  // the next Submit joins us
      return;
    }
  }
}

}  // namespace qv::grpcutil
