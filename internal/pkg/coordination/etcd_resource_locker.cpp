#include "internal/pkg/coordination/etcd_resource_locker.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <tuple>
#include <utility>

#include "pkg/backoff/backoff.h"
#include "pkg/etcd/mutex.h"
#include "pkg/file/read_file.h"
#include "pkg/tlsutil/pem.h"
#include "pkg/sync/mutex.h"

namespace qv::coordination {

const errors::Error& ErrResourceLockVersionNotFound() {
  static const errors::Error e = errors::New("resource lock version not found");
  return e;
}
const errors::Error& ErrMutexHoldLost() {
  static const errors::Error e = errors::New("distributed mutex may have been lost");
  return e;
}
const errors::Error& errPanicDuringEtcdMutexLock() {
  static const errors::Error e = errors::New("panic during etcd mutex lock");
  return e;
}
const errors::Error& errPanicDuringEtcdMutexUnlock() {
  static const errors::Error e = errors::New("panic during etcd mutex unlock");
  return e;
}

namespace {

class EtcdMutex final : public DistributedMutex {
 public:
  EtcdMutex(std::shared_ptr<etcd::Session> session, const std::string& prefix) : m_(std::move(session), prefix) {}
  errors::Error Lock(const ctx::Context& c) override { return m_.Lock(c); }
  errors::Error Unlock(const ctx::Context& c) override { return m_.Unlock(c); }
  etcd::Compare IsOwner() const override { return m_.IsOwner(); }

 private:
  etcd::Mutex m_;
};

// One request's time limit within `parent` (a fresh context by default), released on every way out.
struct TimeLimit {
  explicit TimeLimit(std::chrono::milliseconds d, const ctx::Context& parent = ctx::Context::Background()) {
    auto [c, cancel] = ctx::Context::WithTimeout(parent, d);
    ctx = c;
    release = cancel;
  }
  ~TimeLimit() { release(); }
  ctx::Context ctx;
  ctx::CancelFunc release;
};

// A fault escaping the mutex becomes an error "<fixed text>: <what>" that carries `fixed`.
template <class Fn>
errors::Error guardFault(const errors::Error& fixed, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return errors::Error::WithText(fixed.message() + ": " + e.what(), fixed);
  } catch (...) {
    return errors::Error::WithText(fixed.message() + ": unknown exception", fixed);
  }
}

}  // namespace

std::shared_ptr<DistributedMutex> newEtcdMutex(std::shared_ptr<etcd::Session> session, const std::string& prefix) {
  return std::make_shared<EtcdMutex>(std::move(session), prefix);
}

// ---- TLS and construction ---------------------------------------------------------------------

errors::Result<etcd::TLSConfig> getTLSConfig(const EtcdTLSFiles& files) {
  auto ca = file::ReadFile(files.CAFile);
  if (!ca.ok()) return errors::Wrap("failed to read cacert", ca.error());
  etcd::TLSConfig tls;
  // A file without certificates leaves the pool empty; the handshake then fails later.
  tls.RootCAs = tlsutil::CertificatesFromPEM(*ca);
  auto pair = tlsutil::LoadX509KeyPair(files.CertFile, files.KeyFile);
  if (!pair.ok()) return errors::Wrap("failed to load cert and key", pair.error());
  tls.CertChainPEM = (*pair)->certChainPEM;
  tls.PrivateKeyPEM = (*pair)->keyPEM;
  return tls;
}

errors::Result<std::shared_ptr<EtcdResourceLocker>> NewEtcdResourceLocker(const EtcdResourceLockerOptions& opts) {
  const auto dialTimeout = opts.DialTimeout;
  const auto requestTimeout = opts.RequestTimeout;

  auto tls = getTLSConfig(opts.Files);
  if (!tls.ok()) return errors::Wrap("failed to get TLS config", tls.error());

  auto client = etcd::Client::New(etcd::Config{opts.Endpoints, dialTimeout, *tls, requestTimeout});
  if (!client.ok()) return errors::Wrap("failed to create etcd client", client.error());

  {
    // One time limit for the status requests of all endpoints together.
    TimeLimit limit(dialTimeout);
    for (const auto& ep : (*client)->Endpoints()) {
      auto st = (*client)->Status(limit.ctx, ep);
      if (!st.ok()) return errors::Wrap("failed to get etcd status", st.error());
    }
  }

  // The grant is bounded by the request timeout, so that start-up cannot hang on it.
  TimeLimit grantLimit(requestTimeout);
  auto session = etcd::Session::New(*client, grantLimit.ctx, etcd::SessionOptions{.TTL = opts.SessionTTLSec});
  if (!session.ok()) return errors::Wrap("failed to create etcd session", session.error());

  auto mutex = newEtcdMutex(*session, DistributedMutexPrefix);
  auto resourceLocker = std::make_shared<EtcdResourceLocker>(*client, requestTimeout, mutex, opts.Clock);
  resourceLocker->renewSessionWhenLost(*session, opts.Log, opts.OnSessionRecreated);
  resourceLocker->observeLocks(opts.OnLock);
  resourceLocker->limitWrites(opts.WriteTimeout);
  return resourceLocker;
}

