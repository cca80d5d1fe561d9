// Threads for call handlers that may block (cluster requests, distributed locks). gRPC's callback
// threads must not block, so each call's work is handed here. A task never waits behind a busy
// thread: when no thread is idle a new one starts. Idle threads end after a while.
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
  explicit CallPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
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
