// The daemon's Prometheus metrics: one registry with every family, served over HTTP on its own
// address. Every method is thread-safe and cheap (atomic updates after a short lookup), so it can
// sit on the RPC path and in the watcher's handlers. Callers hold a std::shared_ptr<Metrics> that
// may be null (metrics off, tests): `if (m) m->IncFlagWatchRestarts();`.
//
// This header stays free of prometheus-cpp headers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace qv::metrics {

// How far the namespaces are from their wanted state, as the watcher's caches show them.
struct NamespaceTally {
  double inScope = 0;
  double provisioned = 0;  // the copy at the source's data, every account in scope with the reference
  double wanting = 0;      // in scope and wanting a repair
  double outOfScope = 0;
};

struct BuildInfo {
  std::string version;
  std::string commit;
};

class Metrics {
 public:
  // A registry with every family below; qv_registry_adm_build_info{version,commit} is 1.
  static std::shared_ptr<Metrics> New(const BuildInfo& build);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Serves /metrics on "host:port" ("[::1]:port" for IPv6) until the Metrics is destroyed. Errors:
  // "failed to serve metrics: ..." (empty address, address in use, already serving).
  errors::Error Serve(const std::string& address);
  // The text exposition format, as /metrics answers.
  std::string Render() const;

  // qv_registry_adm_rpc_requests_total{method,code} and qv_registry_adm_rpc_duration_seconds{method}.
  // `code` is a gRPC status code number; the label holds its name ("OK", "Canceled", "Internal").
  void ObserveRPC(std::string_view method, int code, double seconds);
  // qv_registry_adm_leader and qv_registry_adm_watching: 1 or 0.
  void SetLeading(bool leading);
  void SetWatching(bool watching);
  // qv_registry_adm_flag_watch_restarts_total.
  void IncFlagWatchRestarts();
  // qv_registry_adm_notifications_total{handler,outcome}; outcome is skipped, repaired or failed.
  void IncNotification(std::string_view handler, std::string_view outcome);
  // qv_registry_adm_repair_latency_seconds: from the notification to the written repair.
  void ObserveRepairLatency(double seconds);
  // qv_registry_adm_handler_queue_length{handler}.
  void SetQueueLength(std::string_view handler, double n);
  // qv_registry_adm_mutex_wait_seconds and qv_registry_adm_mutex_lock_failures_total.
  void ObserveLockWait(double seconds);
  void IncLockFailures();
  // qv_registry_adm_etcd_session_recreations_total.
  void IncSessionRecreations();
  // qv_registry_adm_informer_relists_total{kind} and qv_registry_adm_informer_resyncs_total{kind}.
  void IncInformerRelists(std::string_view kind);
  void IncInformerResyncs(std::string_view kind);
  // qv_registry_adm_startup_walk_duration_seconds.
  void ObserveStartupWalk(double seconds);
  // qv_registry_adm_reconcile_repairs_total.
  void IncReconcileRepairs();
  // qv_registry_adm_namespaces_slowed: namespaces whose repairs wait because they keep being
  // changed back.
  void SetSlowedNamespaces(double n);
  // qv_registry_adm_namespaces{state}: state in_scope, provisioned, wanting, out_of_scope; counted
  // by `tally` at each scrape (and Render). Empty: the series read 0. Set and cleared by the watcher
  // as its caches come and go; a clear waits for a scrape in progress.
  void SetNamespaceTally(std::function<NamespaceTally()> tally);

  struct Impl;
  explicit Metrics(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The label text of a gRPC status code number ("OK", "Canceled", ..., "Unauthenticated");
// the number itself for codes outside 0..16.
std::string CodeName(int code);

}  // namespace qv::metrics
