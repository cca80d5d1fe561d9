// An in-memory ResourceLocker for unit tests of logic: keys, version records and a lock whose
// takes and releases are counted; failures injectable per operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "internal/pkg/coordination/resource_locker.h"

namespace qv::testfakes {

// Keeps keys in a map and the lock as mere counters, so a test can check what code under test
// wrote and whether its takes and releases balance. Operations that can be made to fail ask `fail`
// before they lock mu_, so the hook may call the fake itself and a failed operation changes
// nothing. Unlocking, settling, watching and closing do not ask it. Writes raise one store-wide
// revision, which IsKeyExists reports with its answer.
class FakeResourceLocker : public coordination::ResourceLocker {
 public:
  std::function<errors::Error(const std::string& op)> fail;

  // A key that is already there is not refused: its value goes back to empty and the revision
  // rises.
  errors::Error CreateKey(const ctx::Context&, const std::string& key) override {
    if (auto e = Fail("CreateKey")) return e;
    std::lock_guard<std::mutex> l(mu_);
    keys_[key] = "";
    modRevs_[key] = ++storeRev_;
    return {};
  }
  errors::Error DeleteKey(const ctx::Context&, const std::string& key) override {
    if (auto e = Fail("DeleteKey")) return e;
    std::lock_guard<std::mutex> l(mu_);
    // Only the removal of a present key raises the revision; deleting a missing key succeeds and
    // changes nothing.
    if (keys_.erase(key) > 0) ++storeRev_;
    modRevs_.erase(key);
    return {};
  }
  errors::Result<std::string> GetResourceVersion(const ctx::Context&, const std::string& id) override {
    if (auto e = Fail("GetResourceVersion")) return errors::Wrap("failed to get resource version", e);
    std::lock_guard<std::mutex> l(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return coordination::ErrResourceLockVersionNotFound();
    return it->second;
  }
  errors::Result<KeyExistence> IsKeyExists(const ctx::Context&, const std::string& key) override {
    if (auto e = Fail("IsKeyExists")) return errors::Wrap("failed to get key", e);
    std::lock_guard<std::mutex> l(mu_);
    // Both values are read under one lock, so the revision belongs to the state that the answer
    // describes.
    return KeyExistence{keys_.count(key) > 0, storeRev_};
  }
  // Counts and does not exclude: a second take succeeds at once and brings held_ to 2. A take
  // refused by the context or by `fail` is not counted.
  errors::Error LockDistributedMutex(const ctx::Context& c) override {
    if (auto e = c.Err()) return e;
    if (auto e = Fail("Lock")) return e;
    std::lock_guard<std::mutex> l(mu_);
    locks_++;
    held_++;
    return {};
  }
  errors::Error SetResourceVersion(const ctx::Context&, const std::string& id, const std::string& version) override {
    if (auto e = Fail("SetResourceVersion")) return errors::Wrap("failed to set resource version", e);
    std::lock_guard<std::mutex> l(mu_);
    keys_[id] = version;
    modRevs_[id] = ++storeRev_;
    sets_++;
    return {};
  }
  // Has no check for a matching take, so an extra release shows up as a negative Held().
  errors::Error UnlockDistributedMutex(const ctx::Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    unlocks_++;
    held_--;
    return {};
  }
  // Reports nothing: tests that need the flag's changes override it.
  errors::Error WatchKeyExists(const ctx::Context& c, const std::string&, int64_t,
                               const coordination::KeyChangeHandler&) override {
    c.Wait();
    return {};
  }
  errors::Error CheckHold() override { return Fail("CheckHold"); }
  void Settle(const std::string& write, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> l(mu_);
    settled_.push_back(write);
  }
  std::vector<std::string> Settled() {
    std::lock_guard<std::mutex> l(mu_);
    return settled_;
  }
  errors::Error CloseSession(const ctx::Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return {};
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return keys_.count(key) > 0;
  }
  // Gives an empty string for a missing key as well as for one with an empty value; Has() tells
  // them apart.
  std::string Value(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? "" : it->second;
  }
  int Sets() {
    std::lock_guard<std::mutex> l(mu_);
    return sets_;
  }
  int Locks() {
    std::lock_guard<std::mutex> l(mu_);
    return locks_;
  }
  int Unlocks() {
    std::lock_guard<std::mutex> l(mu_);
    return unlocks_;
  }
  int Held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_;
  }

 private:
  // With no hook set, the default error means success.
  errors::Error Fail(const std::string& op) { return fail ? fail(op) : errors::Error(); }
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, int64_t> modRevs_;  // revision of each key's last write
  int64_t storeRev_ = 0;                     // counts writes, as etcd's revision does
  int sets_ = 0, locks_ = 0, unlocks_ = 0, held_ = 0;
  bool closed_ = false;
  std::vector<std::string> settled_;
};

}  // namespace qv::testfakes
