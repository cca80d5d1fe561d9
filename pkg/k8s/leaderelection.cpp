#include "pkg/k8s/leaderelection.h"

#include "pkg/channel/channel.h"
#include "pkg/sync/mutex.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

namespace qv::k8s {

namespace {

constexpr double kJitterFactor = 1.2;

double Uniform01() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Runs OnNewLeader notifications one after another, off the election's thread.
class Notifier {
 public:
  explicit Notifier(std::function<void(const std::string&)> fn) : fn_(std::move(fn)) {
    if (fn_) {
      thread_ = std::jthread([this] {
        while (auto id = queue_.Recv()) fn_(*id);
      });
    }
  }
  ~Notifier() { Close(); }
  // Never blocks the election: the queue has no practical bound (one entry per observed change of
  // holder).
  void Push(std::string id) {
    if (fn_) (void)queue_.TrySend(std::move(id));
  }
  // Delivers what is queued, then ends.
  void Close() {
    queue_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void(const std::string&)> fn_;
  channel::Channel<std::string> queue_{std::numeric_limits<size_t>::max()};
  std::jthread thread_;
};

class LeaseElector : public LeaderElector {
 public:
  LeaseElector(std::shared_ptr<Client> client, LeaderElectionConfig cfg) : client_(std::move(client)), cfg_(std::move(cfg)) {
    cfg_.Clock = clock::OrReal(std::move(cfg_.Clock));
  }

  void Run(const ctx::Context& c) override {
    {
      sync::MutexLock l(mu_);
      if (ran_) return;  // an election runs once
      ran_ = true;
    }
    Notifier notifier(cfg_.Callbacks.OnNewLeader);
    notifier_ = &notifier;
    if (Acquire(c)) {
      auto [leaderCtx, cancelLeader] = ctx::Context::WithCancel(c);
      std::jthread leading([cb = cfg_.Callbacks.OnStartedLeading, lc = leaderCtx] { cb(lc); });
      Renew(c);
      leading_.store(false);
      cancelLeader();
      leading.join();  // the leader's work has stopped before anyone else can take the Lease
      if (cfg_.ReleaseOnCancel) Release();
    }
    notifier.Close();
    notifier_ = nullptr;
    if (cfg_.Callbacks.OnStoppedLeading) cfg_.Callbacks.OnStoppedLeading();
  }

  bool IsLeader() const override { return leading_.load(); }
  std::string GetLeader() const override {
    sync::MutexLock l(mu_);
    return observed_.holderIdentity.value_or("");
  }

 private:
  std::chrono::nanoseconds Since(Time t) const { return cfg_.Clock->WallNow() - t; }

  // Tries every RetryPeriod (plus jitter) until the Lease is ours or `c` is done.
  bool Acquire(const ctx::Context& c) {
    for (;;) {
      if (c.Done()) return false;
      bool ok = TryAcquireOrRenew(c);
      ReportTransition();
      if (ok) {
        leading_.store(true);
        return true;
      }
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.RetryPeriod) +
                  std::chrono::nanoseconds(static_cast<int64_t>(
                      Uniform01() * kJitterFactor * double(std::chrono::nanoseconds(cfg_.RetryPeriod).count())));
      if (cfg_.Clock->Sleep(c, wait)) return false;
    }
  }

  // Renews every RetryPeriod; gives up when no renewal succeeded for RenewDeadline or `c` ends.
  void Renew(const ctx::Context& c) {
    for (;;) {
      if (c.Done()) return;
      Time deadline = cfg_.Clock->WallNow() + cfg_.RenewDeadline;
      bool ok = false;
      for (;;) {
        if (c.Done()) return;
        if (TryAcquireOrRenew(c, deadline)) {
          ok = true;
          break;
        }
        auto left = deadline - cfg_.Clock->WallNow();
        if (left <= Time::duration::zero()) break;
        auto wait = std::min<std::chrono::nanoseconds>(cfg_.RetryPeriod, left);
        if (cfg_.Clock->Sleep(c, wait)) return;
      }
      ReportTransition();
      if (!ok) return;  // leadership lost
      if (cfg_.Clock->Sleep(c, cfg_.RetryPeriod)) return;
    }
  }

