// The watcher's work queue: namespace names waiting to be brought to their wanted state.
//
// A name waits at most once. A name handed out and added again meanwhile comes back once it is
// done. Take hands out the names ready now, at most a batch, and never waits for more once one is
// ready. A failure of the name's own (an API error) sends it back after a back-off of its own,
// capped; a new Add makes it ready at once (unless it is slowed, below). A failure of the whole
// hold (the lock could not be had) puts the batch back in front and holds the whole queue for one
// back-off.
//
// Each name keeps why it was queued (merged when queued several times) until it is done, so its
// repair can say what it answers. A name repaired again and again (something keeps changing it
// back) is slowed: after `dampAfter` repairs of the same kind within `dampWindow` its next repairs
// wait, doubling from `dampInitial` up to `dampMax`, new events or not; this is forgotten once it
// went `dampForget` without a repair.
//
// Thread safety: every method may be called from any thread. `onSlowed` runs with the queue's lock
// held and must not call the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/backoff/backoff.h"
#include "pkg/clock/clock.h"
#include "pkg/context/context.h"
#include "pkg/sync/mutex.h"

namespace qv::watcher {

// Why a name was queued.
enum class Reason : uint8_t {
  kNewNamespace = 1,
  kCopyDeleted = 2,
  kCopyChanged = 4,
  kAccountChanged = 8,
  kAccountDeleted = 16,
  kResync = 32,  // a resync, or a change that asks for a fresh look (the "default" copy's, a namespace's)
};

// The reasons of one name, merged.
class Reasons {
 public:
  Reasons() = default;
  Reasons(Reason r) : bits_(static_cast<uint8_t>(r)) {}  // NOLINT(google-explicit-constructor)
  bool Has(Reason r) const { return (bits_ & static_cast<uint8_t>(r)) != 0; }
  bool Empty() const { return bits_ == 0; }
  // Only a resync asked for it: no event of the namespace's own.
  bool OnlyResync() const { return bits_ == static_cast<uint8_t>(Reason::kResync); }
  Reasons& operator|=(Reasons o) {
    bits_ |= o.bits_;
    return *this;
  }
  bool operator==(const Reasons&) const = default;

 private:
  uint8_t bits_ = 0;
};

// The waits of the work queue that its owner chooses; the longest waits follow the resync period.
struct QueueWaits {
  // A name whose repair failed on an API error is tried again after this back-off, which doubles.
  std::chrono::milliseconds nameRetryInitial{500};
  // After a failed lock the queue hands nothing out until this back-off ran out. Short: a lock
  // attempt itself waits up to the request timeout, and one in progress when a dead holder's key
  // expires gets the lock at once.
  std::chrono::milliseconds holdInitial{500};
  std::chrono::milliseconds holdMax{5000};
  // A name repaired the same way dampAfter times within dampWindow (something keeps changing it
  // back) waits before each next repair, dampInitial doubling.
  size_t dampAfter = 3;
  std::chrono::milliseconds dampWindow{10000};
  std::chrono::milliseconds dampInitial{1000};
};

class WorkQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Options {
    size_t maxBatch = 32;
    QueueWaits waits;
    // The caps of the doubling waits, and how long a slowed name stays slowed without a repair.
    std::chrono::milliseconds nameRetryMax{30000};
    std::chrono::milliseconds dampMax{30000};
    std::chrono::milliseconds dampForget{30000};
    // Called with the number of slowed names whenever it changes; may be empty.
    std::function<void(size_t)> onSlowed;
    // Empty: the system's.
    std::shared_ptr<clock::Clock> clock;
  };

  explicit WorkQueue(Options opts);

