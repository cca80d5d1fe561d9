// Leader election on a coordination.k8s.io/v1 Lease, written with optimistic concurrency.
//
// A candidate tries to acquire the Lease every RetryPeriod (plus a random delay of up to
// 1.2 x RetryPeriod); the leader renews every RetryPeriod and stops leading when it could not
// renew for RenewDeadline. With ReleaseOnCancel, a leader whose context ends gives the Lease up
// at once. An elector runs once: after Run returns it does not stand again.
//
//   auto le = k8s::LeaderElector::New(client, cfg);     // validates the durations and identity
//   if (!le.ok()) ...;
//   (*le)->Run(ctx);                                    // blocks until the election ends
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/clock/clock.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/client.h"
#include "pkg/log/log.h"

namespace qv::k8s {

struct LeaderCallbacks {
  // In a thread of its own, with a context that ends when leadership ends.
  std::function<void(const ctx::Context& leaderCtx)> OnStartedLeading;
  // When the election ends, whether or not this candidate ever led.
  std::function<void()> OnStoppedLeading;
  // In a thread of its own, each time the observed holder changes (also to this candidate).
  std::function<void(const std::string& identity)> OnNewLeader;
};

struct LeaderElectionConfig {
  std::string LockName;
  std::string LockNamespace;
  std::string Identity;
  std::chrono::milliseconds LeaseDuration{0};
  std::chrono::milliseconds RenewDeadline{0};
  std::chrono::milliseconds RetryPeriod{0};
  bool ReleaseOnCancel = false;
  LeaderCallbacks Callbacks;
  // While the Lease cannot be read, taken or renewed, a Warn "failed to acquire or renew lease"
  // with the cause, at most once per RetryPeriod. The default logger discards it.
  log::Logger Log;
  // Time (its wall time is the Lease's) and the waits between attempts; empty: the system's.
  std::shared_ptr<clock::Clock> Clock;
};

// Thread rules: Run blocks the calling thread; IsLeader and GetLeader may be called from any
// thread meanwhile. No lock of the elector is held while a callback runs: OnStartedLeading and
// OnNewLeader have threads of their own, OnStoppedLeading runs on Run's thread.
class LeaderElector {
 public:
  // Refuses LeaseDuration <= RenewDeadline, RenewDeadline <= 1.2 x RetryPeriod, RetryPeriod <= 0,
  // an empty identity, an empty lock name or namespace, and a missing OnStartedLeading or
  // OnStoppedLeading callback.
  static errors::Result<std::unique_ptr<LeaderElector>> New(std::shared_ptr<Client> client, LeaderElectionConfig cfg);
  virtual ~LeaderElector() = default;

  // Stands in the election until `c` is done or leadership is lost; returns after
  // OnStoppedLeading and after the leading callback's thread has ended.
  virtual void Run(const ctx::Context& c) = 0;
  virtual bool IsLeader() const = 0;
  virtual std::string GetLeader() const = 0;  // last observed holder
};

}  // namespace qv::k8s