  // One attempt: create the Lease, take it over when it expired, or renew it when it is ours.
  // Each call is bounded by the renew deadline (or `until`) so a hung server cannot stall the loop.
  bool TryAcquireOrRenew(const ctx::Context& parent, std::optional<Time> until = std::nullopt) {
    auto budget = std::chrono::duration_cast<ctx::Duration>(cfg_.RenewDeadline);
    if (until) {
      auto left = std::chrono::duration_cast<ctx::Duration>(*until - cfg_.Clock->WallNow());
      if (left < budget) budget = left;
    }
    if (budget <= ctx::Duration::zero()) budget = std::chrono::milliseconds(1);
    auto [c, cancel] = ctx::Context::WithTimeout(parent, budget);
    Time now = cfg_.Clock->WallNow();
    const int32_t durationSecs =
        static_cast<int32_t>(std::ceil(std::chrono::duration<double>(cfg_.LeaseDuration).count()));

    auto got = client_->GetLease(c, cfg_.LockNamespace, cfg_.LockName);
    if (!got.ok()) {
      if (!IsNotFound(got.error())) return Failed(parent, errors::Wrap("failed to get lease", got.error()));
      Lease fresh;
      fresh.metadata.name = cfg_.LockName;
      fresh.holderIdentity = cfg_.Identity;
      fresh.leaseDurationSeconds = durationSecs;
      fresh.acquireTime = now;
      fresh.renewTime = now;
      fresh.leaseTransitions = 0;
      auto created = client_->CreateLease(c, cfg_.LockNamespace, fresh);
      if (!created.ok()) return Failed(parent, errors::Wrap("failed to create lease", created.error()));
      Observe(*created, cfg_.Clock->WallNow());
      return true;
    }
    Lease lease = std::move(*got);
    Observe(lease, now);
    const std::string holder = lease.holderIdentity.value_or("");
    {
      sync::MutexLock l(mu_);
      if (!holder.empty() && holder != cfg_.Identity && observedTime_ + cfg_.LeaseDuration > now) {
        return false;  // held by someone else and not expired
      }
    }
    if (holder != cfg_.Identity) {
      lease.acquireTime = now;
      const int32_t transitions = lease.leaseTransitions.value_or(0);
      lease.leaseTransitions = transitions < INT32_MAX ? transitions + 1 : transitions;  // saturates
    } else if (!lease.acquireTime) {
      lease.acquireTime = now;
    }
    lease.holderIdentity = cfg_.Identity;
    lease.leaseDurationSeconds = durationSecs;
    lease.renewTime = now;
    auto updated = client_->UpdateLease(c, cfg_.LockNamespace, lease);  // carries the read resourceVersion
    if (!updated.ok()) return Failed(parent, errors::Wrap("failed to update lease", updated.error()));
    Observe(*updated, cfg_.Clock->WallNow());
    return true;
  }

  // A request for the Lease failed (its own time limit included). Losing a race to another
  // candidate (it created or wrote the Lease first) is the election at work; anything else is
  // reported, at most once per RetryPeriod, so an outage is neither silent nor flooding the log.
  bool Failed(const ctx::Context& parent, const errors::Error& err) {
    if (parent.Done()) return false;  // the election is ending: the request was cut short on purpose
    if (errors::Is(err, ErrConflict()) || errors::Is(err, ErrAlreadyExists())) return false;
    const Time now = cfg_.Clock->WallNow();
    if (!warned_ || now - lastWarn_ >= cfg_.RetryPeriod) {
      warned_ = true;
      lastWarn_ = now;
      cfg_.Log.Warn("failed to acquire or renew lease", err,
                    log::String("lease", cfg_.LockNamespace + "/" + cfg_.LockName));
    }
    return false;
  }

