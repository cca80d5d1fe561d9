/*
 * Keeps an in-memory copy of one kind of API object by listing it and then watching from the
 * listed version, and tells handlers what changed. Reflect feeds Replace (a full listing) and
 * Apply (one watch event); both change the store and queue notes on the registrations under the
 * informer's mutex. Each registration delivers from its own thread, so a slow handler delays
 * neither the watch nor other handlers. Locks nest in one order, informer then registration. The
 * factory creates informers on demand, runs them in its threads, and cancels and joins them when
 * destroyed.
 */
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/backoff/backoff.h"
#include "pkg/k8s/informer.h"
#include "pkg/k8s/listwatch.h"
#include "pkg/sync/mutex.h"

namespace qv::k8s {

// A secret b in namespace a gives "a/b"; a namespace a, which has no namespace of its own, gives
// "a".
std::string KeyOf(const ObjectMeta& m) { return m.namespace_.empty() ? m.name : m.namespace_ + "/" + m.name; }

namespace {

// Draws from [0, 1). The generator is per thread, so informers running in parallel need no lock
// for it.
double Uniform01() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// One queued notification. The objects are shared and const, so one cached state can sit in
// several handlers' queues without being copied. For kSynced both pointers are null.
template <class T>
struct Note {
  enum class Kind { kAdd, kUpdate, kDelete, kTombstone, kSynced };
  Kind kind;
  std::shared_ptr<const T> oldObj;  // update: the previous state
  std::shared_ptr<const T> obj;     // add, update (new), delete, tombstone (last known)
  std::string key;                  // tombstone
};

// The kind's name as the hooks receive it. A type other than the first two falls through to
// "serviceaccounts", so a new kind needs its own branch here.
template <class T>
constexpr std::string_view kindOf() {
  if constexpr (std::is_same_v<T, Namespace>) {
    return "namespaces";
  } else if constexpr (std::is_same_v<T, Secret>) {
    return "secrets";
  } else {
    return "serviceaccounts";
  }
}

// The cache as a resync pass reads it.
template <class T>
class CacheView {
 public:
  virtual ~CacheView() = default;
  virtual std::vector<std::string> Keys() const = 0;
  virtual std::shared_ptr<const T> Find(const std::string& key) const = 0;
  virtual size_t Size() const = 0;
};

// One handler with its own queue and delivery thread. A resync is a flag, not a copy of the
// cache: the delivery thread walks the cache when it gets to it, events first.
template <class T>
class Registration : public HandlerRegistration {
 public:
  using ExceptionHook = std::function<void(std::string_view kind, std::string_view what)>;
  Registration(ResourceEventHandler<T> h, const CacheView<T>* cache, ExceptionHook onException)
      : handler_(std::move(h)), cache_(cache), onException_(std::move(onException)) {
    // Started in the constructor body, when the members that Loop reads are already built.
    thread_ = std::jthread([this] { Loop(); });
  }
  ~Registration() override { Stop(); }

  bool HasSynced() const override { return synced_.load(); }

  // Counts queued events plus what is left of a running pass. A pass not yet started is counted as
  // the current cache size: 2 queued events and a pending resync over 10 cached objects give 12.
  size_t Pending() const override {
    size_t n = 0;
    bool pending = false;
    {
      sync::MutexLock l(mu_);
      n = queue_.size() + passLeft_;
      pending = resyncPending_;
    }
    // The cache's lock is taken without ours: the informer pushes with its lock held.
    return pending ? n + cache_->Size() : n;
  }

  // Called by the informer with its own lock held, so it only appends and returns; the handler
  // runs later on the delivery thread. After Stop the note is dropped.
  void Push(Note<T> n) {
    if (!Wants(n.kind)) return;  // nothing queued for a kind of notification without a handler
    {
      sync::MutexLock l(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(n));
    }
    cv_.notify_one();
  }

