// The ResourceLocker on the cluster's etcd: the one etcd connection of the process, its
// lease-backed session and the distributed mutex, behind ResourceLocker.
//
// etcd keys of the program (all at the root of the key space, used exactly as written):
//   "secrets-watcher-enabled"             flag, empty value, no lease
//   <object UID>                          that object's resource version to skip, no lease (read only
//                                         by replicas of earlier versions)
//   "vantoric/dorvo/<lease ID in hex>"    mutex key, empty value, on the session's lease
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/config/config.h"
#include "internal/pkg/coordination/resource_locker.h"
#include "pkg/clock/clock.h"
#include "pkg/etcd/client.h"
#include "pkg/etcd/session.h"
#include "pkg/log/log.h"
#include "pkg/sync/mutex.h"

namespace qv::coordination {

inline constexpr const char* DistributedMutexPrefix = "vantoric/dorvo";

// The host's etcd peer certificate (fixed in the product).
inline constexpr const char* kEtcdCAFile = "/etc/kubernetes/pki/etcd/ca.crt";
inline constexpr const char* kEtcdCertFile = "/etc/kubernetes/pki/etcd/peer.crt";
inline constexpr const char* kEtcdKeyFile = "/etc/kubernetes/pki/etcd/peer.key";

// "panic during etcd mutex lock" / "panic during etcd mutex unlock"
const errors::Error& errPanicDuringEtcdMutexLock();
const errors::Error& errPanicDuringEtcdMutexUnlock();

class DistributedMutex {
 public:
  virtual ~DistributedMutex() = default;
  virtual errors::Error Lock(const ctx::Context& c) = 0;
  virtual errors::Error Unlock(const ctx::Context& c) = 0;
  // After a Lock: the transaction condition that holds while the lock is still this mutex's.
  virtual etcd::Compare IsOwner() const = 0;
};

// The etcd mutex on `session` under `prefix` + "/".
std::shared_ptr<DistributedMutex> newEtcdMutex(std::shared_ptr<etcd::Session> session, const std::string& prefix);

struct EtcdTLSFiles {
  std::string CAFile = kEtcdCAFile;
  std::string CertFile = kEtcdCertFile;
  std::string KeyFile = kEtcdKeyFile;
};

// TLS client settings from the host's files: every certificate of the CA file as a trusted
// root (none is no error), and the key pair.
errors::Result<etcd::TLSConfig> getTLSConfig(const EtcdTLSFiles& files);

class EtcdResourceLocker final : public ResourceLocker {
 public:
  // `clock` (empty: the system's) times the lock waits and the own key's cleanup retries.
  EtcdResourceLocker(std::shared_ptr<etcd::Client> client, std::chrono::milliseconds requestTimeout,
                     std::shared_ptr<DistributedMutex> mutex, std::shared_ptr<clock::Clock> clock = nullptr);
  // Stops the cleanup of the own key, if it runs.
  ~EtcdResourceLocker() override;

  errors::Error CreateKey(const ctx::Context& c, const std::string& key) override;
  errors::Error DeleteKey(const ctx::Context& c, const std::string& key) override;
  errors::Result<std::string> GetResourceVersion(const ctx::Context& c, const std::string& id) override;
  errors::Result<KeyExistence> IsKeyExists(const ctx::Context& c, const std::string& key) override;
  // The etcd wait is never longer than the request timeout, whatever `c` allows.
  errors::Error LockDistributedMutex(const ctx::Context& c) override;
  errors::Error SetResourceVersion(const ctx::Context& c, const std::string& id, const std::string& version) override;
  errors::Error UnlockDistributedMutex(const ctx::Context& c) override;
  errors::Error WatchKeyExists(const ctx::Context& c, const std::string& key, int64_t afterRevision,
                               const KeyChangeHandler& onChange) override;
  errors::Error CheckHold() override;
  void Settle(const std::string& write, std::chrono::milliseconds wait) override;
  errors::Error CloseSession(const ctx::Context& c) override;

  // The time limit of one cluster write under the hold (zero until set): CheckHold lets a write
  // start only while the lease outlasts it and one request.
  void limitWrites(std::chrono::milliseconds writeTimeout) { writeTimeout_ = writeTimeout; }

  // Called after each lock attempt with its wait and whether it failed (e.g. metrics).
  using LockObserver = std::function<void(std::chrono::duration<double> waited, bool failed)>;
  void observeLocks(LockObserver observer) { onLock_ = std::move(observer); }

  // Makes the session again, before the next lock, once `session` is lost (its lease expired, or
  // it was not renewed within its TTL): without that every later lock would fail until restart.
  // `onRecreated` runs after each new session.
  void renewSessionWhenLost(std::shared_ptr<etcd::Session> session, log::Logger log,
                            std::function<void()> onRecreated = nullptr);

