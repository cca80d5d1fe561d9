// The Lease election and the leader's watch loop: a set of informers runs while the flag key exists.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <thread>

#include "internal/pkg/kubernetes/authsecret.h"
#include "internal/pkg/watcher/watcher.h"
#include "pkg/backoff/backoff.h"
#include "pkg/k8s/client.h"
#include "pkg/k8s/leaderelection.h"
#include "pkg/sync/mutex.h"

namespace qv::watcher {

namespace {

errors::Result<std::string> hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errors::FromErrno("gethostname", errno);
  std::string name(buf);
  if (name.empty()) return errors::New("the host name is empty");
  return name;
}

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return std::to_string(double(d.count()) / 1000.0);
}

}  // namespace

// ---- election ---------------------------------------------------------------------------------

errors::Error SecretsWatcher::checkElectionSettings(const k8s::LeaderElectionConfig& s) {
  const std::string prefix = "kubernetes.leader_election.";
  std::vector<std::string> faults;
  if (s.LockName.empty()) faults.push_back("\"" + prefix + "lock_name\" must not be empty");
  if (s.LockNamespace.empty()) faults.push_back("\"" + prefix + "lock_namespace\" must not be empty");
  if (s.RetryPeriod.count() <= 0) {
    faults.push_back("\"" + prefix + "retry_period\" (" + seconds(s.RetryPeriod) + ") must be greater than 0");
  }
  if (double(s.RenewDeadline.count()) <= 1.2 * double(s.RetryPeriod.count())) {
    faults.push_back("\"" + prefix + "renew_deadline\" (" + seconds(s.RenewDeadline) + ") must be greater than 1.2 x \"" +
                     prefix + "retry_period\" (" + seconds(s.RetryPeriod) + ")");
  }
  if (s.LeaseDuration <= s.RenewDeadline) {
    faults.push_back("\"" + prefix + "lease_duration\" (" + seconds(s.LeaseDuration) + ") must be greater than \"" +
                     prefix + "renew_deadline\" (" + seconds(s.RenewDeadline) + ")");
  }
  if (faults.empty()) return {};
  std::string text = "invalid leader election configuration: ";
  for (size_t i = 0; i < faults.size(); i++) text += (i ? "; " : "") + faults[i];
  return errors::New(text);
}

errors::Error SecretsWatcher::StartWatcherWithLeaderElection(const ctx::Context& ctx) {
  k8s::LeaderElectionConfig s = opts_.LeaderElection;
  if (s.Identity.empty()) {
    auto host = hostname();
    if (!host.ok()) return errors::Wrap("failed to get hostname", host.error());
    s.Identity = *host;
  }
  // These values have no defaults: refuse to run rather than stand with an election that cannot work.
  if (auto err = checkElectionSettings(s)) return err;
  return runLeaderElection(ctx, s);
}

errors::Error SecretsWatcher::runLeaderElection(const ctx::Context& ctx, const k8s::LeaderElectionConfig& s) {
  const std::string identity = s.Identity;
  // A replica whose leadership is lost stands again: otherwise, after as many losses as there are
  // replicas (a frozen leader, an API server outage past the renew deadline), nobody would lead.
  // Terms never overlap: an elector's Run returns only after its leading thread, and with it the
  // watch loop and its informers, has ended.
  for (bool first = true;; first = false) {
    if (ctx.Done()) return {};
    if (!first) {
      log_.Info("stand for leader election again", log::String("identity", identity));
    }
    // One term: the leader ends it itself only if its watch loop fails for good.
    auto [termCtx, endTerm] = ctx::Context::WithCancel(ctx);
    k8s::LeaderElectionConfig cfg = s;
    cfg.ReleaseOnCancel = true;
    cfg.Log = log_;  // failing Lease requests are reported, not silent
    cfg.Clock = clock_;
    cfg.Callbacks.OnStartedLeading = [this, identity, endTerm = endTerm](const ctx::Context& leaderCtx) {
      log_.Info("start leading...", log::String("identity", identity));
      setLeading(true);
      if (auto err = Run(leaderCtx)) {
        log_.Error("failed to run secret watcher", err);
        endTerm();  // gives the Lease up; the replica stands again below
      }
      setLeading(false);
    };
    cfg.Callbacks.OnStoppedLeading = [this, identity] { log_.Info("leader lost", log::String("identity", identity)); };
    cfg.Callbacks.OnNewLeader = [this, identity](const std::string& holder) {
      if (holder == identity) {
        log_.Info("got the leader lock", log::String("identity", holder));
        return;
      }
      log_.Info("elected leader", "identity", holder);
    };

    auto elector = k8s::LeaderElector::New(k8s_, std::move(cfg));
    if (!elector.ok()) return errors::Wrap("failed to create leader election", elector.error());
    (*elector)->Run(termCtx);
    endTerm();
    // A short pause, so that a replica that keeps losing does not hammer the API server.
    if (clock_->Sleep(ctx, s.RetryPeriod)) return {};
  }
}

