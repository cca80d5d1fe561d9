// Shared informers: a cache of one kind of object kept in step with the API by list and watch,
// and handlers notified of every change.
//
//   auto factory = client->NewInformerFactory(std::chrono::seconds(30));
//   auto reg = factory->Secrets().AddEventHandler({.OnUpdate = ..., .OnDelete = ...});
//   factory->Start(stop);                                   // each informer in a thread of its own
//   if (!factory->Secrets().WaitForCacheSync(stop)) ...     // false only when `stop` fired first
//   if (!(*reg)->WaitForSync(stop)) ...
//
// A stop signal is a Context: cancelling it ends the watch and the delivery. Each registration
// has its own delivery thread and receives its notifications one after another, in order.
//
// Thread rules: everything here may be called from any thread, except that a handler must not
// destroy the informer or factory that feeds it (stopping joins the delivery threads). Handlers
// run with no informer lock held. A handler that throws is reported through
// InformerHooks::onHandlerException and delivery goes on.
// Every resync period each cached object is delivered again as an update with old == new: as
// one pass over the cache per registration, read from the cache as the pass goes, with events
// that arrive meanwhile delivered first; a resync that comes while a pass is still pending is
// merged into it, so a slow handler's backlog stays bounded.
//
// The secrets informer holds secrets in digest form: `data` is empty, `dataDigest` stands for it,
// and the record cannot be written back (re-read the secret with GetSecret before changing it). Service
// accounts are cached with their original JSON, so a notified object can be updated as is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/k8s/types.h"

namespace qv::k8s {

// A deletion whose final state the watch missed (the object vanished between two lists). `obj`
// is the last state the cache held.
template <class T>
struct DeletedFinalStateUnknown {
  std::string key;  // "namespace/name", or "name" for cluster-scoped objects
  T obj;
};

// What a delete handler receives: the deleted object, or a tombstone.
template <class T>
using DeletedObject = std::variant<T, DeletedFinalStateUnknown<T>>;

template <class T>
struct ResourceEventHandler {
  std::function<void(const T& obj)> OnAdd;
  std::function<void(const T& oldObj, const T& newObj)> OnUpdate;
  std::function<void(const DeletedObject<T>& obj)> OnDelete;
};

// What a factory's informers list, watch and cache.
struct InformerScope {
  // Only the secrets / service accounts of this name (a field selector on metadata.name, so the
  // API server filters); empty: all of them. Namespaces are never filtered.
  std::string secretName;
  std::string serviceAccountName;
  // Applied to every listed or watched service account before it is cached and delivered: what
  // the caller needs of an account (it may drop the original JSON, so the record is then not
  // written back as is). Empty: accounts are kept whole.
  std::function<void(ServiceAccount&)> trimServiceAccount;
  // The same for namespaces (e.g. only the labels and annotations the caller judges by).
  std::function<void(Namespace&)> trimNamespace;
};

class HandlerRegistration {
 public:
  virtual ~HandlerRegistration() = default;
  // True once the notifications of the informer's initial listing reached the handler.
  virtual bool HasSynced() const = 0;
  // Notifications not yet delivered: queued events, and the objects a pending or running resync
  // pass has yet to deliver.
  virtual size_t Pending() const = 0;
  // Waits for HasSynced(); false only when `stop` fired first.
  bool WaitForSync(const ctx::Context& stop) const;
};

template <class T>
class Informer {
 public:
  virtual ~Informer() = default;
  // Fails once the informer has stopped.
  virtual errors::Result<std::shared_ptr<HandlerRegistration>> AddEventHandler(ResourceEventHandler<T> h) = 0;
  // Lists, watches and delivers until `stop` is done; returns after the delivery has ended.
  virtual void Run(const ctx::Context& stop) = 0;
  // True once the first complete listing is in the cache.
  virtual bool HasSynced() const = 0;
  bool WaitForCacheSync(const ctx::Context& stop) const;

  // The cache. Key "namespace/name" (or "name").
  virtual std::shared_ptr<const T> Get(const std::string& key) const = 0;
  virtual std::vector<std::shared_ptr<const T>> List() const = 0;
};

class InformerFactory {
 public:
  virtual ~InformerFactory() = default;  // stops and joins everything it started
  virtual Informer<Namespace>& Namespaces() = 0;
  virtual Informer<Secret>& Secrets() = 0;  // digest form
  virtual Informer<ServiceAccount>& ServiceAccounts() = 0;
  // Runs every informer asked for so far, each in a thread the factory owns, until `stop`.
  virtual void Start(const ctx::Context& stop) = 0;
};

// Polls `synced` until it holds; false only when `stop` fires first.
bool WaitForCacheSync(const ctx::Context& stop, const std::function<bool()>& synced);

template <class T>
bool Informer<T>::WaitForCacheSync(const ctx::Context& stop) const {
  return k8s::WaitForCacheSync(stop, [this] { return HasSynced(); });
}

inline bool HandlerRegistration::WaitForSync(const ctx::Context& stop) const {
  return k8s::WaitForCacheSync(stop, [this] { return HasSynced(); });
}

}  // namespace qv::k8s
