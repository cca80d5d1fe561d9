// Threads for call handlers that may block (cluster requests, distributed locks). gRPC's callback
// threads must not block, so each call's work is handed here. When no thread is idle a new one
// starts, up to `maxThreads`; past that tasks wait in order for a free thread (the operations
// serialise on one lock, so more threads would only wait there), at most `maxQueued` of them: each
// waiting task holds its call's request, so a burst must not grow the queue without bound. Idle
// threads end after a while.
//
// Thread rules: Submit from any thread; the destructor not from a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>
#include "pkg/sync/mutex.h"

namespace qv::grpcutil {

class CallPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 4;
  static constexpr size_t kDefaultMaxQueued = 64;
  explicit CallPool(size_t maxThreads = kDefaultMaxThreads,
                    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60),
                    size_t maxQueued = kDefaultMaxQueued);
  // Runs the queued tasks, then joins every thread (waits for running tasks).
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False, with `task` dropped unrun, when no thread is free or about to start and `maxQueued`
  // tasks already wait.
  [[nodiscard]] bool Submit(std::function<void()> task);

 private:
  using ThreadList = std::list<std::jthread>;
  void loop(ThreadList::iterator self) QV_EXCLUDES(mu_);
  void reapLocked(std::vector<std::jthread>& out) QV_REQUIRES(mu_);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  const size_t maxQueued_;
  sync::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ QV_GUARDED_BY(mu_);
  size_t idle_ QV_GUARDED_BY(mu_) = 0;  // threads waiting for a task
  size_t busy_ QV_GUARDED_BY(mu_) = 0;  // threads running a task
  bool stop_ QV_GUARDED_BY(mu_) = false;
  ThreadList threads_ QV_GUARDED_BY(mu_);
  std::vector<ThreadList::iterator> exited_ QV_GUARDED_BY(mu_);  // ended on idle, not yet joined
};

}  // namespace qv::grpcutil
