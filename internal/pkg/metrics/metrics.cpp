/*
 * Registers the daemon's Prometheus metrics, updates them through small setters and hands them out
 * over HTTP or as text. Metrics::New builds an Impl whose member initialisers register the
 * families; the setters then write to a fixed series or find a labelled one through Series. Both
 * ways out, the /metrics endpoint started by Serve and the text from Render, go through
 * Impl::collect, which first recounts the namespaces with the callback given to SetNamespaceTally.
 * Serve is optional and can succeed only once per object.
 */
#include "internal/pkg/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>
#include "pkg/sync/mutex.h"

namespace qv::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The series of one labelled family, found by their label values joined with NUL. Family::Add
// builds a label map and takes the family's lock on every call; this keeps the common case to a
// shared lock and one hash lookup.
template <class T>
class Series {
 public:
  // The order of labelNames fixes the order in which get() takes its values. The buckets matter
  // only to histograms; counters and gauges leave them empty.
  Series(Family<T>& family, std::vector<std::string> labelNames, Histogram::BucketBoundaries buckets = {})
      : family_(family), names_(std::move(labelNames)), buckets_(std::move(buckets)) {}

  // Pass exactly one value per label name, in the same order. The first call with new values
  // creates the series; later calls return the same one, which the caller updates after the lock
  // is released.
  T& get(std::initializer_list<std::string_view> values) {
    std::string key;
    for (auto v : values) {
      key.append(v);
      // The NUL after each value keeps neighbours apart: without it {"a", "bc"} and {"ab", "c"}
      // would both give "abc" and share one series.
      key.push_back('\0');
    }
    {
      sync::ReaderLock l(mu_);
      if (auto it = cache_.find(key); it != cache_.end()) return *it->second;
    }
    std::map<std::string, std::string> labels;
    size_t i = 0;
    // Pairs values with names by position: for names {"method", "code"}, the values {"M",
    // "NotFound"} give method="M" and code="NotFound".
    for (auto v : values) labels.emplace(names_[i++], std::string(v));
    sync::WriterLock l(mu_);
    // Another thread may have added the series between the release of the shared lock and the
    // taking of this one, so look again before calling Add.
    if (auto it = cache_.find(key); it != cache_.end()) return *it->second;
    T* series;
    // Chosen at compile time because only a histogram's Add takes bucket boundaries.
    if constexpr (std::is_same_v<T, Histogram>) {
      series = &family_.Add(labels, buckets_);
    } else {
      series = &family_.Add(labels);
    }
    cache_.emplace(std::move(key), series);
    return *series;
  }

 private:
  Family<T>& family_;
  const std::vector<std::string> names_;
  const Histogram::BucketBoundaries buckets_;
  sync::SharedMutex mu_;
  // The pointers are borrowed: the family owns the series, and nothing here removes one, so an
  // entry stays valid while the family lives.
  std::unordered_map<std::string, T*> cache_ QV_GUARDED_BY(mu_);
};

constexpr const char* kPrefix = "qv_registry_adm_";

Family<Counter>& counter(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(kPrefix + name).Help(help).Register(r);
}
Family<Gauge>& gauge(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(kPrefix + name).Help(help).Register(r);
}
// No buckets here: prometheus-cpp takes them at each Add, so they are passed there, directly or
// through Series.
Family<Histogram>& histogram(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return prometheus::BuildHistogram().Name(kPrefix + name).Help(help).Register(r);
}

// Seconds: RPCs and repairs run from milliseconds (a no-op) to the 60 s client deadline.
const Histogram::BucketBoundaries kCallBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// The mutex wait is bounded by the etcd request timeout (5 s by default).
const Histogram::BucketBoundaries kLockBuckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// A start-up walk over every namespace: seconds to minutes on large clusters.
const Histogram::BucketBoundaries kWalkBuckets = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

}  // namespace

