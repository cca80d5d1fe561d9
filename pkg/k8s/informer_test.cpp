// Informer behaviour against a scripted API (an in-memory list/watch source): ordering, relists
// after 410 and broken streams, tombstones, resync and stop.
#include "pkg/k8s/informer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>
#include <mutex>

#include "pkg/k8s/listwatch.h"
#include "test/fakes/fake_clock.h"
#include "test/wait/eventually.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;

// Namespaces with increasing resource versions, an event log, compaction and stream faults.
class FakeSource : public ListerWatcher<Namespace> {
 public:
  void Put(const std::string& name, const std::string& phase = "Active") {
    std::lock_guard<std::mutex> l(mu_);
    auto ns = std::make_shared<Namespace>();
    ns->metadata.name = name;
    ns->metadata.resourceVersion = std::to_string(++rv_);
    ns->phase = phase;
    bool existed = objects_.count(name) > 0;
    objects_[name] = ns;
    log_.push_back({existed ? EventType::kModified : EventType::kAdded, ns, ns->metadata.resourceVersion});
    cv_.notify_all();
  }
  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return;
    auto gone = std::make_shared<Namespace>(*it->second);
    gone->metadata.resourceVersion = std::to_string(++rv_);
    objects_.erase(it);
    log_.push_back({EventType::kDeleted, gone, gone->metadata.resourceVersion});
    cv_.notify_all();
  }
  // While held, running watches deliver nothing (changes pile up unseen).
  void Hold(bool h) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Forgets history: watches from older versions answer 410 (a running one gets an ERROR event).
  void Compact() {
    std::lock_guard<std::mutex> l(mu_);
    compacted_ = rv_;
    cv_.notify_all();
  }
  // Ends every running watch with this error (a broken stream).
  void Break(errors::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    breakErr_ = std::move(err);
    ++breakGen_;
    cv_.notify_all();
  }
  void FailLists(int n) {
    std::lock_guard<std::mutex> l(mu_);
    failLists_ = n;
  }
  int lists() const {
    std::lock_guard<std::mutex> l(mu_);
    return lists_;
  }
  // Waits until a watch has started (and so will see a later Break).
  bool WaitWatching(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return !timeouts_.empty(); });
  }
  // A watch has started since the last list.
  bool WatchingSinceList() const {
    std::lock_guard<std::mutex> l(mu_);
    return lists_ > 0 && timeouts_.size() > watchesAtList_;
  }
  std::vector<std::chrono::seconds> timeouts() const {
    std::lock_guard<std::mutex> l(mu_);
    return timeouts_;
  }

  errors::Result<ListResult<Namespace>> List(const ctx::Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++lists_;
    watchesAtList_ = timeouts_.size();
    if (failLists_ != 0) {
      if (failLists_ > 0) --failLists_;
      return errors::New("list refused");
    }
    ListResult<Namespace> out;
    for (auto& [k, v] : objects_) out.items.push_back(v);
    out.resourceVersion = std::to_string(rv_);
    return out;
  }

  errors::Error Watch(const ctx::Context& c, const std::string& resourceVersion, std::chrono::seconds timeout,
                      const std::function<void(WatchEvent<Namespace>&&)>& onEvent) override {
    auto reg = c.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    timeouts_.push_back(timeout);
    cv_.notify_all();
    uint64_t from = std::stoull(resourceVersion);
    if (from < compacted_) return errors::Error::WithText("too old resource version", ErrGone());
    uint64_t gen = breakGen_;
    for (;;) {
      if (c.Done()) return c.Err();
      if (breakGen_ != gen) return breakErr_;
      if (from < compacted_) return errors::Error::WithText("too old resource version", ErrGone());
      if (!hold_) {
        std::vector<WatchEvent<Namespace>> batch;
        for (auto& ev : log_) {
          if (std::stoull(ev.resourceVersion) > from) batch.push_back(ev);
        }
        if (!batch.empty()) {
          from = std::stoull(batch.back().resourceVersion);
          l.unlock();
          for (auto& ev : batch) onEvent(std::move(ev));
          l.lock();
          continue;
        }
      }
      cv_.wait_for(l, 20ms);
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const Namespace>> objects_;
  std::vector<WatchEvent<Namespace>> log_;
  uint64_t rv_ = 0;
  uint64_t compacted_ = 0;
  bool hold_ = false;
  errors::Error breakErr_;
  uint64_t breakGen_ = 0;
  size_t watchesAtList_ = 0;
  int failLists_ = 0;
  int lists_ = 0;
  std::vector<std::chrono::seconds> timeouts_;
};

// Records notifications as text, in delivery order.
class Recorder {
 public:
  ResourceEventHandler<Namespace> Handler() {
    return {
        .OnAdd = [this](const Namespace& n) { Push("add " + n.metadata.name); },
        .OnUpdate =
            [this](const Namespace& o, const Namespace& n) {
              Push((o.metadata.resourceVersion == n.metadata.resourceVersion ? "resync " : "update ") + n.metadata.name +
                   " " + n.phase);
            },
        .OnDelete =
            [this](const DeletedObject<Namespace>& d) {
              if (auto* n = std::get_if<Namespace>(&d)) {
                Push("delete " + n->metadata.name);
              } else {
                const auto& t = std::get<DeletedFinalStateUnknown<Namespace>>(d);
                Push("tombstone " + t.key + " " + t.obj.metadata.name);
              }
            },
    };
  }
  // Waits until `n` notifications arrived; returns them.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, timeout, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
  }

 private:
  void Push(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Counts the informer's hook calls by kind.
struct HookCounts {
  std::mutex mu;
  std::map<std::string, int> relists, resyncs;  // guarded by mu
  InformerHooks hooks() {
    return {.onRelist = [this](std::string_view k) { std::lock_guard<std::mutex> l(mu); ++relists[std::string(k)]; },
            .onResync = [this](std::string_view k) { std::lock_guard<std::mutex> l(mu); ++resyncs[std::string(k)]; }};
  }
  int relistsOf(const std::string& k) { std::lock_guard<std::mutex> l(mu); return relists[k]; }
  int resyncsOf(const std::string& k) { std::lock_guard<std::mutex> l(mu); return resyncs[k]; }
};

InformerOptions FastOptions(HookCounts* hooks = nullptr) {
  InformerOptions o;
  if (hooks != nullptr) o.hooks = hooks->hooks();
  o.backoffInitial = 10ms;
  o.backoffMax = 50ms;
  o.minWatchTimeout = 300s;
  return o;
}

struct Running {
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  Recorder rec;
  std::unique_ptr<Informer<Namespace>> inf;
  std::shared_ptr<HandlerRegistration> reg;
  ctx::Context stop;
  ctx::CancelFunc cancel;
  std::jthread thread;

  explicit Running(InformerOptions opts = FastOptions(), bool start = true) {
    inf = NewSharedInformer<Namespace>(src, opts);
    auto r = inf->AddEventHandler(rec.Handler());
    reg = r.value();
    std::tie(stop, cancel) = ctx::Context::WithCancel(ctx::Context::Background());
    if (start) Start();
  }
  void Start() {
    thread = std::jthread([this] { inf->Run(stop); });
  }
  ~Running() {
    cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(Informer, ListThenWatchInOrder) {
  Running r(FastOptions(), false);
  r.src->Put("a");
  r.src->Put("b");
  r.Start();
  ASSERT_TRUE(r.inf->WaitForCacheSync(r.stop));
  ASSERT_TRUE(r.reg->WaitForSync(r.stop));
  r.src->Put("a", "Terminating");
  r.src->Remove("a");
  r.src->Put("c");
  auto seen = r.rec.WaitFor(5);
  EXPECT_EQ(seen, (std::vector<std::string>{"add a", "add b", "update a Terminating", "delete a", "add c"}));
  EXPECT_EQ(r.inf->Get("a"), nullptr);
  ASSERT_NE(r.inf->Get("c"), nullptr);
  EXPECT_EQ(r.inf->List().size(), 2u);
  // every watch asks for a timeout within [min, 2 x min)
  for (auto t : r.src->timeouts()) {
    EXPECT_GE(t, 300s);
    EXPECT_LT(t, 600s);
  }
}

TEST(Informer, RelistAfterGoneDeliversOnlyWhatChangedAndTombstones) {
  HookCounts hooks;
  Running r(FastOptions(&hooks));
  r.src->Put("keep");
  r.src->Put("change");
  r.src->Put("vanish");
  ASSERT_EQ(r.rec.WaitFor(3).size(), 3u);
  ASSERT_TRUE(r.reg->WaitForSync(r.stop));
  r.rec.Clear();
  // changes the watch never sees, then the history is compacted away
  r.src->Hold(true);
  r.src->Put("change", "Terminating");
  r.src->Remove("vanish");
  r.src->Put("new");
  r.src->Compact();
  r.src->Hold(false);
  auto seen = r.rec.WaitFor(3);
  std::sort(seen.begin(), seen.end());  // the relist compares a map: order across keys is not fixed
  EXPECT_EQ(seen, (std::vector<std::string>{"add new", "tombstone vanish vanish", "update change Terminating"}));
  // The relist's notifications are queued before the next watch starts: once it has and the
  // handler has taken them all, nothing more is on its way.
  ASSERT_TRUE(testwait::Eventually([&] { return r.src->lists() == 2 && r.src->WatchingSinceList() && r.reg->Pending() == 0; }, 5s));
  EXPECT_EQ(r.rec.Snapshot().size(), 3u) << "an unchanged object was delivered again";
  EXPECT_EQ(r.src->lists(), 2);
  EXPECT_EQ(hooks.relistsOf("namespaces"), 1);  // the first list is no relist
  r.src->Put("after");  // the new watch runs from the relist's version
  EXPECT_EQ(r.rec.WaitFor(4).back(), "add after");
}

TEST(Informer, BrokenStreamBacksOffAndRelists) {
  HookCounts hooks;
  Running r(FastOptions(&hooks));
  r.src->Put("a");
  ASSERT_EQ(r.rec.WaitFor(1).size(), 1u);
  // "a" may have come from the first list, before any watch ran; a break then would go unseen.
  ASSERT_TRUE(r.src->WaitWatching(5s));
  r.src->FailLists(2);  // the first relists fail too: back-off, then success
  r.src->Hold(true);
  r.src->Remove("a");
  r.src->Break(errors::New("connection reset by peer"));
  r.src->Hold(false);
  auto seen = r.rec.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "tombstone a a");
  EXPECT_EQ(r.src->lists(), 4);
  EXPECT_EQ(hooks.relistsOf("namespaces"), 3);  // failed attempts count too
  EXPECT_EQ(hooks.resyncsOf("namespaces"), 0);
}

TEST(Informer, ResyncRedeliversTheCacheAsUpdates) {
  HookCounts hooks;
  auto opts = FastOptions(&hooks);
  opts.resync = 100ms;
  Running r(opts);
  r.src->Put("a");
  r.src->Put("b");
  auto seen = r.rec.WaitFor(4);
  ASSERT_GE(seen.size(), 4u);
  std::vector<std::string> resync(seen.begin() + 2, seen.begin() + 4);
  std::sort(resync.begin(), resync.end());
  EXPECT_EQ(resync, (std::vector<std::string>{"resync a Active", "resync b Active"}));
  testwait::Eventually([&] { return hooks.resyncsOf("namespaces") > 0; }, 2s);
  EXPECT_GE(hooks.resyncsOf("namespaces"), 1);
  EXPECT_EQ(hooks.relistsOf("namespaces"), 0);
}

// A handler stuck in a resync pass: later resyncs merge into one pending pass (not a copy of the
// cache per period), and an event that arrives meanwhile is delivered before the rest of the pass.
TEST(Informer, ResyncsMergeWhileAPassRunsAndEventsGoFirst) {
  auto src = std::make_shared<FakeSource>();
  constexpr size_t kObjects = 50;
  for (size_t i = 0; i < kObjects; ++i) src->Put("ns-" + std::to_string(i));
  // Periods pass when the test moves the clock.
  auto clock = std::make_shared<testfakes::FakeClock>();
  InformerOptions o = FastOptions();
  o.resync = 10ms;
  o.clock = clock;
  auto inf = NewSharedInformer<Namespace>(src, o);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;  // guarded by mu
  auto reg = inf->AddEventHandler({
                    .OnUpdate =
                        [&](const Namespace& a, const Namespace& b) {
                          std::unique_lock<std::mutex> l(mu);
                          seen.push_back((a.metadata.resourceVersion == b.metadata.resourceVersion ? "resync "
                                                                                                   : "update ") +
                                         b.metadata.name);
                          cv.notify_all();
                          cv.wait(l, [&] { return release; });  // the first delivery blocks the handler
                        },
                    .OnDelete =
                        [&](const DeletedObject<Namespace>& d) {
                          std::lock_guard<std::mutex> l(mu);
                          seen.push_back("delete " + std::get<0>(d).metadata.name);
                          cv.notify_all();
                        },
                })
                 .value();
  auto [stop, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  std::jthread run([&, stop = stop] { inf->Run(stop); });
  // The first period's pass reaches the handler, which blocks in it.
  ASSERT_TRUE(testwait::Eventually([&] { return inf->HasSynced() && clock->Waiting() == 1; }, 5s));
  clock->Advance(10ms);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !seen.empty(); }));
  }
  // Twenty periods pass while the handler is stuck, each handled before the next (the resync
  // loop waits on the clock again).
  ASSERT_TRUE(testwait::Eventually([&] { return clock->Waiting() == 1; }, 5s));
  for (int period = 0; period < 20; ++period) {
    clock->Advance(10ms);
    ASSERT_TRUE(testwait::Eventually([&] { return clock->Waiting() == 1; }, 5s, 1ms)) << period;
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  EXPECT_LE(reg->Pending(), 2 * kObjects);  // the running pass and one pending
  src->Remove("ns-7");
  // The cache drops the object and queues its deletion in one step.
  testwait::Eventually([&] { return inf->Get("ns-7") == nullptr; },
                       std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()), 1ms);
  {
    std::unique_lock<std::mutex> l(mu);
    const size_t delivered = seen.size();
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] {
      return std::find(seen.begin(), seen.end(), "delete ns-7") != seen.end();
    }));
    const size_t at = std::find(seen.begin(), seen.end(), "delete ns-7") - seen.begin();
    EXPECT_EQ(at, delivered) << "the deletion waited behind the pass";
  }
  cancel();
}

