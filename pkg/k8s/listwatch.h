// The list and watch primitives an informer is built on, one per kind of object. The REST
// implementation lives in clientset.cpp; tests may supply their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/client.h"
#include "pkg/k8s/informer.h"

namespace qv::k8s {

// "namespace/name", or "name" for cluster-scoped objects.
std::string KeyOf(const ObjectMeta& m);

enum class EventType { kAdded, kModified, kDeleted, kBookmark };

template <class T>
struct WatchEvent {
  EventType type;
  std::shared_ptr<const T> object;  // null for a bookmark
  std::string resourceVersion;      // the object's (or the bookmark's) resourceVersion
};

template <class T>
struct ListResult {
  std::vector<std::shared_ptr<const T>> items;
  std::string resourceVersion;  // of the collection: where a watch resumes
};

template <class T>
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;

  // The whole collection as of one resourceVersion (read page by page, restarted from the
  // beginning if the continuation expires). Fails with c.Err() once `c` is done.
  virtual errors::Result<ListResult<T>> List(const ctx::Context& c) = 0;

  // Watches from `resourceVersion`, calling `onEvent` for every event in order, until:
  //  - the server ends the stream (its timeout): returns success;
  //  - `c` is done: returns c.Err();
  //  - the API answers 410, or sends an ERROR event with code 410: returns an error IsGone();
  //  - the connection breaks or the answer is malformed: returns another error.
  // `timeout` is sent as timeoutSeconds; the client also gives up on a stream that stays open
  // well past it.
  virtual errors::Error Watch(const ctx::Context& c, const std::string& resourceVersion, std::chrono::seconds timeout,
                              const std::function<void(WatchEvent<T>&&)>& onEvent) = 0;
};

struct ListerWatchers {
  std::shared_ptr<ListerWatcher<Namespace>> namespaces;
  std::shared_ptr<ListerWatcher<Secret>> secrets;  // digest form
  std::shared_ptr<ListerWatcher<ServiceAccount>> serviceAccounts;
};

// Optional observers of an informer's work, called on its own threads (keep them short). `kind`
// is the resource's plural name: "namespaces", "secrets" or "serviceaccounts".
struct InformerHooks {
  std::function<void(std::string_view kind)> onRelist;  // each full list after the first
  std::function<void(std::string_view kind)> onResync;  // each resync pass over the cache
  // A handler threw; `what` is the exception's text. Delivery goes on with the next notification.
  std::function<void(std::string_view kind, std::string_view what)> onHandlerException;
};

struct InformerOptions {
  std::chrono::milliseconds resync{0};  // zero: no resync
  // Each watch asks for a timeoutSeconds drawn uniformly from [minWatchTimeout, 2 x minWatchTimeout).
  std::chrono::seconds minWatchTimeout{300};
  // Back-off between failed lists or broken streams: doubles from `backoffInitial` up to
  // `backoffMax`, with jitter; reset after a watch that ran for a while.
  std::chrono::milliseconds backoffInitial{800};
  std::chrono::milliseconds backoffMax{30000};
  InformerHooks hooks;
  // The resync period's and the back-off's waits; empty: the system's.
  std::shared_ptr<clock::Clock> clock;
};

template <class T>
std::unique_ptr<Informer<T>> NewSharedInformer(std::shared_ptr<ListerWatcher<T>> lw, InformerOptions opts);

std::unique_ptr<InformerFactory> NewSharedInformerFactory(ListerWatchers lw, InformerOptions opts);

}  // namespace qv::k8s
