// The record of a write: the operations and the watcher both note the version of each object
// they write, so that the watcher knows the daemon's own write when its notification comes.
#pragma once

#include <string>

#include "internal/pkg/coordination/resource_locker.h"
#include "pkg/k8s/types.h"
#include "pkg/log/log.h"

namespace qv::coordination {

// Records `m`'s version under its UID, with a Debug "set resource version to skip" first.
// A failure is returned as "failed to set <kind> resource version to skip: <cause>" (`kind` is
// "secret" or "SA") and not logged: the caller decides what follows.
errors::Error RecordWrite(KeyRecords& resourceLocker, const ctx::Context& c, const log::Logger& log, const k8s::ObjectMeta& m,
                          const char* kind);
// "failed to set <kind> resource version to skip", for a caller that logs the failure too.
std::string RecordWriteFailure(const char* kind);

}  // namespace qv::coordination
