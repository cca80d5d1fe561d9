// The watcher's settings and the waits of its retry loops.
#pragma once

#include <chrono>
#include <memory>

#include "internal/pkg/config/config.h"
#include "internal/pkg/coordination/mutex_scope.h"
#include "internal/pkg/scope/scope.h"
#include "internal/pkg/watcher/work_queue.h"
#include "pkg/clock/clock.h"
#include "pkg/k8s/leaderelection.h"

namespace qv::watcher {

// Waits of the watcher's retry loops.
struct WatcherTiming {
  // The flag key's read-and-watch, after a failed check or an ended watch.
  std::chrono::milliseconds FlagRetryInitial{500};
  std::chrono::milliseconds FlagRetryMax{30000};
  // A watch that ran this long was healthy: the next failure starts the back-off afresh.
  std::chrono::milliseconds HealthyAfter{60000};
  // startWatching after a failure.
  std::chrono::milliseconds StartRetryInitial{500};
  std::chrono::milliseconds StartRetryMax{30000};
  // The work queue's: a name's retry, the hold after a failed lock, the damping of fights. A
  // slowed name is forgotten after a resync period without a repair.
  QueueWaits Queue;
};

// The watcher's settings, from the configuration's "kubernetes" section.
struct WatcherOptions {
  // event_handler.resync_period: the informers' resync period.
  std::chrono::seconds ResyncPeriod{config::kDefaultResyncPeriodSec};
  // etcd.request_timeout: how long the watcher's own work waits for the mutex.
  std::chrono::seconds RequestTimeout{config::kDefaultEtcdRequestTimeoutSec};
  // kubernetes.write_timeout and kubernetes.write_settle_time: the repairs' writes under the hold.
  coordination::WriteLimits Writes;
  // leader_election: the lock's name and namespace and the three durations. These have no
  // defaults: empty values are refused when the election starts. An empty identity is the host
  // name; the callbacks, the clock and the release on cancel are the watcher's own.
  k8s::LeaderElectionConfig LeaderElection;
  WatcherTiming Timing;
  // The namespaces and accounts the watcher keeps (dorvo_integration.namespaces, .service_accounts):
  // its informers watch what this needs, and nothing out of it is written.
  scope::Scope Scope;
  // The time of the retry waits, the election and the work queue; empty: the system's.
  std::shared_ptr<clock::Clock> Clock;
};

}  // namespace qv::watcher