TEST(Informer, StopEndsDeliveryAndLaterRegistrations) {
  Running r;
  r.src->Put("a");
  ASSERT_EQ(r.rec.WaitFor(1).size(), 1u);
  r.cancel();
  r.thread.join();  // Run returns once the watch and the delivery ended
  r.src->Put("b");  // no thread of the informer is left to see it
  EXPECT_EQ(r.rec.Snapshot().size(), 1u);
  EXPECT_FALSE(r.inf->AddEventHandler({}).ok());
}

TEST(Informer, SyncWaitFailsOnlyWhenStopFiresFirst) {
  Running r(FastOptions(), false);
  r.src->FailLists(-1);  // never lists
  r.Start();
  auto [waitCtx, cancelWait] = ctx::Context::WithCancel(r.stop);
  std::thread stopper([&, c = cancelWait] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  EXPECT_FALSE(r.inf->WaitForCacheSync(waitCtx));
  EXPECT_FALSE(r.reg->WaitForSync(waitCtx));
  stopper.join();
  EXPECT_FALSE(r.inf->HasSynced());
}

TEST(Informer, LateRegistrationSeesTheCacheAsAdds) {
  Running r;
  r.src->Put("a");
  r.src->Put("b");
  ASSERT_TRUE(r.reg->WaitForSync(r.stop));
  ASSERT_EQ(r.rec.WaitFor(2).size(), 2u);
  Recorder late;
  auto reg = r.inf->AddEventHandler(late.Handler());
  ASSERT_TRUE(reg.ok());
  ASSERT_TRUE((*reg)->WaitForSync(r.stop));
  auto seen = late.WaitFor(2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"add a", "add b"}));
}