void EtcdResourceLocker::renewSessionWhenLost(std::shared_ptr<etcd::Session> session, log::Logger log,
                                              std::function<void()> onRecreated) {
  {
    sync::MutexLock l(sessionMu_);
    session_ = std::move(session);
  }
  log_ = std::move(log);
  onRecreated_ = std::move(onRecreated);
}

errors::Error EtcdResourceLocker::renewSessionIfLost() {
  auto current = currentSession();
  if (!current || !current->Lost()) return {};
  const int64_t lostLease = current->LeaseID();
  if (warnedLease_ != lostLease) {
    warnedLease_ = lostLease;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(lostLease));
    log_.Warn("etcd session lost, making a new one", "lease", std::string(hex));
  }
  std::shared_ptr<etcd::Session> fresh;
  {
    TimeLimit limit(requestTimeout_);
    auto made = etcd::Session::New(client_, limit.ctx, etcd::SessionOptions{.TTL = current->TTL()});
    if (!made.ok()) return errors::Wrap("failed to create etcd session", made.error());
    fresh = *made;
  }
  std::shared_ptr<etcd::Session> old;
  {
    sync::MutexLock l(sessionMu_);
    old = std::exchange(session_, fresh);
  }
  mutex_ = newEtcdMutex(fresh, DistributedMutexPrefix);
  {
    // Anything still attached to the old lease (it may outlive a restarted etcd) goes with it.
    TimeLimit limit(requestTimeout_);
    (void)old->Close(limit.ctx);
  }
  if (onRecreated_) onRecreated_();
  return {};
}

EtcdResourceLocker::EtcdResourceLocker(std::shared_ptr<etcd::Client> client, std::chrono::milliseconds requestTimeout,
                                       std::shared_ptr<DistributedMutex> mutex, std::shared_ptr<clock::Clock> clock)
    : client_(std::move(client)),
      requestTimeout_(requestTimeout),
      clock_(clock::OrReal(std::move(clock))),
      mutex_(std::move(mutex)) {
  std::tie(cleanerStop_, stopCleaner_) = ctx::Context::WithCancel(ctx::Context::Background());
  std::tie(closing_, closeNow_) = ctx::Context::WithCancel(ctx::Context::Background());
}

EtcdResourceLocker::~EtcdResourceLocker() {
  stopCleaner_();
  std::jthread cleaner;
  {
    sync::MutexLock l(cleanupMu_);
    cleaner = std::move(cleaner_);
  }
  if (cleaner.joinable()) cleaner.join();
}

// ---- keyed operations -------------------------------------------------------------------------

errors::Error EtcdResourceLocker::write(const ctx::Context& c, const etcd::Op& op) {
  TimeLimit limit(requestTimeout_, c);
  if (!localMu_.heldByMe()) {
    // Not under the hold (a record of a deleted object dropped from a delivery thread): nothing to fence.
    if (const auto* put = std::get_if<etcd::PutOp>(&op)) return client_->Put(limit.ctx, *put).error();
    return client_->Delete(limit.ctx, std::get<etcd::DeleteOp>(op)).error();
  }
  // A holder frozen past its lease, or one whose request etcd applies late, must not land over the
  // next holder's work: the write goes only while the lock is still the one it holds.
  auto txn = client_->Txn(limit.ctx, {mutex_->IsOwner()}, {op}, {});
  if (!txn.ok()) return txn.error();
  if (!txn->Succeeded) return errors::Wrap("the lock's key is gone", ErrMutexHoldLost());
  return {};
}

errors::Error EtcdResourceLocker::CreateKey(const ctx::Context& c, const std::string& key) {
  if (auto err = write(c, etcd::PutOp{key, ""})) return errors::Wrap("failed to create key", err);
  return {};
}

errors::Error EtcdResourceLocker::DeleteKey(const ctx::Context& c, const std::string& key) {
  if (auto err = write(c, etcd::DeleteOp{key})) return errors::Wrap("failed to delete key", err);
  return {};
}

