// The one way tests wait for something another thread or process does: the condition is polled
// until it holds or the deadline passes, so a test never sleeps for a guessed time before it looks.
#pragma once

#include <chrono>
#include <thread>

namespace qv::testwait {

// Polls `cond` every `step` until it holds or `timeout` passes; returns its last value.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace qv::testwait
