// The record of a write: the operations and the watcher both note the version of each object
// they write. This version's watcher never reads them (it judges a namespace by its caches); they
// are written for the replicas of earlier versions, whose watchers skip the notification of a
// recorded write, while a rolling upgrade runs both side by side.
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