// A handler that throws is reported, by the exception's text, and the next notifications still come.
TEST(Informer, HandlerExceptionsAreReportedAndDeliveryGoesOn) {
  std::mutex mu;
  std::vector<std::string> reported;  // guarded by mu
  InformerOptions opts = FastOptions();
  opts.hooks.onHandlerException = [&](std::string_view kind, std::string_view what) {
    std::lock_guard<std::mutex> l(mu);
    reported.push_back(std::string(kind) + ": " + std::string(what));
  };
  auto src = std::make_shared<FakeSource>();
  auto inf = NewSharedInformer<Namespace>(src, opts);
  Recorder rec;
  auto inner = rec.Handler();
  ResourceEventHandler<Namespace> h = inner;
  h.OnAdd = [&](const Namespace& n) {
    if (n.metadata.name == "a") throw std::runtime_error("bad object");
    if (n.metadata.name == "b") throw 42;
    inner.OnAdd(n);
  };
  ASSERT_TRUE(inf->AddEventHandler(h).ok());
  auto [stop, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  std::jthread run([&, stop = stop] { inf->Run(stop); });
  src->Put("a");
  src->Put("b");
  src->Put("c");
  EXPECT_EQ(rec.WaitFor(1), (std::vector<std::string>{"add c"}));
  cancel();
  run.join();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(reported, (std::vector<std::string>{"namespaces: bad object", "namespaces: unknown exception"}));
}

TEST(Informer, FactoryRunsEachInformerAndStopsOnDestruction) {
  auto ns = std::make_shared<FakeSource>();
  ns->Put("x");
  ListerWatchers lw;
  lw.namespaces = ns;
  auto factory = NewSharedInformerFactory(lw, FastOptions());
  Recorder rec;
  auto reg = factory->Namespaces().AddEventHandler(rec.Handler());
  ASSERT_TRUE(reg.ok());
  auto [stop, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
  factory->Start(stop);
  EXPECT_TRUE(factory->Namespaces().WaitForCacheSync(stop));
  EXPECT_TRUE((*reg)->WaitForSync(stop));
  EXPECT_EQ(rec.WaitFor(1), (std::vector<std::string>{"add x"}));
  factory.reset();  // joins its threads without the stop signal having fired
  EXPECT_FALSE(stop.Done());
}

}  // namespace
}  // namespace qv::k8s
