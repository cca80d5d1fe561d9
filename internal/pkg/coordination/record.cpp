/*
 * Notes a written object's version in the shared key records and words the failure so that it
 * names the kind of object.
 */
#include "internal/pkg/coordination/record.h"

namespace qv::coordination {

errors::Error RecordWrite(KeyRecords& resourceLocker, const ctx::Context& c, const log::Logger& log, const k8s::ObjectMeta& m,
                          const char* kind) {
  log.Debug("set resource version to skip", "namespace", m.namespace_, "uid", m.uid, "resourceVersion", m.resourceVersion);
  // The key is the UID, not the name: an object deleted and created again gets a new UID and so a
  // record of its own.
  auto err = resourceLocker.SetResourceVersion(c, m.uid, m.resourceVersion);
  if (!err) return {};
  return errors::Wrap(RecordWriteFailure(kind), err);
}

std::string RecordWriteFailure(const char* kind) { return std::string("failed to set ") + kind + " resource version to skip"; }

}  // namespace qv::coordination
