// An in-memory k8s::Client for unit tests of logic: namespaces, secrets and service accounts with
// UIDs and increasing resource versions, optimistic concurrency, and injectable failures.
//
// NewInformerFactory gives real shared informers over this store: every change (by a call or by
// the test's own Put/Remove helpers) is a watch event, and secrets are listed and watched in
// digest form as the real client does. The fake must outlive its factories.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/k8s/client.h"
#include "pkg/k8s/listwatch.h"

namespace qv::testfakes {

// Keeps one store under mu_ and, for each kind, an append-only log of its changes. Calls on
// namespaces, secrets and service accounts first go through Enter, which records them and may fail
// them, and then take mu_ again to work on the store; the test's own helpers skip Enter. Each
// change takes a new version from rv_ and appends its event under the same lock, so a log stays in
// version order. Informers list through ListWatch and then read the log from the listed version
// on. The public fields have no lock, so set them before other threads use the fake.
class FakeK8sClient : public k8s::Client {
 public:
  // Injected failure for an operation ("ListNamespaces", "CreateSecret", ...) in a namespace
  // (empty: any); return a non-ok error to fail the call.
  std::function<errors::Error(const std::string& op, const std::string& ns)> fail;

  // Appends without looking for the name, so add each namespace once: a second call would make a
  // second entry with another UID and another added event.
  void AddNamespace(const std::string& name, std::string phase = "Active",
                    std::optional<k8s::Time> created = std::nullopt) {
    std::lock_guard<std::mutex> l(mu_);
    k8s::Namespace n;
    n.metadata.name = name;
    n.metadata.uid = NextUID();
    n.metadata.resourceVersion = NextRV();
    n.metadata.creationTimestamp = created.value_or(std::chrono::system_clock::now());
    n.phase = std::move(phase);
    namespaces_.push_back(n);
    Emit(nsEvents_, k8s::EventType::kAdded, n);
  }
  // Writes without a version check: the caller's resourceVersion is replaced, so a copy read
  // earlier conflicts on its next UpdateSecret. An empty uid gets a fresh one even when the name
  // exists, which makes the object look re-created; to edit in place, change the copy that
  // Secret() returns and put it back.
  void PutSecret(const std::string& ns, k8s::Secret s) {
    std::lock_guard<std::mutex> l(mu_);
    s.metadata.namespace_ = ns;
    if (s.metadata.uid.empty()) s.metadata.uid = NextUID();
    s.metadata.resourceVersion = NextRV();
    // Must be asked before the assignment below, which creates the entry; afterwards each put
    // would count as a modification.
    const bool existed = secrets_.count(ns + "/" + s.metadata.name) > 0;
    secrets_[ns + "/" + s.metadata.name] = s;
    Emit(secretEvents_, existed ? k8s::EventType::kModified : k8s::EventType::kAdded, s);
  }
  void PutServiceAccount(const std::string& ns, k8s::ServiceAccount sa) {
    std::lock_guard<std::mutex> l(mu_);
    sa.metadata.namespace_ = ns;
    if (sa.metadata.uid.empty()) sa.metadata.uid = NextUID();
    sa.metadata.resourceVersion = NextRV();
    const bool existed = sas_.count(ns + "/" + sa.metadata.name) > 0;
    sas_[ns + "/" + sa.metadata.name] = sa;
    Emit(saEvents_, existed ? k8s::EventType::kModified : k8s::EventType::kAdded, sa);
  }
  // Returns a copy with the full data, not the digest form informers get, and leaves no trace in
  // Calls().
  std::optional<k8s::Secret> Secret(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = secrets_.find(ns + "/" + name);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<k8s::ServiceAccount> ServiceAccount(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sas_.find(ns + "/" + name);
    if (it == sas_.end()) return std::nullopt;
    return it->second;
  }
  // Every call made, as "Op ns/name".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }
  // Counts attempts, not successes: Enter records a call before it can fail, so a CreateSecret
  // that ends in "already exists" adds one. It reads through Calls() without taking mu_ itself,
  // since the mutex is not recursive.
  size_t WriteCount() {
    size_t n = 0;
    for (const auto& c : Calls()) {
      if (c.rfind("Create", 0) == 0 || c.rfind("Update", 0) == 0 || c.rfind("Delete", 0) == 0) n++;
    }
    return n;
  }

  errors::Result<std::vector<k8s::Namespace>> ListNamespaces(const ctx::Context& c) override {
    if (auto e = Enter(c, "ListNamespaces", "", "")) return e;
    std::lock_guard<std::mutex> l(mu_);
    return namespaces_;
  }
  errors::Result<k8s::Secret> GetSecret(const ctx::Context& c, std::string_view ns, std::string_view name) override {
    if (auto e = Enter(c, "GetSecret", ns, name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = secrets_.find(Key(ns, name));
    if (it == secrets_.end()) return NotFound("secrets", name);
    return it->second;
  }
  // UID, version and creation time are set here whatever the caller passed. The namespace is not
  // looked up, so a test can create secrets without AddNamespace.
  errors::Result<k8s::Secret> CreateSecret(const ctx::Context& c, std::string_view ns, const k8s::Secret& s) override {
    if (auto e = Enter(c, "CreateSecret", ns, s.metadata.name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    if (secrets_.count(Key(ns, s.metadata.name))) {
      return errors::Error::WithText("secrets \"" + s.metadata.name + "\" already exists", k8s::ErrAlreadyExists());
    }
    k8s::Secret stored = s;
    stored.metadata.namespace_ = std::string(ns);
    stored.metadata.uid = NextUID();
    stored.metadata.resourceVersion = NextRV();
    stored.metadata.creationTimestamp = std::chrono::system_clock::now();
    secrets_[Key(ns, s.metadata.name)] = stored;
    Emit(secretEvents_, k8s::EventType::kAdded, stored);
    return stored;
  }
  errors::Result<k8s::Secret> UpdateSecret(const ctx::Context& c, std::string_view ns, const k8s::Secret& s) override {
    if (auto e = Enter(c, "UpdateSecret", ns, s.metadata.name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = secrets_.find(Key(ns, s.metadata.name));
    if (it == secrets_.end()) return NotFound("secrets", s.metadata.name);
    // An empty version skips the check and overwrites whatever is stored. Otherwise the first
    // writer wins: if two callers both read version 101, the first update stores 102 and the
    // second, still carrying 101, gets a conflict and must read again.
    if (!s.metadata.resourceVersion.empty() && s.metadata.resourceVersion != it->second.metadata.resourceVersion) {
      return errors::Error::WithText("the object has been modified", k8s::ErrConflict());
    }
    k8s::Secret stored = s;
    stored.metadata.namespace_ = std::string(ns);
    // The UID survives an update, so a caller can tell an edited secret from one that was deleted
    // and created again.
    stored.metadata.uid = it->second.metadata.uid;
    stored.metadata.resourceVersion = NextRV();
    it->second = stored;
    Emit(secretEvents_, k8s::EventType::kModified, stored);
    return stored;
  }
  errors::Error DeleteSecret(const ctx::Context& c, std::string_view ns, std::string_view name,
                             const k8s::DeletePreconditions& pre = {}) override {
    if (auto e = Enter(c, "DeleteSecret", ns, name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    // Preconditions are compared only for a secret that exists, and an empty one matches anything.
    // The lock is held from here through the erase, so the object that was checked is the one that
    // goes. A missing secret falls through to the not-found answer below.
    if (auto it = secrets_.find(Key(ns, name)); it != secrets_.end()) {
      if ((!pre.uid.empty() && pre.uid != it->second.metadata.uid) ||
          (!pre.resourceVersion.empty() && pre.resourceVersion != it->second.metadata.resourceVersion)) {
        return errors::Error::WithText("precondition failed", k8s::ErrConflict());
      }
    }
    if (!EraseSecret(Key(ns, name))) return NotFound("secrets", name);
    return {};
  }
  errors::Result<k8s::ServiceAccount> GetServiceAccount(const ctx::Context& c, std::string_view ns,
                                                        std::string_view name) override {
    if (auto e = Enter(c, "GetServiceAccount", ns, name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = sas_.find(Key(ns, name));
    if (it == sas_.end()) return NotFound("serviceaccounts", name);
    return it->second;
  }
  errors::Result<std::vector<k8s::ServiceAccount>> ListServiceAccounts(const ctx::Context& c,
                                                                       std::string_view ns) override {
    if (auto e = Enter(c, "ListServiceAccounts", ns, "")) return e;
    std::lock_guard<std::mutex> l(mu_);
    std::vector<k8s::ServiceAccount> out;
    // Filters on the stored namespace, which each write sets from its `ns` argument. The result
    // comes in key order, so accounts of one namespace are sorted by name.
    for (const auto& [k, v] : sas_) {
      if (v.metadata.namespace_ == ns) out.push_back(v);
    }
    return out;
  }
  errors::Result<k8s::ServiceAccount> UpdateServiceAccount(const ctx::Context& c, std::string_view ns,
                                                           const k8s::ServiceAccount& sa) override {
    if (auto e = Enter(c, "UpdateServiceAccount", ns, sa.metadata.name)) return e;
    std::lock_guard<std::mutex> l(mu_);
    auto it = sas_.find(Key(ns, sa.metadata.name));
    if (it == sas_.end()) return NotFound("serviceaccounts", sa.metadata.name);
    // Same rule as in UpdateSecret: an empty version overwrites, a stale one conflicts.
    if (!sa.metadata.resourceVersion.empty() && sa.metadata.resourceVersion != it->second.metadata.resourceVersion) {
      return errors::Error::WithText("the object has been modified", k8s::ErrConflict());
    }
    k8s::ServiceAccount stored = sa;
    stored.metadata.namespace_ = std::string(ns);
    stored.metadata.uid = it->second.metadata.uid;
    stored.metadata.resourceVersion = NextRV();
    it->second = stored;
    Emit(saEvents_, k8s::EventType::kModified, stored);
    return stored;
  }
  // The three lease calls fail at once without going through Enter, so they show up neither in
  // Calls() nor in WriteCount() and never reach `fail`.
  errors::Result<k8s::Lease> GetLease(const ctx::Context&, std::string_view, std::string_view) override {
    return errors::New("leases are not faked");
  }
  errors::Result<k8s::Lease> CreateLease(const ctx::Context&, std::string_view, const k8s::Lease&) override {
    return errors::New("leases are not faked");
  }
  errors::Result<k8s::Lease> UpdateLease(const ctx::Context&, std::string_view, const k8s::Lease&) override {
    return errors::New("leases are not faked");
  }
  std::unique_ptr<k8s::InformerFactory> NewInformerFactory(std::chrono::seconds resync,
                                                           const k8s::InformerScope& scope = {}) override {
    // Asked directly rather than through Enter, so the request is not recorded as a call. Any
    // injected error turns into a null factory, and the factory count and last scope stay as they
    // were.
    if (fail && fail("NewInformerFactory", "")) return nullptr;
    k8s::InformerOptions opts;
    // The informer fields are copied into the options here; changing them later affects only
    // factories made afterwards.
    opts.resync = informerResync.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(resync));
    if (informerHooks) opts.hooks = *informerHooks;
    opts.clock = informerClock;
    opts.backoffInitial = std::chrono::milliseconds(20);
    opts.backoffMax = std::chrono::milliseconds(200);
    {
      std::lock_guard<std::mutex> l(mu_);
      factories_++;
      lastScope_ = scope;
    }
    // Each ListWatch keeps a plain pointer to this object. The namespace one has an empty name and
    // so selects all; the secret one gets no trim function because secrets reach informers with
    // their data already removed.
    return k8s::NewSharedInformerFactory(
        {std::make_shared<ListWatch<k8s::Namespace>>(this, "", scope.trimNamespace),
         std::make_shared<ListWatch<k8s::Secret>>(this, scope.secretName),
         std::make_shared<ListWatch<k8s::ServiceAccount>>(this, scope.serviceAccountName, scope.trimServiceAccount)},
        opts);
  }

  // ---- changes made by "users", seen by informers but not recorded as calls -------------------
  // The resync period of the informers NewInformerFactory makes; unset: the one asked for.
  std::optional<std::chrono::milliseconds> informerResync;
  // Observers for the informers NewInformerFactory makes.
  std::optional<k8s::InformerHooks> informerHooks;
  // The clock of their resync periods and back-offs; unset: the system's.
  std::shared_ptr<clock::Clock> informerClock;

  void RemoveSecret(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    EraseSecret(Key(ns, name));
  }
  // Does nothing when the account is missing. The copy is made before the erase, which would
  // invalidate `it`, and it gets a version of its own so that watches notice the deletion.
  void RemoveServiceAccount(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sas_.find(Key(ns, name));
    if (it == sas_.end()) return;
    k8s::ServiceAccount gone = it->second;
    gone.metadata.resourceVersion = NextRV();
    sas_.erase(it);
    Emit(saEvents_, k8s::EventType::kDeleted, gone);
  }
  // Replaces a namespace's labels and annotations (a user's edit).
  void SetNamespaceMeta(const std::string& name, std::map<std::string, std::string> labels,
                        std::map<std::string, std::string> annotations) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& n : namespaces_) {
      if (n.metadata.name != name) continue;
      n.metadata.labels = labels;
      n.metadata.annotations = annotations;
      n.metadata.resourceVersion = NextRV();
      Emit(nsEvents_, k8s::EventType::kModified, n);
    }
  }
  // Changes only the phase and emits a modification; the secrets and accounts inside stay until
  // they are removed.
  void SetNamespacePhase(const std::string& name, const std::string& phase) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& n : namespaces_) {
      if (n.metadata.name != name) continue;
      n.phase = phase;
      n.metadata.resourceVersion = NextRV();
      Emit(nsEvents_, k8s::EventType::kModified, n);
    }
  }
  // The namespace and everything in it.
  void RemoveNamespace(const std::string& name) {
    // The lock is held for the whole removal, so no call sees a half-emptied namespace. Each
    // object gets its own deletion event: with one secret, one account and rv_ at 110, the secret
    // goes at 111, the account at 112 and the namespace at 113. Each kind has its own watch, so
    // handlers may still see the kinds in another order.
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = secrets_.begin(); it != secrets_.end();) {
      // EraseSecret invalidates `it`, so the successor is taken first.
      auto next = std::next(it);
      if (it->second.metadata.namespace_ == name) EraseSecret(it->first);
      it = next;
    }
    for (auto it = sas_.begin(); it != sas_.end();) {
      if (it->second.metadata.namespace_ == name) {
        k8s::ServiceAccount gone = it->second;
        gone.metadata.resourceVersion = NextRV();
        it = sas_.erase(it);
        Emit(saEvents_, k8s::EventType::kDeleted, gone);
      } else {
        ++it;
      }
    }
    for (auto it = namespaces_.begin(); it != namespaces_.end(); ++it) {
      if (it->metadata.name != name) continue;
      k8s::Namespace gone = *it;
      gone.metadata.resourceVersion = NextRV();
      namespaces_.erase(it);
      Emit(nsEvents_, k8s::EventType::kDeleted, gone);
      // The erase has invalidated `it`, so the loop must not go on to its increment.
      break;
    }
  }
  // What the last informer factory was asked to list and keep.
  k8s::InformerScope LastInformerScope() {
    std::lock_guard<std::mutex> l(mu_);
    return lastScope_;
  }
  // Informer factories made so far.
  int Factories() {
    std::lock_guard<std::mutex> l(mu_);
    return factories_;
  }
  // Watches running now: 0 once every informer has stopped.
  int Watches() {
    std::lock_guard<std::mutex> l(mu_);
    return watches_;
  }
  // Every change so far was handed to an informer's watch, and the informer has taken it in (its
  // cache and its handlers' queues): what a test waits for before it shows that nothing follows.
  bool EventsDelivered() {
    std::lock_guard<std::mutex> l(mu_);
    auto caughtUp = [](const auto& events, uint64_t delivered) {
      // An empty log counts as caught up. Otherwise the newest event decides: with a last event at
      // 105 and 103 delivered the answer is false, and it stays false for as long as no informer
      // watches that kind.
      return events.empty() || std::stoull(events.back().resourceVersion) <= delivered;
    };
    return caughtUp(nsEvents_, Delivered<k8s::Namespace>()) && caughtUp(secretEvents_, Delivered<k8s::Secret>()) &&
           caughtUp(saEvents_, Delivered<k8s::ServiceAccount>());
  }
  // Full lists the informers made so far (each a list request of the real API).
  int Lists() {
    std::lock_guard<std::mutex> l(mu_);
    return lists_;
  }

 private:
  static std::string Key(std::string_view ns, std::string_view name) {
    return std::string(ns) + "/" + std::string(name);
  }
  static errors::Error NotFound(const std::string& kind, std::string_view name) {
    return errors::Error::WithText(kind + " \"" + std::string(name) + "\" not found", k8s::ErrNotFound());
  }
  // Records the call first, so cancelled and failed calls are counted too. `fail` runs without
  // mu_, which lets it use the fake itself: a hook on "UpdateSecret" may call PutSecret to play a
  // concurrent writer, and the update that follows then meets a newer version and conflicts.
  errors::Error Enter(const ctx::Context& c, const std::string& op, std::string_view ns, std::string_view name) {
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(op + " " + std::string(ns) + "/" + std::string(name));
    }
    if (auto e = c.Err()) return e;
    if (fail) {
      if (auto e = fail(op, std::string(ns))) return e;
    }
    return {};
  }
  // The informers' view of the store.
  template <class T>
  class ListWatch : public k8s::ListerWatcher<T> {
   public:
    // `name` non-empty: only objects of that name, as a field selector on metadata.name.
    ListWatch(FakeK8sClient* f, std::string name, std::function<void(T&)> trim = {})
        : f_(f), name_(std::move(name)), trim_(std::move(trim)) {}
    // Does not go through Enter, so an informer's list is neither recorded in Calls() nor stopped
    // by `fail`.
    errors::Result<k8s::ListResult<T>> List(const ctx::Context& c) override {
      if (auto e = c.Err()) return e;
      std::lock_guard<std::mutex> l(f_->mu_);
      f_->lists_++;
      k8s::ListResult<T> out;
      if constexpr (std::is_same_v<T, k8s::Namespace>) {
        for (const auto& n : f_->namespaces_) out.items.push_back(Trimmed(n));
      } else if constexpr (std::is_same_v<T, k8s::Secret>) {
        for (const auto& [k, v] : f_->secrets_) {
          if (Selected(v)) out.items.push_back(std::make_shared<const T>(MetadataOnly(v)));
        }
      } else {
        for (const auto& [k, v] : f_->sas_) {
          if (Selected(v)) out.items.push_back(Trimmed(v));
        }
      }
      // Read under the same lock as the items, so no change can fall between this list and a watch
      // that starts at this version. The counter is shared by the kinds and may be higher than any
      // listed object's version.
      out.resourceVersion = std::to_string(f_->rv_);
      return out;
    }
    // Runs until the context ends; the time limit passed in is not used. `resourceVersion` must be
    // a decimal number, as List returns, because std::stoull throws on anything else.
    errors::Error Watch(const ctx::Context& c, const std::string& resourceVersion, std::chrono::seconds,
                        const std::function<void(k8s::WatchEvent<T>&&)>& onEvent) override {
      // The callback takes mu_ before it notifies, so a cancellation cannot slip in between the
      // Done() check and the wait below. It is registered before this thread takes mu_, and must
      // be, as the callback would deadlock if it ran here with the lock held.
      auto wake = c.OnCancel([f = f_] {
        std::lock_guard<std::mutex> l(f->mu_);
        f->changed_.notify_all();
      });
      uint64_t from = std::stoull(resourceVersion);
      std::unique_lock<std::mutex> l(f_->mu_);
      f_->watches_++;
      struct Leave {
        FakeK8sClient* f;
        // `leave` is declared after the lock `l`, so it is destroyed first, while mu_ is still
        // held; swapping the two would change the counter unlocked.
        ~Leave() { f->watches_--; }  // with mu_ held: every way out below holds it
      } leave{f_};
      const auto& events = f_->template Events<T>();
      for (;;) {
        if (c.Done()) return c.Err();
        // The log is in version order: start after `from` without reading what came before.
        auto first = std::partition_point(events.begin(), events.end(), [&](const k8s::WatchEvent<T>& ev) {
          return std::stoull(ev.resourceVersion) <= from;
        });
        if (first == events.end()) {
          // Up to `from` the informer has it all: from its list, or from what this watch handed out.
          auto& delivered = f_->template Delivered<T>();
          // Reached only after onEvent has returned for the whole previous batch, which is what
          // EventsDelivered relies on. The maximum keeps a watch that is further behind from
          // moving the mark back.
          delivered = std::max(delivered, from);
          // Emit and cancellation wake this early. The time limit or a spurious wake-up only leads
          // to another look at the log.
          f_->changed_.wait_for(l, std::chrono::milliseconds(50));
          continue;
        }
        // Copied out so that the lock can be released: the log may grow and reallocate while the
        // events are being handed over.
        std::vector<k8s::WatchEvent<T>> batch;
        for (auto it = first; it != events.end(); ++it) {
          if (!Selected(*it->object)) continue;
          batch.push_back(*it);
          batch.back().object = Trimmed(*it->object);
        }
        // Taken from the whole log, not from the batch, so events filtered out by name count as
        // seen too. Otherwise a change to some other secret would be searched again on each round
        // and EventsDelivered would never turn true.
        from = std::stoull(events.back().resourceVersion);
        // Handlers run without mu_, so they may call back into the fake. Events added meanwhile
        // have versions above `from` and are found in the next round.
        l.unlock();
        for (auto& ev : batch) onEvent(std::move(ev));
        l.lock();
      }
    }

   private:
    bool Selected(const T& obj) const { return name_.empty() || obj.metadata.name == name_; }
    std::shared_ptr<const T> Trimmed(const T& obj) const {
      // The trim works on a copy, because the object in the log is shared with other watches.
      auto out = std::make_shared<T>(obj);
      if (trim_) trim_(*out);
      return out;
    }
    FakeK8sClient* f_;
    const std::string name_;
    const std::function<void(T&)> trim_;
  };

  // Takes its argument by value, so the stored secret keeps its data. The digest has to be
  // computed before the data is cleared.
  static k8s::Secret MetadataOnly(k8s::Secret s) {
    s.dataDigest = k8s::DataDigest(s.data);
    s.data.clear();
    return s;
  }
  template <class T>
  std::vector<k8s::WatchEvent<T>>& Events() {
    if constexpr (std::is_same_v<T, k8s::Namespace>) {
      return nsEvents_;
    } else if constexpr (std::is_same_v<T, k8s::Secret>) {
      return secretEvents_;
    } else {
      return saEvents_;
    }
  }
  // With mu_ held.
  template <class T>
  void Emit(std::vector<k8s::WatchEvent<T>>& log, k8s::EventType type, const T& obj) {
    std::shared_ptr<const T> o;
    if constexpr (std::is_same_v<T, k8s::Secret>) {
      o = std::make_shared<const T>(MetadataOnly(obj));
    } else {
      o = std::make_shared<const T>(obj);
    }
    log.push_back({type, o, o->metadata.resourceVersion});
    changed_.notify_all();
  }
  // With mu_ held; a deletion carries a version of its own, as the API's watch does.
  bool EraseSecret(const std::string& key) {
    auto it = secrets_.find(key);
    if (it == secrets_.end()) return false;
    k8s::Secret gone = it->second;
    // Without a new version the deletion would be lost: a watch that has already seen the secret
    // at 105 skips everything up to 105, while a deletion at 106 is found.
    gone.metadata.resourceVersion = NextRV();
    secrets_.erase(it);
    Emit(secretEvents_, k8s::EventType::kDeleted, gone);
    return true;
  }

  // With mu_ held.
  template <class T>
  uint64_t& Delivered() {
    return delivered_[std::is_same_v<T, k8s::Namespace> ? 0 : std::is_same_v<T, k8s::Secret> ? 1 : 2];
  }
  std::string NextUID() { return "uid-" + std::to_string(++uid_); }
  std::string NextRV() { return std::to_string(++rv_); }

  // Guards the store, the call list and both counters as well as the fields marked below. It is
  // not recursive, so code that holds it must not call the public methods.
  std::mutex mu_;
  std::vector<k8s::Namespace> namespaces_;
  std::map<std::string, k8s::Secret> secrets_;
  std::map<std::string, k8s::ServiceAccount> sas_;
  std::vector<std::string> calls_;
  int uid_ = 0;
  // Goes up before use, so the first change gets 101, and a list of an untouched store returns
  // 100, from which a watch sees that first change.
  int rv_ = 100;
  std::vector<k8s::WatchEvent<k8s::Namespace>> nsEvents_;   // guarded by mu_
  std::vector<k8s::WatchEvent<k8s::Secret>> secretEvents_;  // guarded by mu_
  std::vector<k8s::WatchEvent<k8s::ServiceAccount>> saEvents_;  // guarded by mu_
  std::condition_variable changed_;
  int factories_ = 0;  // guarded by mu_
  k8s::InformerScope lastScope_;  // guarded by mu_
  int lists_ = 0;      // guarded by mu_
  int watches_ = 0;    // guarded by mu_
  // By kind (namespaces, secrets, accounts), the latest version its watches handed out and saw
  // taken in; guarded by mu_.
  uint64_t delivered_[3] = {0, 0, 0};
};

}  // namespace qv::testfakes