 private:
  // The local lock, then the etcd one; the observer times both together.
  errors::Error lockBoth(const ctx::Context& c);
  // `op` alone, or, from the holder, in a transaction on the mutex's IsOwner condition.
  errors::Error write(const ctx::Context& c, const etcd::Op& op);
  // Called with localMu_ held.
  errors::Error renewSessionIfLost();
  // After a failed lock or unlock the own key may be left in etcd (a put whose answer was lost,
  // a delete that failed while etcd was away). While this process lives its lease keeps the key,
  // and every other replica waits behind it, so it is deleted again in the background, under
  // localMu_, until a delete succeeds.
  void scheduleOwnKeyCleanup();
  void cleanOwnKey(const ctx::Context& stop);

  // Not recursive, and aware of its owner: a thread that does not hold it cannot release it,
  // and a holder that asks again is refused instead of deadlocking.
  // Waiters are served in the order they came, so that a stream of handlers cannot starve an
  // operation; a waiter whose context ends leaves the line.
  class TaskLock {
   public:
    // "distributed mutex is already held by this task", or the context's error.
    errors::Error lock(const ctx::Context& c);
    bool lock() { return !lock(ctx::Context::Background()); }
    bool unlock();  // false: this thread does not hold it
    bool heldByMe() const;

   private:
    mutable sync::Mutex mu_;
    std::condition_variable cv_;
    bool held_ QV_GUARDED_BY(mu_) = false;
    std::thread::id owner_ QV_GUARDED_BY(mu_);
    uint64_t nextTicket_ QV_GUARDED_BY(mu_) = 0;
    std::deque<uint64_t> line_ QV_GUARDED_BY(mu_);
  };

  std::shared_ptr<etcd::Client> client_;
  std::chrono::milliseconds requestTimeout_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<DistributedMutex> mutex_;  // replaced only by the holder of localMu_
  TaskLock localMu_;

  // Session renewal; all but `log_` and `onRecreated_` are used only by the holder of localMu_.
  // Replaced by the holder of localMu_; read by CloseSession without it.
  sync::Mutex sessionMu_;
  std::shared_ptr<etcd::Session> session_ QV_GUARDED_BY(sessionMu_);
  std::shared_ptr<etcd::Session> currentSession() {
    sync::MutexLock l(sessionMu_);
    return session_;
  }
  log::Logger log_;
  std::function<void()> onRecreated_;
  LockObserver onLock_;  // set before first use
  int64_t warnedLease_ = 0;
  std::atomic<bool> closed_{false};  // by CloseSession: every later lock fails
  std::chrono::milliseconds writeTimeout_{0};  // set before first use

  // The holder's write that got no answer, while it settles; a close ends the settle early.
  sync::Mutex settleMu_;
  std::string unsettled_ QV_GUARDED_BY(settleMu_);
  ctx::Context closing_;
  ctx::CancelFunc closeNow_;

  sync::Mutex cleanupMu_;
  std::condition_variable_any cleanupCv_;
  bool cleanupNeeded_ QV_GUARDED_BY(cleanupMu_) = false;
  std::jthread cleaner_ QV_GUARDED_BY(cleanupMu_);  // started at the first failure
  // Ends the cleanup: cancelled by the destructor before it joins the cleaner.
  ctx::Context cleanerStop_;
  ctx::CancelFunc stopCleaner_;
};

struct EtcdResourceLockerOptions {
  // The configuration's "etcd" section.
  std::vector<std::string> Endpoints = {config::kDefaultEtcdEndpoint};
  std::chrono::seconds DialTimeout{config::kDefaultEtcdDialTimeoutSec};
  std::chrono::seconds RequestTimeout{config::kDefaultEtcdRequestTimeoutSec};
  EtcdTLSFiles Files;
  int64_t SessionTTLSec = etcd::kDefaultSessionTTL;
  log::Logger Log;                          // the Warn record of a lost session
  std::function<void()> OnSessionRecreated;  // e.g. a metric
  // kubernetes.write_timeout: how long one cluster write under the hold may take.
  std::chrono::seconds WriteTimeout{config::kDefaultWriteTimeoutSec};
  EtcdResourceLocker::LockObserver OnLock;   // e.g. metrics of the lock wait
  std::shared_ptr<clock::Clock> Clock;       // empty: the system's
};

// Builds the locker: TLS from the host's files, the client, a status check of every endpoint
// within one dial timeout, the session and mutex.
errors::Result<std::shared_ptr<EtcdResourceLocker>> NewEtcdResourceLocker(const EtcdResourceLockerOptions& opts);

}  // namespace qv::coordination
