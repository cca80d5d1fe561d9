// The Kubernetes API as the daemon uses it: typed records holding what the daemon reads and
// writes, and the abstract client that the daemon, the watcher and tests code against.
//
// Records are plain values. Objects read from the API also carry their original JSON
// (`original`), so that an update sends back every field the daemon does not model
// (finalizers, owner references, managed fields, fields of newer API versions) unchanged;
// only the modelled fields of the record are written over it.
//
// Every call takes a Context: cancellation ends a pending call promptly, a deadline bounds it.
// A Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace qv::k8s {

using Time = std::chrono::system_clock::time_point;

// The JSON an object was read as. Opaque: only the codec looks inside. Copies share the text.
class Original {
 public:
  Original() = default;
  bool empty() const { return json_ == nullptr; }
  // True for an object read in metadata-only form (the secret informer): it lacks its data
  // and must not be written back.
  bool metadataOnly() const { return metadataOnly_; }
  void reset() { json_.reset(); metadataOnly_ = false; }

 private:
  friend struct Codec;
  std::shared_ptr<const std::string> json_;
  bool metadataOnly_ = false;
};

struct ObjectMeta {
  std::string name;
  std::string namespace_;
  std::string uid;
  std::string resourceVersion;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  Time creationTimestamp{};
  bool deletionTimestampSet = false;  // the object is being deleted
};

struct Namespace {
  ObjectMeta metadata;
  std::string phase;  // status.phase: "Active" or "Terminating"
};

struct Secret {
  ObjectMeta metadata;
  std::string type;
  std::map<std::string, std::string> data;  // raw bytes (base64 is handled by the codec)
  Original original;
};

struct LocalObjectReference {
  std::string name;
  bool operator==(const LocalObjectReference&) const = default;
};

struct ServiceAccount {
  ObjectMeta metadata;
  std::vector<LocalObjectReference> imagePullSecrets;
  Original original;
};

// coordination.k8s.io/v1 Lease.
struct Lease {
  ObjectMeta metadata;
  std::optional<std::string> holderIdentity;
  std::optional<int32_t> leaseDurationSeconds;
  std::optional<Time> acquireTime;  // microsecond precision on the wire
  std::optional<Time> renewTime;
  std::optional<int32_t> leaseTransitions;
  Original original;
};

// ---- errors -----------------------------------------------------------------------------------
// A failed call whose answer was a Status carries the Status message as its text and one of
// these fixed values as its cause, so the predicates hold through any wrapping.
const errors::Error& ErrNotFound();       // reason "NotFound" (404)
const errors::Error& ErrAlreadyExists();  // reason "AlreadyExists" (409)
const errors::Error& ErrConflict();       // reason "Conflict" (409)
const errors::Error& ErrGone();           // 410: "Expired" or "Gone"
bool IsNotFound(const errors::Error& err);
bool IsAlreadyExists(const errors::Error& err);
bool IsConflict(const errors::Error& err);
bool IsGone(const errors::Error& err);

class InformerFactory;

class Client {
 public:
  virtual ~Client() = default;

  // Core v1. An empty namespace argument is refused; the object's own namespace is ignored.
  virtual errors::Result<std::vector<Namespace>> ListNamespaces(const ctx::Context& c) = 0;
  virtual errors::Result<Namespace> GetNamespace(const ctx::Context& c, std::string_view name) = 0;

  virtual errors::Result<Secret> GetSecret(const ctx::Context& c, std::string_view ns, std::string_view name) = 0;
  virtual errors::Result<Secret> CreateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) = 0;
  // Sends `s` as read with its modelled fields applied; carries its resourceVersion when set.
  virtual errors::Result<Secret> UpdateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) = 0;
  virtual errors::Error DeleteSecret(const ctx::Context& c, std::string_view ns, std::string_view name) = 0;

  virtual errors::Result<ServiceAccount> GetServiceAccount(const ctx::Context& c, std::string_view ns,
                                                           std::string_view name) = 0;
  // Without a resourceVersion (a fresh record) the update is unconditional.
  virtual errors::Result<ServiceAccount> UpdateServiceAccount(const ctx::Context& c, std::string_view ns,
                                                              const ServiceAccount& sa) = 0;

  // coordination.k8s.io/v1.
  virtual errors::Result<Lease> GetLease(const ctx::Context& c, std::string_view ns, std::string_view name) = 0;
  virtual errors::Result<Lease> CreateLease(const ctx::Context& c, std::string_view ns, const Lease& l) = 0;
  virtual errors::Result<Lease> UpdateLease(const ctx::Context& c, std::string_view ns, const Lease& l) = 0;

  // Shared informers over this client (see informer.h). `resync` zero: no resync.
  virtual std::unique_ptr<InformerFactory> NewInformerFactory(std::chrono::seconds resync) = 0;
};

}  // namespace qv::k8s
