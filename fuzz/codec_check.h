// What the codec harnesses check of every object they decode with its original kept: the daemon
// writes such objects back, so each must encode, and the encoding must decode to the same record.
#pragma once

#include <type_traits>

#include "pkg/k8s/codec.h"

namespace qv::fuzz {

inline bool SameMeta(const k8s::ObjectMeta& a, const k8s::ObjectMeta& b) {
  return a.name == b.name && a.namespace_ == b.namespace_ && a.uid == b.uid &&
         a.resourceVersion == b.resourceVersion && a.labels == b.labels && a.annotations == b.annotations &&
         a.creationTimestamp == b.creationTimestamp && a.deletionTimestampSet == b.deletionTimestampSet;
}

inline bool Same(const k8s::Secret& a, const k8s::Secret& b) {
  return SameMeta(a.metadata, b.metadata) && a.type == b.type && a.data == b.data;
}

inline bool Same(const k8s::ServiceAccount& a, const k8s::ServiceAccount& b) {
  return SameMeta(a.metadata, b.metadata) && a.imagePullSecrets == b.imagePullSecrets;
}

inline bool Same(const k8s::Lease& a, const k8s::Lease& b) {
  return SameMeta(a.metadata, b.metadata) && a.holderIdentity == b.holderIdentity &&
         a.leaseDurationSeconds == b.leaseDurationSeconds && a.acquireTime == b.acquireTime &&
         a.renewTime == b.renewTime && a.leaseTransitions == b.leaseTransitions;
}

// Decode -> encode -> decode agrees; a record read in metadata-only form refuses to encode.
// Traps on any mismatch.
template <class T>
void CheckRoundTrip(const T& obj) {
  if constexpr (!std::is_same_v<T, k8s::Namespace>) {
    auto body = k8s::Codec::Encode(obj, obj.metadata.namespace_);
    if (obj.original.metadataOnly()) {
      if (body.ok()) __builtin_trap();
      return;
    }
    if (obj.original.empty()) return;  // a record built from scratch: nothing read to agree with
    if (!body.ok()) __builtin_trap();  // an accepted object must be writable
    auto again = k8s::Codec::Decode<T>(*body);
    if (!again.ok()) __builtin_trap();
    if (!Same(obj, *again)) __builtin_trap();
  }
}

}  // namespace qv::fuzz