  // Asks for one resync pass; merged with one already pending.
  void RequestResync() {
    // A resync is delivered through OnUpdate alone, so without that callback there is nothing to
    // walk the cache for.
    if (!handler_.OnUpdate) return;
    {
      sync::MutexLock l(mu_);
      if (stopping_ || resyncPending_) return;
      resyncPending_ = true;
    }
    cv_.notify_one();
  }

  // Ends the delivery; pending notifications are dropped. Not from the delivery thread itself.
  void Stop() {
    {
      sync::MutexLock l(mu_);
      stopping_ = true;
      queue_.clear();
      // With the flag down, Pending() no longer reads the cache, which matters when a caller keeps
      // the handle longer than the informer.
      resyncPending_ = false;
    }
    cv_.notify_all();
    // The id check keeps a call on the delivery thread from joining itself, which could not
    // complete.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      {
        sync::MutexLock l(mu_);
        l.Wait(cv_, [&]() QV_REQUIRES(mu_) { return stopping_ || !queue_.empty() || resyncPending_; });
        if (stopping_) return;
        // A pass is taken only when no event is queued. Otherwise the flag stays up, the events
        // are drained below, and the next turn of the loop finds it again.
        if (resyncPending_ && queue_.empty()) {  // a pass starts below
          resyncPending_ = false;
          passTaken_ = true;
        }
      }
      if (!DrainEvents()) return;
      if (!Resync()) return;
    }
  }

  // Delivers the queued events; false once stopping.
  bool DrainEvents() {
    // The lock is held only to take one note and is released before Deliver, so the handler can
    // run for long, or call back into the informer, without blocking Push.
    for (;;) {
      Note<T> n;
      {
        sync::MutexLock l(mu_);
        if (stopping_) return false;
        if (queue_.empty()) return true;
        n = std::move(queue_.front());
        queue_.pop_front();
      }
      Deliver(n);
    }
  }

  // One resync pass, if one was taken off the flag: each key as it is in the cache now, events
  // that arrive meanwhile before the next key. False once stopping.
  bool Resync() {
    {
      sync::MutexLock l(mu_);
      if (!passTaken_) return true;
    }
    // Only the keys are copied. An object added after this point reaches the handler as an add
    // event, not through this pass.
    std::vector<std::string> keys = cache_->Keys();
    setPassLeft(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!DrainEvents()) return false;
      setPassLeft(keys.size() - i);
      // A key deleted since the snapshot yields null and is skipped. The same pointer serves as
      // old and new, which is how a handler recognises a resync.
      if (auto obj = cache_->Find(keys[i])) Deliver(Note<T>{Note<T>::Kind::kUpdate, obj, obj, {}});
    }
    sync::MutexLock l(mu_);
    passLeft_ = 0;
    // Cleared only at the end of the pass. A resync requested while the pass runs sets
    // resyncPending_ again and leads to one further pass, however many requests come in.
    passTaken_ = false;
    return !stopping_;
  }

  void setPassLeft(size_t n) {
    sync::MutexLock l(mu_);
    passLeft_ = n;
  }

  void Deliver(const Note<T>& n) {
    // The try block covers one note, so an exception costs only that notification. The hook is
    // called from the catch blocks and must not throw itself: the exception would leave the thread
    // function and terminate the process.
    try {
      switch (n.kind) {
        case Note<T>::Kind::kAdd:
          if (handler_.OnAdd) handler_.OnAdd(*n.obj);
          break;
        case Note<T>::Kind::kUpdate:
          if (handler_.OnUpdate) handler_.OnUpdate(*n.oldObj, *n.obj);
          break;
        case Note<T>::Kind::kDelete:
          // The object is copied into the variant, while OnAdd and OnUpdate get references to the
          // cached one. The index says which alternative is built: 0 for a seen deletion, 1 for a
          // tombstone.
          if (handler_.OnDelete) handler_.OnDelete(DeletedObject<T>(std::in_place_index<0>, *n.obj));
          break;
        case Note<T>::Kind::kTombstone:
          if (handler_.OnDelete) {
            handler_.OnDelete(DeletedObject<T>(std::in_place_index<1>, DeletedFinalStateUnknown<T>{n.key, *n.obj}));
          }
          break;
        case Note<T>::Kind::kSynced:
          // Set on the delivery thread after the notes queued before it, so HasSynced() turns true
          // only when the handler has been called for the initial objects.
          synced_.store(true);
          break;
      }
    } catch (const std::exception& e) {
      // A throwing handler must not end the delivery of later notifications, nor go unseen.
      if (onException_) onException_(kindOf<T>(), e.what());
    } catch (...) {
      if (onException_) onException_(kindOf<T>(), "unknown exception");
    }
  }

  bool Wants(typename Note<T>::Kind k) const {
    switch (k) {
      case Note<T>::Kind::kAdd: return static_cast<bool>(handler_.OnAdd);
      case Note<T>::Kind::kUpdate: return static_cast<bool>(handler_.OnUpdate);
      case Note<T>::Kind::kDelete:
      case Note<T>::Kind::kTombstone: return static_cast<bool>(handler_.OnDelete);
      // Queued even for a handler with no callbacks; otherwise its WaitForSync would end only with
      // `stop`.
      case Note<T>::Kind::kSynced: return true;
    }
    return true;
  }

  ResourceEventHandler<T> handler_;
  const CacheView<T>* const cache_;  // the informer's; it outlives the delivery thread
  const ExceptionHook onException_;
  std::atomic<bool> synced_{false};
  mutable sync::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Note<T>> queue_ QV_GUARDED_BY(mu_);
  bool resyncPending_ QV_GUARDED_BY(mu_) = false;
  bool passTaken_ QV_GUARDED_BY(mu_) = false;  // a pass was taken off resyncPending_
  size_t passLeft_ QV_GUARDED_BY(mu_) = 0;  // keys the running pass has yet to deliver
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

