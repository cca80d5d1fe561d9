// The work queue's idle cost: how often a Take waiting for a name that backs off wakes up before
// the name is due, and how late it hands the name out once it is. Prints its figures.
//
// The queue reads its clock once per look at its state, so a clock that counts its reads counts
// the wake-ups.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "internal/pkg/watcher/work_queue.h"

namespace {

using namespace std::chrono_literals;
using namespace qv;

class CountingClock final : public clock::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    reads.fetch_add(1);
    return clock::Real()->Now();
  }
  std::chrono::system_clock::time_point WallNow() const override { return clock::Real()->WallNow(); }
  std::pair<ctx::Context, ctx::CancelFunc> WithTimeout(const ctx::Context& parent,
                                                       std::chrono::nanoseconds d) const override {
    return clock::Real()->WithTimeout(parent, d);
  }
  bool Sleep(const ctx::Context& c, std::chrono::nanoseconds d) const override { return clock::Real()->Sleep(c, d); }
  mutable std::atomic<uint64_t> reads{0};
};

}  // namespace

int main() {
  constexpr auto kBackOff = 3s;  // the name's retry wait
  auto clk = std::make_shared<CountingClock>();
  watcher::WorkQueue::Options opts;
  opts.waits.nameRetryInitial = kBackOff;
  opts.nameRetryMax = kBackOff;
  opts.clock = clk;
  watcher::WorkQueue q(opts);
  q.Add("a");
  (void)q.Take();
  q.Retry("a");  // due after half to all of kBackOff
  const auto retried = std::chrono::steady_clock::now();

  const uint64_t before = clk->reads.load();
  auto taken = std::async(std::launch::async, [&] { return q.Take(); });
  constexpr auto kIdle = 1s;  // shorter than the shortest draw
  std::this_thread::sleep_for(kIdle);
  const uint64_t idleReads = clk->reads.load() - before;
  const auto names = taken.get();
  const auto waited = std::chrono::steady_clock::now() - retried;
  q.Done("a");
  q.ShutDown();

  std::printf("idle wake-ups while a name backs off: %.1f/s (%llu clock reads in %.1f s, the first look included)\n",
              double(idleReads > 0 ? idleReads - 1 : 0) / std::chrono::duration<double>(kIdle).count(),
              static_cast<unsigned long long>(idleReads), std::chrono::duration<double>(kIdle).count());
  std::printf("handed out after %.3f s (due within %.1f-%.1f s): %s\n", std::chrono::duration<double>(waited).count(),
              std::chrono::duration<double>(kBackOff).count() / 2, std::chrono::duration<double>(kBackOff).count(),
              names.size() == 1 ? "ok" : "WRONG");
  return names.size() == 1 ? 0 : 1;
}