  void Add(const std::string& name, Reasons why = Reason::kResync);
  // The names ready, at most a batch, once some name is ready and the queue is not held: it waits
  // on the queue's clock until then, woken by the queue's changes. Empty once ShutDown was called.
  std::vector<std::string> Take();
  // Why a name handed out was queued; empty for a name not handed out.
  Reasons Why(const std::string& name) const;
  // The name was handled (or dropped): its back-off is forgotten.
  void Done(const std::string& name);
  // As Done, after a written repair of kind `repair`. True when this repair slowed the name: the
  // caller says so, once.
  bool Repaired(const std::string& name, const std::string& repair);
  // The name failed on its own: it is ready again after its back-off.
  void Retry(const std::string& name);
  // The hold failed: `names` (handed out by the last Take) wait in front again, and nothing is
  // handed out until the queue's back-off has passed.
  void HoldAll(const std::vector<std::string>& names);
  // A hold succeeded: the queue's back-off starts over.
  void ResetHold();
  // Wakes Take for good.
  void ShutDown();

  // Names waiting, ready or backing off (not those handed out).
  size_t Len() const;
  // Names waiting or handed out and not yet done.
  size_t Pending() const;
  // Names whose repairs are slowed now.
  size_t Slowed() const;

 private:
  backoff::Step& nameStep(const std::string& name) QV_REQUIRES(mu_);
  friend class WorkQueueTest;  // looks at what is ready without waiting

  void promoteDue(TimePoint now) QV_REQUIRES(mu_);
  // The names ready now, at most a batch; empty when none is ready or the queue is held.
  std::vector<std::string> takeLocked(TimePoint now) QV_REQUIRES(mu_);
  // The earliest moment at which Take may find something new without a change: a hold's end, a
  // back-off's, or a slowed name's forgetting (the gauge follows it); max() when none.
  TimePoint nextWake(TimePoint now) QV_REQUIRES(mu_);
  // Ends the waits of Take: the queue changed.
  void wakeTakers() QV_REQUIRES(mu_);
  // Queues `name` (not handed out): ready, or delayed while it is slowed.
  void enqueueLocked(const std::string& name, TimePoint now) QV_REQUIRES(mu_);
  void doneLocked(const std::string& name) QV_REQUIRES(mu_);
  // The end of the name's slowed wait; none: min().
  TimePoint dampedUntil(const std::string& name) const QV_REQUIRES(mu_);
  // Forgets the damping of names quiet long enough; the earliest moment another one may go.
  TimePoint forgetQuiet(TimePoint now) QV_REQUIRES(mu_);
  void reportSlowed() QV_REQUIRES(mu_);

  struct Damping {
    std::string repair;                  // the kind last repaired
    std::deque<TimePoint> recent;  // its repairs within the window
    TimePoint last{};
    std::chrono::milliseconds wait{0};  // zero: not slowed
  };

  const Options opts_;
  const std::shared_ptr<clock::Clock> clock_;
  backoff::Backoff hold_;
  mutable sync::Mutex mu_;
  // Cancelled at the next change; Take waits on it through the clock. Made by the first waiter.
  std::optional<ctx::Context> changed_ QV_GUARDED_BY(mu_);
  ctx::CancelFunc wake_ QV_GUARDED_BY(mu_);
  std::deque<std::string> ready_ QV_GUARDED_BY(mu_);
  std::set<std::string> queued_ QV_GUARDED_BY(mu_);      // in ready_ or in delayed_
  std::map<std::string, TimePoint> delayed_ QV_GUARDED_BY(mu_);
  std::set<std::string> processing_ QV_GUARDED_BY(mu_);
  std::set<std::string> dirty_ QV_GUARDED_BY(mu_);       // added while processing
  std::map<std::string, backoff::Step> steps_ QV_GUARDED_BY(mu_);  // names that failed since done
  std::map<std::string, Reasons> why_ QV_GUARDED_BY(mu_);       // of names queued or dirty
  std::map<std::string, Reasons> takenWhy_ QV_GUARDED_BY(mu_);  // of names handed out
  std::map<std::string, Damping> damping_ QV_GUARDED_BY(mu_);
  size_t slowedReported_ QV_GUARDED_BY(mu_) = 0;
  TimePoint heldUntil_ QV_GUARDED_BY(mu_){};
  bool shutDown_ QV_GUARDED_BY(mu_) = false;
  std::mt19937_64 rng_ QV_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace qv::watcher