// The cache and its reflector. store_, regs_ and the start and stop flags change only under mu_;
// synced_ is also written under it but is atomic, so HasSynced() needs no lock.
template <class T>
class SharedInformer : public Informer<T>, private CacheView<T> {
 public:
  SharedInformer(std::shared_ptr<ListerWatcher<T>> lw, InformerOptions opts)
      : lw_(std::move(lw)), opts_(opts), clock_(clock::OrReal(opts_.clock)) {}
  // Callers may still share the registrations, so dropping regs_ alone would not end their
  // threads, which read this object through cache_. They are stopped here, while the members still
  // exist.
  ~SharedInformer() override { StopRegistrations(); }

  errors::Result<std::shared_ptr<HandlerRegistration>> AddEventHandler(ResourceEventHandler<T> h) override {
    // Held from the snapshot to regs_.push_back, so no change can fall between them: it is either
    // in the store already or broadcast to the new registration.
    sync::MutexLock l(mu_);
    if (stopped_) {
      return errors::New("handler was not added to shared informer because it has stopped already");
    }
    auto reg = std::make_shared<Registration<T>>(std::move(h), static_cast<const CacheView<T>*>(this),
                                                  opts_.hooks.onHandlerException);
    // Before the first listing the store is empty and nothing is replayed; Replace then sends this
    // handler the additions and the kSynced note.
    if (synced_.load()) {
      // A late handler first sees the cache as additions.
      for (const auto& [key, obj] : store_) reg->Push(Note<T>{Note<T>::Kind::kAdd, nullptr, obj, {}});
      reg->Push(Note<T>{Note<T>::Kind::kSynced, nullptr, nullptr, {}});
    }
    regs_.push_back(reg);
    return std::shared_ptr<HandlerRegistration>(reg);
  }

  bool HasSynced() const override { return synced_.load(); }

  std::shared_ptr<const T> Find(const std::string& key) const override { return Get(key); }
  std::vector<std::string> Keys() const override {
    sync::MutexLock l(mu_);
    std::vector<std::string> out;
    out.reserve(store_.size());
    for (const auto& [k, v] : store_) out.push_back(k);
    return out;
  }
  size_t Size() const override {
    sync::MutexLock l(mu_);
    return store_.size();
  }

