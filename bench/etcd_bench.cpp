// What every watcher notification pays for the coordination store: one lock, version lookup and
// unlock cycle of the resource locker, against the same three etcd round trips made bare on one
// connection; and plain Put/Get latency. Runs its own throwaway etcd on loopback.
//
//   build/bench/etcd_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <iostream>

#include "internal/pkg/coordination/etcd_resource_locker.h"
#include "test/etcd/etcd_test_server.h"
#include "pkg/etcd/mutex.h"

namespace {

using namespace std::chrono_literals;
using namespace qv;

// Points at the server on main's stack. Shared() reads it once, on its first call, so that call
// must come while main still has it set.
etcd::testing::EtcdServer* g_server = nullptr;

struct Setup {
  std::shared_ptr<etcd::Client> client;
  std::shared_ptr<etcd::Session> session;
  std::shared_ptr<coordination::EtcdResourceLocker> locker;
  std::string ownKey;
};

// The static is initialised once, on the first call, and the benchmarks then share its client,
// session and locker. They call it ahead of their timing loops, so connecting is not part of any
// measured iteration.
Setup& Shared() {
  static Setup s = [] {
    Setup s;
    s.client = g_server->NewClient();
    auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 5s);
    s.session = *etcd::Session::New(s.client, c);
    s.locker = std::make_shared<coordination::EtcdResourceLocker>(
        s.client, 5s, coordination::newEtcdMutex(s.session, coordination::DistributedMutexPrefix));
    // A temporary mutex on the same session and prefix, made only to learn its key name. The bare
    // transactions put and delete this key themselves.
    s.ownKey = etcd::Mutex(s.session, coordination::DistributedMutexPrefix).Key();
    (void)s.client->Put(c, "uid-bench", "4711");
    return s;
  }();
  return s;
}

// Keeps the context and drops the cancel function that comes with it, so the deadline alone ends
// it. Calling this inside the loops gives each iteration a fresh 5 s instead of one limit for the
// whole run.
ctx::Context Limit() { return ctx::Context::WithTimeout(ctx::Context::Background(), 5s).first; }

