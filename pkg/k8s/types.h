// The typed records of the Kubernetes objects the daemon reads and writes, and the error values
// of the API's Status answers.
//
// Records are plain values. Objects read from the API also carry their original JSON
// (`original`), so that an update sends back every field the daemon does not model
// (finalizers, owner references, managed fields, fields of newer API versions) unchanged;
// only the modelled fields of the record are written over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::k8s {

using Time = std::chrono::system_clock::time_point;

// The JSON an object was read as. Opaque: only the codec looks inside. Copies share the text.
class Original {
 public:
  Original() = default;
  bool empty() const { return json_ == nullptr; }
  // True for an object read in digest form (the secret informer): it lacks its data and must
  // not be written back.
  bool metadataOnly() const { return metadataOnly_; }
  void reset() { json_.reset(); metadataOnly_ = false; }

 private:
  friend struct Codec;
  std::shared_ptr<const std::string> json_;
  bool metadataOnly_ = false;
};

// A delete's preconditions: the object is deleted only while it still has this uid and (when
// set) this resourceVersion; otherwise the API answers Conflict.
struct DeletePreconditions {
  std::string uid;
  std::string resourceVersion;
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
  // Set in the digest form only (the secret informer's cache): DataDigest(data), data left empty.
  std::string dataDigest;
  Original original;
};

// A digest of a secret's data (SHA-256, hex): equal data, equal digest. Lets a cache compare
// copies without holding credentials.
std::string DataDigest(const std::map<std::string, std::string>& data);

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
// "no answer from the API server": the transfer failed after the request may have left (a broken
// connection, a stalled answer), so the server may still apply it.
const errors::Error& ErrNoAnswer();

}  // namespace qv::k8s