  std::shared_ptr<const T> Get(const std::string& key) const override {
    sync::MutexLock l(mu_);
    auto it = store_.find(key);
    return it == store_.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<const T>> List() const override {
    sync::MutexLock l(mu_);
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(store_.size());
    for (const auto& [k, v] : store_) out.push_back(v);
    return out;
  }

  void Run(const ctx::Context& stop) override {
    {
      sync::MutexLock l(mu_);
      // An informer runs once. A second call, or one after the stop, returns at once without
      // listing.
      if (started_ || stopped_) return;
      started_ = true;
    }
    std::jthread resync;
    if (opts_.resync.count() > 0) {
      resync = std::jthread([this, stop] { ResyncLoop(stop); });
    }
    Reflect(stop);
    if (resync.joinable()) resync.join();
    StopRegistrations();
  }

 private:
  void StopRegistrations() {
    // Joined from a copy with mu_ released: a delivery thread may be waiting for mu_ in Keys, Find
    // or a handler's Get, and joining it under the lock would deadlock. stopped_ is set first, so
    // no registration can join the list after the copy.
    std::vector<std::shared_ptr<Registration<T>>> regs;
    {
      sync::MutexLock l(mu_);
      stopped_ = true;
      regs = regs_;
    }
    for (auto& r : regs) r->Stop();
  }

  void Broadcast(const Note<T>& n) QV_REQUIRES(mu_) {
    for (auto& r : regs_) r->Push(n);
  }

  // The list-and-watch loop: relists after a 410 at once, after any other failure with back-off.
  void Reflect(const ctx::Context& stop) {
    backoff::Backoff retry(opts_.backoffInitial, opts_.backoffMax);
    auto sleepBackoff = [&]() -> bool { return clock_->Sleep(stop, retry.Next()); };  // true when stopped
    bool listedBefore = false;
    while (!stop.Done()) {
      // The first listing and its failed attempts are not reported; after one success, each
      // further attempt is.
      if (listedBefore && opts_.hooks.onRelist) opts_.hooks.onRelist(kindOf<T>());
      auto list = lw_->List(stop);
      if (!list.ok()) {
        if (stop.Done() || sleepBackoff()) return;
        continue;
      }
      listedBefore = true;
      std::string rv = list->resourceVersion;
      // A successful listing does not reset the back-off. If lists succeed but watches keep
      // failing, the delays go on growing towards backoffMax.
      Replace(std::exchange(list->items, {}));  // the listed objects now live in the store only
      for (;;) {
        if (stop.Done()) return;
        auto min = opts_.minWatchTimeout.count() > 0 ? opts_.minWatchTimeout : std::chrono::seconds(1);
        // Spreads watch lengths over [min, 2*min), so informers started together do not reconnect
        // in step. With min 300 and a draw of 0.5 the timeout is 300 + 150 = 450 seconds.
        auto timeout = std::chrono::seconds(min.count() + static_cast<int64_t>(Uniform01() * double(min.count())));
        auto started = clock_->Now();
        auto err = lw_->Watch(stop, rv, timeout, [&](WatchEvent<T>&& ev) {
          // Taken from bookmarks too, which Apply ignores: they move the resume point forward
          // while no object changes. An event without a version leaves it as it was.
          if (!ev.resourceVersion.empty()) rv = ev.resourceVersion;
          Apply(std::move(ev));
        });
        if (stop.Done()) return;
        if (!err) {
          retry.Reset();
          continue;  // the server's timeout: resume where the stream ended
        }
        // A watch that lasted over 30 seconds counts as healthy, so its failure starts again from
        // the initial delay.
        if (clock_->Now() - started > std::chrono::seconds(30)) retry.Reset();
        if (IsGone(err)) break;  // the version is compacted away: relist now
        // A broken or malformed stream: back off, then relist so nothing missed stays missed.
        if (sleepBackoff()) return;
        break;
      }
    }
  }

  // Compares a full listing with the store and reports only the differences. With a@5, b@6 and d@7
  // cached and a@5, b@9 and c@10 listed, a is silent, b is an update, c an add and d a tombstone.
  void Replace(std::vector<std::shared_ptr<const T>> items) {
    sync::MutexLock l(mu_);
    std::unordered_map<std::string, std::shared_ptr<const T>> next;
    next.reserve(items.size());
    for (auto& obj : items) {
      std::string key = KeyOf(obj->metadata);
      auto it = store_.find(key);
      if (it == store_.end()) {
        Broadcast(Note<T>{Note<T>::Kind::kAdd, nullptr, obj, {}});
      } else if (it->second->metadata.resourceVersion != obj->metadata.resourceVersion) {
        Broadcast(Note<T>{Note<T>::Kind::kUpdate, it->second, obj, {}});
      }
      next.insert_or_assign(std::move(key), std::move(obj));
    }
    for (auto& [key, old] : store_) {
      if (!next.count(key)) Broadcast(Note<T>{Note<T>::Kind::kTombstone, nullptr, old, key});
    }
    // Swapped after the broadcasts but under the same lock, so a handler already running on one of
    // them waits in Get until the new state is in place.
    store_.swap(next);
    if (!synced_.load()) {
      // Queued behind the additions above, and only for the first listing.
      Broadcast(Note<T>{Note<T>::Kind::kSynced, nullptr, nullptr, {}});
      synced_.store(true);
    }
  }

  void Apply(WatchEvent<T>&& ev) {
    if (ev.type == EventType::kBookmark || !ev.object) return;
    sync::MutexLock l(mu_);
    std::string key = KeyOf(ev.object->metadata);
    auto it = store_.find(key);
    switch (ev.type) {
      case EventType::kAdded:
      case EventType::kModified:
        // The cache, not the event type, decides between add and update: kAdded for a cached key
        // with another version is an update, and the same version again is dropped.
        if (it == store_.end()) {
          store_.emplace(std::move(key), ev.object);
          Broadcast(Note<T>{Note<T>::Kind::kAdd, nullptr, ev.object, {}});
        } else if (it->second->metadata.resourceVersion != ev.object->metadata.resourceVersion) {
          auto old = std::move(it->second);
          it->second = ev.object;
          Broadcast(Note<T>{Note<T>::Kind::kUpdate, std::move(old), ev.object, {}});
        }
        break;
      case EventType::kDeleted:
        if (it != store_.end()) store_.erase(it);
        Broadcast(Note<T>{Note<T>::Kind::kDelete, nullptr, ev.object, {}});
        break;
      case EventType::kBookmark:
        break;
    }
  }

  // Re-delivers the cache every period; Reflect returns only once `stop` is done, so waiting on
  // `stop` is enough to end this loop.
  void ResyncLoop(const ctx::Context& stop) {
    // Sleep returns true once `stop` is done. Only flags are raised under the lock; the hook runs
    // after it is released.
    while (!clock_->Sleep(stop, opts_.resync)) {
      {
        sync::MutexLock l(mu_);
        if (!synced_.load()) continue;
        for (auto& r : regs_) r->RequestResync();
      }
      if (opts_.hooks.onResync) opts_.hooks.onResync(kindOf<T>());
    }
  }

  std::shared_ptr<ListerWatcher<T>> lw_;
  InformerOptions opts_;
  const std::shared_ptr<clock::Clock> clock_;
  mutable sync::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const T>> store_ QV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Registration<T>>> regs_ QV_GUARDED_BY(mu_);
  bool started_ QV_GUARDED_BY(mu_) = false;
  bool stopped_ QV_GUARDED_BY(mu_) = false;
  std::atomic<bool> synced_{false};
};

// Owns at most one informer per kind, so callers asking for the same kind share one cache and one
// watch.
class SharedInformerFactory : public InformerFactory {
 public:
  SharedInformerFactory(ListerWatchers lw, InformerOptions opts) : lw_(std::move(lw)), opts_(opts) {}
  ~SharedInformerFactory() override {
    std::vector<std::jthread> threads;
    {
      sync::MutexLock l(mu_);
      for (auto& c : cancels_) c();
      threads.swap(threads_);
    }
    // Joined with mu_ released, so a handler that calls one of the accessors can finish. The
    // informers are destroyed only after this.
    threads.clear();  // joins
  }