// ---- watch loop -------------------------------------------------------------------------------

errors::Error SecretsWatcher::Run(const ctx::Context& ctx) {
  // The notifier lives no longer than this loop: ending its context ends the etcd watch and any
  // send that nobody takes any more.
  auto [notifierCtx, endNotifier] = ctx::Context::WithCancel(ctx);
  channel::Channel<bool> notifyCh;
  std::jthread notifier([this, c = notifierCtx, &notifyCh] { watchAndNotifyKeyStatus(c, notifyCh); });

  // A start that failed is tried again after a back-off, unless a newer flag state comes first.
  backoff::Backoff retryStart(opts_.Timing.StartRetryInitial, opts_.Timing.StartRetryMax);
  bool retryPending = false;
  for (;;) {
    std::optional<bool> status;
    if (retryPending) {
      auto [waitCtx, endWait] = clock_->WithTimeout(ctx, retryStart.Next());
      status = notifyCh.Recv(waitCtx);
      endWait();
      if (!status) {
        if (ctx.Done() || notifyCh.Closed()) break;
        status = true;  // the back-off ran out: try again
      }
    } else {
      status = notifyCh.Recv(ctx);
      if (!status) break;
    }
    retryPending = false;
    if (!*status) {
      stopWatching();
      continue;
    }
    if (auto err = startWatching(ctx)) {
      // Leadership or the process ended while the caches were filling: not a failure.
      if (ctx.Done()) break;
      stopWatching();  // what was started goes, before the failure is told
      log_.Error("failed to run secret watcher", errors::Wrap("failed to start watching", err));
      retryPending = true;
      continue;
    }
    retryStart.Reset();
  }
  endNotifier();
  notifier.join();
  stopWatching();
  return {};
}

void SecretsWatcher::watchAndNotifyKeyStatus(const ctx::Context& ctx, channel::Channel<bool>& notifyCh) {
  struct CloseOnExit {
    channel::Channel<bool>& ch;
    ~CloseOnExit() { ch.Close(); }
  } closer{notifyCh};

  // The flag key is followed for as long as this replica leads: a failed check, a watch that
  // etcd ended (a restart, a compaction past the watched revision) or a broken connection is
  // followed by a new read of the key and a watch from that read's revision.
  backoff::Backoff retry(opts_.Timing.FlagRetryInitial, opts_.Timing.FlagRetryMax);
  for (;;) {
    const auto began = clock_->Now();
    errors::Error cause;
    auto state = resourceLocker_->IsKeyExists(ctx, SecretsWatcherEnabledKey);
    if (!state.ok()) {
      if (ctx.Done()) return;
      log_.Error("failed to check if key exists", state.error());
      cause = state.error();
    } else {
      if (!notifyCh.Send(ctx, state->exists)) return;
      // From the revision the check read: a change in between is not lost.
      cause = resourceLocker_->WatchKeyExists(ctx, SecretsWatcherEnabledKey, state->revision,
                                              [&](bool exists) { return notifyCh.Send(ctx, exists); });
      if (ctx.Done()) return;
      if (!cause) {
        static const errors::Error ended = errors::New("the flag key watch ended");
        cause = ended;
      }
    }
    if (clock_->Now() - began >= opts_.Timing.HealthyAfter) retry.Reset();
    const auto wait = retry.Next();
    log_.Warn("flag key watch interrupted, reading the key again", cause, "retryIn",
             std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    if (metrics_) metrics_->IncFlagWatchRestarts();
    if (clock_->Sleep(ctx, wait)) return;
  }
}

errors::Error SecretsWatcher::startWatching(const ctx::Context& leaderCtx) {
  {
    sync::MutexLock l(doneMu_);
    if (running_) {
      // Every create writes the flag key again; the running informers already see everything.
      log_.Debug("informers are already running, keep them");
      return {};
    }
  }
  log_.Info("start watching for new namespaces");
  auto made = InformerSet::New(log_, k8s_, resourceLocker_, opts_, metrics_, clock_);
  if (!made.ok()) return made.error();
  InformerSet* set = made->get();
  {
    // Installed before it starts: a start that fails is stopped like a running set.
    sync::MutexLock l(doneMu_);
    running_ = std::move(*made);
  }
  return set->Start(leaderCtx);
}

void SecretsWatcher::stopWatching() {
  std::unique_ptr<InformerSet> running;
  {
    sync::MutexLock l(doneMu_);
    running = std::move(running_);
  }
  if (!running) return;
  log_.Info("stop watching for new namespaces");
  running->Stop();
}

}  // namespace qv::watcher