// Members are initialised from top to bottom and destroyed in reverse, and several depend on that
// order.
struct Metrics::Impl {
  // Must stay first: the initialisers below register their families in it.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  Series<Counter> rpcRequests{counter(*registry, "rpc_requests_total", "RPCs handled, by method and gRPC status code."),
                              {"method", "code"}};
  Series<Histogram> rpcDuration{
      histogram(*registry, "rpc_duration_seconds", "Time from an RPC's arrival to its response, by method."),
      {"method"},
      kCallBuckets};
  // Add({}) makes the single series of an unlabelled family at once, so it is exported as 0 before
  // its first update; a labelled series appears only after its first get().
  Gauge& leader = gauge(*registry, "leader", "1 while this replica holds the leader Lease, else 0.").Add({});
  Gauge& watching = gauge(*registry, "watching", "1 while this replica's informers watch the cluster, else 0.").Add({});
  Counter& flagWatchRestarts =
      counter(*registry, "flag_watch_restarts_total", "Restarts of the watch on the etcd flag key.").Add({});
  Series<Counter> notifications{
      counter(*registry, "notifications_total", "Watcher notifications, by handler and outcome (skipped, repaired, failed)."),
      {"handler", "outcome"}};
  Histogram& repairLatency =
      histogram(*registry, "repair_latency_seconds", "Time from a notification to its written repair.").Add({}, kCallBuckets);
  Series<Gauge> queueLength{gauge(*registry, "handler_queue_length", "Notifications waiting for a handler."),
                            {"handler"}};
  Histogram& lockWait =
      histogram(*registry, "mutex_wait_seconds", "Time spent acquiring the distributed mutex.").Add({}, kLockBuckets);
  Counter& lockFailures =
      counter(*registry, "mutex_lock_failures_total", "Failed attempts to acquire the distributed mutex.").Add({});
  Counter& sessionRecreations =
      counter(*registry, "etcd_session_recreations_total", "etcd sessions re-created after their lease was lost.").Add({});
  Series<Counter> relists{counter(*registry, "informer_relists_total", "Informer relists (full lists after the first), by kind."),
                          {"kind"}};
  Series<Counter> resyncs{counter(*registry, "informer_resyncs_total", "Informer resyncs, by kind."), {"kind"}};
  Histogram& startupWalk = histogram(*registry, "startup_walk_duration_seconds",
                                     "Duration of the walk over existing objects when watching starts.")
                               .Add({}, kWalkBuckets);
  Counter& reconcileRepairs =
      counter(*registry, "reconcile_repairs_total", "Repairs made by periodic reconciliation rather than a notification.")
          .Add({});
  Gauge& slowedNamespaces =
      gauge(*registry, "namespaces_slowed", "Namespaces whose repairs are slowed because they keep being changed back.")
          .Add({});

  Series<Gauge> namespaces{
      gauge(*registry, "namespaces",
            "Namespaces by state: in_scope, provisioned, wanting (a repair), out_of_scope; from the watcher's caches."),
      {"state"}};
  sync::Mutex tallyMu;
  std::function<NamespaceTally()> tally QV_GUARDED_BY(tallyMu);

  // Refreshes the counted gauges, then collects: what a scrape reads is counted at the scrape.
  std::vector<prometheus::MetricFamily> collect() {
    NamespaceTally t;
    {
      sync::MutexLock l(tallyMu);
      // Runs under tallyMu, so the callback must not call SetNamespaceTally, which would wait for
      // the same mutex. With no callback set, the gauges get the values of a default-made
      // NamespaceTally.
      if (tally) t = tally();
    }
    namespaces.get({"in_scope"}).Set(t.inScope);
    namespaces.get({"provisioned"}).Set(t.provisioned);
    namespaces.get({"wanting"}).Set(t.wanting);
    namespaces.get({"out_of_scope"}).Set(t.outOfScope);
    return registry->Collect();
  }
  // Lets the exposer call Impl::collect instead of reading the registry directly, which would
  // export stale namespace gauges. The raw pointer holds because the Impl stays at one heap
  // address; only the unique_ptr to it moves.
  struct Refreshing : prometheus::Collectable {
    explicit Refreshing(Impl* impl) : impl(impl) {}
    std::vector<prometheus::MetricFamily> Collect() const override { return impl->collect(); }
    Impl* impl;
  };
  // Held here because the exposer keeps only a weak pointer to what is registered with it.
  std::shared_ptr<Refreshing> refreshing = std::make_shared<Refreshing>(this);

  sync::Mutex serveMu;
  // Declared last so that it is destroyed first: the HTTP server stops before the metrics its
  // scrapes read are gone.
  std::unique_ptr<prometheus::Exposer> exposer QV_GUARDED_BY(serveMu);
};