  Informer<Namespace>& Namespaces() override {
    sync::MutexLock l(mu_);
    return Get(ns_, lw_.namespaces);
  }
  Informer<Secret>& Secrets() override {
    sync::MutexLock l(mu_);
    return Get(secrets_, lw_.secrets);
  }
  Informer<ServiceAccount>& ServiceAccounts() override {
    sync::MutexLock l(mu_);
    return Get(sas_, lw_.serviceAccounts);
  }

  void Start(const ctx::Context& stop) override {
    sync::MutexLock l(mu_);
    StartOne(ns_, stop);
    StartOne(secrets_, stop);
    StartOne(sas_, stop);
  }

 private:
  template <class T>
  struct Slot {
    std::unique_ptr<Informer<T>> informer;
    bool started = false;
  };

  template <class T>
  Informer<T>& Get(Slot<T>& slot, const std::shared_ptr<ListerWatcher<T>>& lw) QV_REQUIRES(mu_) {
    // Created on first request and not replaced, so the returned reference stays valid as long as
    // the factory.
    if (!slot.informer) slot.informer = NewSharedInformer<T>(lw, opts_);
    return *slot.informer;
  }

  template <class T>
  void StartOne(Slot<T>& slot, const ctx::Context& stop) QV_REQUIRES(mu_) {
    // Skips kinds nobody asked for and those already running. Start can therefore be called again
    // for informers requested since, while running ones keep their first `stop`.
    if (!slot.informer || slot.started) return;
    slot.started = true;
    // A child context lets the destructor end the informers even if the caller's `stop` has not
    // fired.
    auto [child, cancel] = ctx::Context::WithCancel(stop);
    cancels_.push_back(cancel);
    Informer<T>* inf = slot.informer.get();
    threads_.emplace_back([inf, child = child] { inf->Run(child); });
  }

