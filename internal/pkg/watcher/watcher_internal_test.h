// The tests' access to the secrets watcher's internals (SecretsWatcher befriends this class).
// Included by test sources only.
#pragma once

#include <set>
#include <string>

#include "internal/pkg/watcher/watcher.h"

namespace qv::watcher {

class SecretsWatcherPeer {
 public:
  using ElectionSettings = k8s::LeaderElectionConfig;

  explicit SecretsWatcherPeer(SecretsWatcher& w) : w_(w) {}

  static errors::Error checkElectionSettings(const ElectionSettings& s) {
    return SecretsWatcher::checkElectionSettings(s);
  }
  void setTiming(const WatcherTiming& t) { w_.setTiming(t); }
  errors::Error runLeaderElection(const ctx::Context& ctx, const ElectionSettings& s) {
    return w_.runLeaderElection(ctx, s);
  }
  errors::Error Run(const ctx::Context& ctx) { return w_.Run(ctx); }
  errors::Error setSecretVersionsAllNamespaces() { return w_.setSecretVersionsAllNamespaces(); }
  errors::Error setSecretVersionsFromCache(k8s::InformerFactory& factory) {
    return w_.setSecretVersionsFromCache(factory);
  }
  bool isWatching() { return w_.isWatching(); }
  int reconcileNamespaces(const ctx::Context& stop, k8s::InformerFactory& factory,
                          std::set<std::string>* seen = nullptr, bool onlySeen = true) {
    return w_.reconcileNamespaces(stop, factory, seen, onlySeen);
  }
  void handlerAddNewNamespace(const k8s::Namespace& obj) { w_.handlerAddNewNamespace(obj); }
  void handlerUpdateSecret(const k8s::Secret& oldObj, const k8s::Secret& newObj) {
    w_.handlerUpdateSecret(oldObj, newObj);
  }
  void handlerSecretDelete(const k8s::DeletedObject<k8s::Secret>& obj) { w_.handlerSecretDelete(obj); }
  void handlerSecretAdd(const k8s::Secret& obj) { w_.handlerSecretAdd(obj); }
  void handlerSAUpdate(const k8s::ServiceAccount& oldObj, const k8s::ServiceAccount& newObj) {
    w_.handlerSAUpdate(oldObj, newObj);
  }
  void handlerSADelete(const k8s::DeletedObject<k8s::ServiceAccount>& obj) { w_.handlerSADelete(obj); }
  void handlerNamespaceDelete(const k8s::DeletedObject<k8s::Namespace>& obj) { w_.handlerNamespaceDelete(obj); }

 private:
  SecretsWatcher& w_;
};

}  // namespace qv::watcher