Metrics::Metrics(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as deleting it through the unique_ptr requires.
Metrics::~Metrics() = default;

std::shared_ptr<Metrics> Metrics::New(const BuildInfo& build) {
  auto impl = std::make_unique<Impl>();
  // The information is in the labels; the constant 1 only gives them a sample to hang on. The
  // registry keeps the family, so no reference is stored.
  gauge(*impl->registry, "build_info", "Version and git commit of the running binary; always 1.")
      .Add({{"version", build.version}, {"commit", build.commit}})
      .Set(1);
  return std::make_shared<Metrics>(std::move(impl));
}

errors::Error Metrics::Serve(const std::string& address) {
  const char* kFail = "failed to serve metrics";
  if (address.empty()) return errors::Wrap(kFail, errors::New("empty address"));
  // Held to the end, so of two calls at once the second finds the exposer set and gets "already
  // serving".
  sync::MutexLock l(impl_->serveMu);
  if (impl_->exposer) return errors::Wrap(kFail, errors::New("already serving"));
  try {
    // One worker thread: a scrape is small and scrapers are few.
    auto exposer = std::make_unique<prometheus::Exposer>(address, 1);
    exposer->RegisterCollectable(impl_->refreshing, "/metrics");
    // Stored only after construction and registration have both succeeded, so a failed call leaves
    // nothing behind and Serve may be called again.
    impl_->exposer = std::move(exposer);
  } catch (const std::exception& e) {
    // civetweb reports a failed bind only as a missing context.
    return errors::Wrap(kFail, errors::New("listen " + address + ": " + e.what()));
  }
  return {};
}

std::string Metrics::Render() const {
  // Needs no running server, and counts the namespaces afresh just as a scrape does.
  return prometheus::TextSerializer().Serialize(impl_->collect());
}

void Metrics::ObserveRPC(std::string_view method, int code, double seconds) {
  // The string from CodeName lives until the end of this statement, so the view of it stays valid
  // throughout get(). Durations are kept by method alone, so failed and successful calls share a
  // histogram.
  impl_->rpcRequests.get({method, CodeName(code)}).Increment();
  impl_->rpcDuration.get({method}).Observe(seconds);
}
void Metrics::SetLeading(bool leading) { impl_->leader.Set(leading ? 1 : 0); }
void Metrics::SetWatching(bool watching) { impl_->watching.Set(watching ? 1 : 0); }
void Metrics::IncFlagWatchRestarts() { impl_->flagWatchRestarts.Increment(); }
void Metrics::IncNotification(std::string_view handler, std::string_view outcome) {
  impl_->notifications.get({handler, outcome}).Increment();
}
void Metrics::ObserveRepairLatency(double seconds) { impl_->repairLatency.Observe(seconds); }
// Replaces the last value, so pass the current length, not a change.
void Metrics::SetQueueLength(std::string_view handler, double n) { impl_->queueLength.get({handler}).Set(n); }
void Metrics::ObserveLockWait(double seconds) { impl_->lockWait.Observe(seconds); }
void Metrics::IncLockFailures() { impl_->lockFailures.Increment(); }
void Metrics::IncSessionRecreations() { impl_->sessionRecreations.Increment(); }
void Metrics::IncInformerRelists(std::string_view kind) { impl_->relists.get({kind}).Increment(); }
void Metrics::IncInformerResyncs(std::string_view kind) { impl_->resyncs.get({kind}).Increment(); }
void Metrics::ObserveStartupWalk(double seconds) { impl_->startupWalk.Observe(seconds); }
void Metrics::IncReconcileRepairs() { impl_->reconcileRepairs.Increment(); }
void Metrics::SetSlowedNamespaces(double n) { impl_->slowedNamespaces.Set(n); }
void Metrics::SetNamespaceTally(std::function<NamespaceTally()> tally) {
  // Waits for a count in progress. Once this returns, the previous callback is no longer running,
  // so passing an empty function first lets its owner be destroyed.
  sync::MutexLock l(impl_->tallyMu);
  impl_->tally = std::move(tally);
}

std::string CodeName(int code) {
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  // The index is the gRPC status code: 5 gives "NotFound" and 16 "Unauthenticated", while 17 or -1
  // falls through and is returned as its digits.
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return std::to_string(code);
}

}  // namespace qv::metrics
