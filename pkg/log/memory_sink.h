// A sink that keeps lines in memory, for tests that read the records back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace qv::log {

class MemorySink : public Sink {
 public:
  errors::Error Write(std::string_view line) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Lines whose "msg" is exactly `msg`.
  std::vector<std::string> WithMessage(const std::string& msg) const {
    std::vector<std::string> out;
    const std::string needle = "\"msg\":\"" + msg + "\"";
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until a line with that message exists; returns false on timeout.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds timeout) {
    const std::string needle = "\"msg\":\"" + msg + "\"";
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qv::log