errors::Result<ResourceLocker::KeyExistence> EtcdResourceLocker::IsKeyExists(const ctx::Context& c, const std::string& key) {
  TimeLimit limit(requestTimeout_, c);
  auto r = client_->Get(limit.ctx, key);
  if (!r.ok()) return errors::Wrap("failed to get key", r.error());
  return KeyExistence{!r->Kvs.empty(), r->Header.Revision};
}

errors::Error EtcdResourceLocker::SetResourceVersion(const ctx::Context& c, const std::string& id, const std::string& version) {
  if (auto err = write(c, etcd::PutOp{id, version})) return errors::Wrap("failed to set resource version", err);
  return {};
}

errors::Result<std::string> EtcdResourceLocker::GetResourceVersion(const ctx::Context& c, const std::string& id) {
  TimeLimit limit(requestTimeout_, c);
  auto r = client_->Get(limit.ctx, id, 1);
  if (!r.ok()) return errors::Wrap("failed to get resource version", r.error());
  if (r->Kvs.empty()) return ErrResourceLockVersionNotFound();
  return r->Kvs[0].Value;
}

// ---- watch ------------------------------------------------------------------------------------

errors::Error EtcdResourceLocker::WatchKeyExists(const ctx::Context& c, const std::string& key, int64_t afterRevision,
                                                 const KeyChangeHandler& onChange) {
  const int64_t startRevision = afterRevision > 0 ? afterRevision + 1 : 0;
  auto err = client_->Watch(c, key, etcd::WatchOptions{.StartRevision = startRevision},
                            [&](const etcd::WatchResponse& resp) {
                              for (const auto& ev : resp.Events) {
                                if (!onChange(ev.type == etcd::Event::Type::kPut)) return false;
                              }
                              return true;
                            });
  if (!err || c.Done()) return {};
  return errors::Wrap("failed to watch key", err);
}

// ---- the lock ---------------------------------------------------------------------------------

errors::Error EtcdResourceLocker::TaskLock::lock(const ctx::Context& c) {
  static const errors::Error alreadyHeld = errors::New("distributed mutex is already held by this task");
  // A cancellation wakes the wait (registered before mu_ is taken: it may run at once); a deadline
  // is the wait's own end.
  auto wake = c.OnCancel([this] {
    { sync::MutexLock l(mu_); }  // a waiter between its check and its wait is not missed
    cv_.notify_all();
  });
  sync::MutexLock l(mu_);
  if (held_ && owner_ == std::this_thread::get_id()) return alreadyHeld;
  const uint64_t ticket = nextTicket_++;
  line_.push_back(ticket);
  while (held_ || line_.front() != ticket) {
    if (auto err = c.Err()) {
      line_.erase(std::find(line_.begin(), line_.end(), ticket));
      cv_.notify_all();  // the next in line may be free to go now
      return err;
    }
    if (auto deadline = c.Deadline()) {
      cv_.wait_until(l.native(), *deadline);
    } else {
      cv_.wait(l.native());
    }
  }
  line_.pop_front();
  held_ = true;
  owner_ = std::this_thread::get_id();
  return {};
}

bool EtcdResourceLocker::TaskLock::unlock() {
  {
    sync::MutexLock l(mu_);
    if (!held_ || owner_ != std::this_thread::get_id()) return false;
    held_ = false;
    owner_ = {};
  }
  cv_.notify_all();  // only the first in line goes; the others wait again
  return true;
}

bool EtcdResourceLocker::TaskLock::heldByMe() const {
  sync::MutexLock l(mu_);
  return held_ && owner_ == std::this_thread::get_id();
}

errors::Error EtcdResourceLocker::LockDistributedMutex(const ctx::Context& c) {
  const auto began = clock_->Now();
  auto err = lockBoth(c);
  if (onLock_) onLock_(clock_->Now() - began, static_cast<bool>(err));
  return err;
}

errors::Error EtcdResourceLocker::lockBoth(const ctx::Context& c) {
  if (auto err = localMu_.lock(c)) return err;
  if (closed_) {
    localMu_.unlock();
    static const errors::Error e = errors::New("etcd session closed");
    return e;
  }
  if (auto err = renewSessionIfLost()) {
    localMu_.unlock();
    return err;
  }
  // A call whose time ran out in the line takes no etcd lock: it could not use it.
  if (auto err = c.Err()) {
    localMu_.unlock();
    return err;
  }
  errors::Error err;
  if (c.Deadline()) {
    err = guardFault(errPanicDuringEtcdMutexLock(), [&] { return mutex_->Lock(c); });
  } else {
    // Never an unbounded wait on etcd.
    auto [bounded, release] = ctx::Context::WithTimeout(c, requestTimeout_);
    err = guardFault(errPanicDuringEtcdMutexLock(), [&] { return mutex_->Lock(bounded); });
    release();
  }
  if (err) {
    localMu_.unlock();
    scheduleOwnKeyCleanup();
  }
  return err;
}