  // Gives the Lease up at once, if it is still ours.
  void Release() {
    auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(),
                                                 std::chrono::duration_cast<ctx::Duration>(cfg_.RenewDeadline));
    auto got = client_->GetLease(c, cfg_.LockNamespace, cfg_.LockName);
    if (!got.ok() || got->holderIdentity.value_or("") != cfg_.Identity) return;
    Lease lease = std::move(*got);
    Time now = cfg_.Clock->WallNow();
    lease.holderIdentity = "";
    lease.leaseDurationSeconds = 1;
    lease.renewTime = now;
    lease.acquireTime = now;
    auto updated = client_->UpdateLease(c, cfg_.LockNamespace, lease);
    if (updated.ok()) Observe(*updated, cfg_.Clock->WallNow());
  }

  // Records the Lease as seen; the expiry clock restarts whenever its content changes.
  void Observe(const Lease& l, Time now) {
    sync::MutexLock g(mu_);
    bool changed = l.holderIdentity != observed_.holderIdentity || l.renewTime != observed_.renewTime ||
                   l.acquireTime != observed_.acquireTime || l.leaseTransitions != observed_.leaseTransitions ||
                   l.leaseDurationSeconds != observed_.leaseDurationSeconds || !observedOnce_;
    if (changed) {
      observed_ = l;
      observedTime_ = now;
      observedOnce_ = true;
    }
  }

  void ReportTransition() {
    std::string holder;
    {
      sync::MutexLock l(mu_);
      holder = observed_.holderIdentity.value_or("");
      if (holder.empty() || holder == reported_) return;
      reported_ = holder;
    }
    if (notifier_) notifier_->Push(holder);
  }

  std::shared_ptr<Client> client_;
  LeaderElectionConfig cfg_;
  mutable sync::Mutex mu_;
  Lease observed_ QV_GUARDED_BY(mu_);
  Time observedTime_ QV_GUARDED_BY(mu_){};
  bool observedOnce_ QV_GUARDED_BY(mu_) = false;
  std::string reported_ QV_GUARDED_BY(mu_);
  bool ran_ QV_GUARDED_BY(mu_) = false;
  std::atomic<bool> leading_{false};
  Notifier* notifier_ = nullptr;  // set during Run, used only by Run's thread
  // The failure report's rate limit; Run's thread only.
  bool warned_ = false;
  Time lastWarn_{};
};

}  // namespace

errors::Result<std::unique_ptr<LeaderElector>> LeaderElector::New(std::shared_ptr<Client> client,
                                                                  LeaderElectionConfig cfg) {
  using namespace std::chrono;
  if (!client) return errors::New("leader election needs a client");
  if (cfg.LeaseDuration <= cfg.RenewDeadline) return errors::New("leaseDuration must be greater than renewDeadline");
  if (duration<double>(cfg.RenewDeadline).count() <= kJitterFactor * duration<double>(cfg.RetryPeriod).count()) {
    return errors::New("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  if (cfg.LeaseDuration <= milliseconds(0)) return errors::New("leaseDuration must be greater than zero");
  if (cfg.RenewDeadline <= milliseconds(0)) return errors::New("renewDeadline must be greater than zero");
  if (cfg.RetryPeriod <= milliseconds(0)) return errors::New("retryPeriod must be greater than zero");
  if (!cfg.Callbacks.OnStartedLeading) return errors::New("OnStartedLeading callback must not be nil");
  if (!cfg.Callbacks.OnStoppedLeading) return errors::New("OnStoppedLeading callback must not be nil");
  if (cfg.LockName.empty() || cfg.LockNamespace.empty()) return errors::New("Lock must not be nil.");
  if (cfg.Identity.empty()) return errors::New("Lock identity is empty");
  return std::unique_ptr<LeaderElector>(new LeaseElector(std::move(client), std::move(cfg)));
}

}  // namespace qv::k8s
