// The cost of one metrics update on the paths that make them: an RPC's count and duration, and a
// watcher notification, alone and from several threads at once (labelled series are looked up
// under a shared lock).
#include <benchmark/benchmark.h>

#include "internal/pkg/metrics/metrics.h"

namespace {

std::shared_ptr<qv::metrics::Metrics> shared() {
  static auto m = qv::metrics::Metrics::New({"bench", "none"});
  return m;
}

void BM_ObserveRPC(benchmark::State& state) {
  auto m = shared();
  for (auto _ : state) m->ObserveRPC("CreateRegistriesIntegration", 0, 0.0004);
}
BENCHMARK(BM_ObserveRPC)->Threads(1)->Threads(4);

void BM_IncNotification(benchmark::State& state) {
  auto m = shared();
  for (auto _ : state) m->IncNotification("secret", "repaired");
}
BENCHMARK(BM_IncNotification)->Threads(1)->Threads(4);

void BM_SetLeading(benchmark::State& state) {
  auto m = shared();
  bool v = false;
  for (auto _ : state) m->SetLeading(v = !v);
}
BENCHMARK(BM_SetLeading);

}  // namespace

BENCHMARK_MAIN();
