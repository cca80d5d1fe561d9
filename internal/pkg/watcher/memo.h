// The versions the watcher has handled to completion, per object UID: a resync notification of
// an object still at such a version has nothing to do, and returns before the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/sync/mutex.h"

namespace qv::watcher {

class HandledVersions {
 public:
  bool Matches(const std::string& uid, const std::string& version) const {
    sync::MutexLock l(mu_);
    auto it = byUID_.find(uid);
    return it != byUID_.end() && it->second == version;
  }
  void Set(const std::string& uid, const std::string& version) {
    if (uid.empty() || version.empty()) return;
    sync::MutexLock l(mu_);
    byUID_.insert_or_assign(uid, version);
  }
  // For a judgement that rests on something Clear() stands for (the "default" copy's data): kept
  // only if no Clear() came since `generation` was read, before that something was read.
  uint64_t Generation() const {
    sync::MutexLock l(mu_);
    return generation_;
  }
  void SetIfGeneration(uint64_t generation, const std::string& uid, const std::string& version) {
    if (uid.empty() || version.empty()) return;
    sync::MutexLock l(mu_);
    if (generation == generation_) byUID_.insert_or_assign(uid, version);
  }
  void Drop(const std::string& uid) {
    sync::MutexLock l(mu_);
    byUID_.erase(uid);
  }
  void Clear() {
    sync::MutexLock l(mu_);
    byUID_.clear();
    generation_++;
  }
  size_t Size() const {
    sync::MutexLock l(mu_);
    return byUID_.size();
  }

 private:
  mutable sync::Mutex mu_;
  std::unordered_map<std::string, std::string> byUID_ QV_GUARDED_BY(mu_);
  uint64_t generation_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace qv::watcher