errors::Error EtcdResourceLocker::CheckHold() {
  auto current = currentSession();
  if (!current) return {};
  if (closed_ || current->Lost()) return errors::Wrap("etcd session lost", ErrMutexHoldLost());
  // The next write must be answered (or given up) and its record written before the lease could
  // run out under it, even if the keep-alive stopped right now.
  const auto needed = std::chrono::nanoseconds(writeTimeout_) + requestTimeout_;
  if (current->Remaining() <= needed) {
    return errors::Wrap("etcd session about to expire", ErrMutexHoldLost());
  }
  return {};
}

void EtcdResourceLocker::Settle(const std::string& write, std::chrono::milliseconds wait) {
  if (closed_) {
    log_.Warn("write outcome unknown at stop, the etcd session is revoked", "write", write);
    return;
  }
  {
    sync::MutexLock l(settleMu_);
    unsettled_ = write;
  }
  (void)clock_->Sleep(closing_, wait);
  sync::MutexLock l(settleMu_);
  unsettled_.clear();
}

errors::Error EtcdResourceLocker::CloseSession(const ctx::Context& c) {
  // Every later lock fails at `closed_`. A holder that does not return in time loses its hold
  // with the session, and its next CheckHold stops it.
  const bool held = !localMu_.lock(c);
  if (!held) {
    std::string unsettled;
    {
      sync::MutexLock l(settleMu_);
      unsettled = unsettled_;
    }
    if (!unsettled.empty()) log_.Warn("write still unsettled at stop, revoking the etcd session", "write", unsettled);
  }
  closed_ = true;
  closeNow_();
  errors::Error err;
  if (auto current = currentSession()) {
    TimeLimit limit(requestTimeout_);
    err = current->Close(limit.ctx);
  }
  if (held) localMu_.unlock();
  if (err) return errors::Wrap("failed to revoke etcd session", err);
  return {};
}

void EtcdResourceLocker::scheduleOwnKeyCleanup() {
  sync::MutexLock l(cleanupMu_);
  cleanupNeeded_ = true;
  if (!cleaner_.joinable()) {
    cleaner_ = std::jthread([this] { cleanOwnKey(cleanerStop_); });
  }
  cleanupCv_.notify_all();
}

void EtcdResourceLocker::cleanOwnKey(const ctx::Context& stop) {
  backoff::Backoff retry(std::chrono::milliseconds(500), std::chrono::seconds(10));
  auto wake = stop.OnCancel([this] {
    sync::MutexLock l(cleanupMu_);
    cleanupCv_.notify_all();
  });
  for (;;) {
    {
      sync::MutexLock l(cleanupMu_);
      cleanupCv_.wait(l.native(), [&]() QV_REQUIRES(cleanupMu_) { return cleanupNeeded_ || stop.Done(); });
      if (stop.Done()) return;
      cleanupNeeded_ = false;
    }
    // As a task of this process: no other task holds the lock while the key goes.
    if (closed_ || !localMu_.lock()) return;
    errors::Error err;
    {
      TimeLimit limit(requestTimeout_);
      err = guardFault(errPanicDuringEtcdMutexUnlock(), [&] { return mutex_->Unlock(limit.ctx); });
    }
    localMu_.unlock();
    if (!err) {
      retry.Reset();
      continue;
    }
    {
      sync::MutexLock l(cleanupMu_);
      cleanupNeeded_ = true;
    }
    if (clock_->Sleep(stop, retry.Next())) return;
  }
}

errors::Error EtcdResourceLocker::UnlockDistributedMutex(const ctx::Context& c) {
  if (!localMu_.heldByMe()) {
    static const errors::Error e = errors::New("distributed mutex is not held by this task");
    return e;
  }
  errors::Error err;
  {
    TimeLimit limit(requestTimeout_, c);
    err = guardFault(errPanicDuringEtcdMutexUnlock(), [&] { return mutex_->Unlock(limit.ctx); });
  }
  localMu_.unlock();
  if (err) scheduleOwnKeyCleanup();
  return err;
}

}  // namespace qv::coordination
