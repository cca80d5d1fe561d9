// A sink that keeps lines in memory, for tests that read the records back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/mutex.h"

namespace qv::testlog {

class MemorySink : public log::Sink {
 public:
  errors::Error Write(std::string_view line) override {
    {
      sync::MutexLock l(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> Lines() const {
    sync::MutexLock l(mu_);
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
    sync::MutexLock l(mu_);
    return l.WaitFor(cv_, timeout, [&]() QV_REQUIRES(mu_) {
      for (const auto& line : lines_) {
        if (line.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  void Clear() {
    sync::MutexLock l(mu_);
    lines_.clear();
  }

 private:
  mutable sync::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::testlog