  ListerWatchers lw_;
  InformerOptions opts_;
  sync::Mutex mu_;
  Slot<Namespace> ns_ QV_GUARDED_BY(mu_);
  Slot<Secret> secrets_ QV_GUARDED_BY(mu_);
  Slot<ServiceAccount> sas_ QV_GUARDED_BY(mu_);
  std::vector<ctx::CancelFunc> cancels_ QV_GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ QV_GUARDED_BY(mu_);  // declared last: joined before the informers go
};

}  // namespace

template <class T>
std::unique_ptr<Informer<T>> NewSharedInformer(std::shared_ptr<ListerWatcher<T>> lw, InformerOptions opts) {
  return std::make_unique<SharedInformer<T>>(std::move(lw), opts);
}
// The template is defined in this source file, so other sources can link only against the kinds
// instantiated here. A new kind needs a line here as well as a branch in kindOf.
template std::unique_ptr<Informer<Namespace>> NewSharedInformer(std::shared_ptr<ListerWatcher<Namespace>>, InformerOptions);
template std::unique_ptr<Informer<Secret>> NewSharedInformer(std::shared_ptr<ListerWatcher<Secret>>, InformerOptions);
template std::unique_ptr<Informer<ServiceAccount>> NewSharedInformer(std::shared_ptr<ListerWatcher<ServiceAccount>>,
                                                                     InformerOptions);

std::unique_ptr<InformerFactory> NewSharedInformerFactory(ListerWatchers lw, InformerOptions opts) {
  return std::make_unique<SharedInformerFactory>(std::move(lw), opts);
}

}  // namespace qv::k8s