void BM_LockVersionUnlockCycle(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    // SkipWithError marks the run as failed but does not leave the function, so the unlock below
    // is still tried after a failed lookup.
    if (auto e = s.locker->LockDistributedMutex(ctx::Context::Background())) state.SkipWithError(e.what());
    auto v = s.locker->GetResourceVersion(ctx::Context::Background(), "uid-bench");
    if (!v.ok()) state.SkipWithError(v.error().what());
    if (auto e = s.locker->UnlockDistributedMutex(ctx::Context::Background())) state.SkipWithError(e.what());
  }
}
// The cycle mostly waits for etcd, which costs this thread little CPU time; wall-clock time
// therefore has to drive the iteration count and the reported figure.
BENCHMARK(BM_LockVersionUnlockCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same requests the cycle sends when the lock is free: the create-if-absent transaction,
// the range with limit 1 and the delete.
void BM_BareRoundTrips(benchmark::State& state) {
  auto& s = Shared();
  const std::string pfx = std::string(coordination::DistributedMutexPrefix) + "/";
  // Ascending creation order with a limit of 1 returns the oldest key under the prefix, which is
  // the lock's holder. For a prefix "p/" the range stops before "p0", since '0' is the byte after
  // '/'.
  etcd::RangeOp owner{.Key = pfx, .RangeEnd = etcd::PrefixRangeEnd(pfx), .Limit = 1,
                      .Order = etcd::SortOrder::kAscend, .Target = etcd::SortTarget::kCreate};
  for (auto _ : state) {
    auto c = Limit();
    // A create revision of 0 means the key does not exist. Then it is put under the session's
    // lease, otherwise it is read; either branch also reads the owner, so one round trip answers
    // both questions.
    auto t = s.client->Txn(c, {etcd::Compare::CreateRevision(s.ownKey, etcd::Compare::Result::kEqual, 0)},
                           {etcd::PutOp{s.ownKey, "", s.session->LeaseID()}, owner},
                           {etcd::RangeOp{.Key = s.ownKey}, owner});
    if (!t.ok()) state.SkipWithError(t.error().what());
    auto g = s.client->Get(c, "uid-bench", 1);
    if (!g.ok()) state.SkipWithError(g.error().what());
    // Without this delete the next iteration would find the key present and time the read branch
    // instead of the put.
    auto d = s.client->Delete(c, s.ownKey);
    if (!d.ok()) state.SkipWithError(d.error().what());
  }
}
BENCHMARK(BM_BareRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both of the above in alternation, timed apart, so that both see the same machine load; the
// counters give the mean of each and the cycle's overhead over the bare round trips.
void BM_CycleVsBare(benchmark::State& state) {
  auto& s = Shared();
  const std::string pfx = std::string(coordination::DistributedMutexPrefix) + "/";
  etcd::RangeOp owner{.Key = pfx, .RangeEnd = etcd::PrefixRangeEnd(pfx), .Limit = 1,
                      .Order = etcd::SortOrder::kAscend, .Target = etcd::SortTarget::kCreate};
  using Clock = std::chrono::steady_clock;
  Clock::duration cycle{}, bare{};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = s.locker->LockDistributedMutex(ctx::Context::Background()).ok();
    // The call stands left of && so that it runs even after an earlier failure; the other way
    // round a failed lock would skip the remaining requests and shorten the cycle.
    ok = s.locker->GetResourceVersion(ctx::Context::Background(), "uid-bench").ok() && ok;
    ok = s.locker->UnlockDistributedMutex(ctx::Context::Background()).ok() && ok;
    // One reading ends the cycle and starts the bare part, so no time falls between the two.
    auto t1 = Clock::now();
    auto c = Limit();
    ok = s.client->Txn(c, {etcd::Compare::CreateRevision(s.ownKey, etcd::Compare::Result::kEqual, 0)},
                       {etcd::PutOp{s.ownKey, "", s.session->LeaseID()}, owner},
                       {etcd::RangeOp{.Key = s.ownKey}, owner}).ok() && ok;
    ok = s.client->Get(c, "uid-bench", 1).ok() && ok;
    ok = s.client->Delete(c, s.ownKey).ok() && ok;
    auto t2 = Clock::now();
    if (!ok) state.SkipWithError("request failed");
    cycle += t1 - t0;
    bare += t2 - t1;
    ++n;
  }
  if (n > 0) {
    double cycleUs = std::chrono::duration<double, std::micro>(cycle).count() / n;
    double bareUs = std::chrono::duration<double, std::micro>(bare).count() / n;
    state.counters["cycle_us"] = cycleUs;
    state.counters["bare_us"] = bareUs;
    // Extra time as a percentage of the bare time: 330 us against 300 us gives 10.
    state.counters["overhead_pct"] = 100.0 * (cycleUs - bareUs) / bareUs;
  }
}
// The time column covers both halves of an iteration together; the comparison is in the counters.
BENCHMARK(BM_CycleVsBare)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Put(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    auto r = s.client->Put(Limit(), "bench-put", "12345");
    if (!r.ok()) state.SkipWithError(r.error().what());
  }
}
BENCHMARK(BM_Put)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reads the key that Shared() stored, so it does not depend on BM_Put having run.
void BM_Get(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    auto r = s.client->Get(Limit(), "uid-bench", 1);
    if (!r.ok()) state.SkipWithError(r.error().what());
  }
}
BENCHMARK(BM_Get)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    etcd::testing::EtcdServer server;
    g_server = &server;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The session is closed while the server is still running and g_server is still set. If a
    // filter selected no benchmark, this is the first call of Shared() and builds the fixture
    // here.
    if (Shared().session) (void)Shared().session->Close(Limit());
    g_server = nullptr;
  } catch (const std::exception& e) {
    std::cerr << "etcd_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
