// Threads for call handlers that may block (cluster requests, distributed locks). gRPC's callback
// threads must not block, so each call's work is handed here. When no thread is idle a new one
// starts, up to `maxThreads`; past that tasks wait in order for a free thread (the operations
// serialise on one lock, so more threads would only wait there). Idle threads end after a while.
//
// Thread rules: Submit and Threads from any thread; the destructor not from a task.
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

namespace qv::grpcutil {

class CallPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 4;
  explicit CallPool(size_t maxThreads = kDefaultMaxThreads,
                    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
  // Runs the queued tasks, then joins every thread (waits for running tasks).
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  void Submit(std::function<void()> task);
  size_t Threads() const;  // live threads, for tests

 private:
  using ThreadList = std::list<std::jthread>;
  void loop(ThreadList::iterator self);
  void reapLocked(std::vector<std::jthread>& out);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;       // guarded by mu_
  size_t idle_ = 0;                               // guarded by mu_: threads waiting for a task
  bool stop_ = false;                             // guarded by mu_
  ThreadList threads_;                            // guarded by mu_
  std::vector<ThreadList::iterator> exited_;      // guarded by mu_: ended on idle, not yet joined
};

}  // namespace qv::grpcutil
