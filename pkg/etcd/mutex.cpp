#include "pkg/etcd/mutex.h"

#include <cinttypes>
#include <cstdio>

namespace qv::etcd {

const errors::Error& ErrSessionExpired() {
  static const errors::Error e = errors::New("mutex: session is expired");
  return e;
}

namespace {
std::string Hex(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIx64, static_cast<uint64_t>(v));
  return buf;
}
}  // namespace

Mutex::Mutex(std::shared_ptr<Session> session, const std::string& prefix)
    : session_(std::move(session)), pfx_(prefix + "/"), key_(pfx_ + Hex(session_->LeaseID())) {}

errors::Error Mutex::Lock(const ctx::Context& c) {
  auto& client = *session_->client();
  // The first key under the prefix by create revision: the holder.
  RangeOp owner{.Key = pfx_, .RangeEnd = PrefixRangeEnd(pfx_), .Limit = 1,
                .Order = SortOrder::kAscend, .Target = SortTarget::kCreate};
  auto txn = client.Txn(c, {Compare::CreateRevision(key_, Compare::Result::kEqual, 0)},
                        {PutOp{key_, "", session_->LeaseID()}, owner},
                        {RangeOp{.Key = key_}, owner});
  if (!txn.ok()) return txn.error();
  if (txn->Responses.size() != 2) return errors::New("mutex: unexpected transaction response");

  int64_t myRev = txn->Header.Revision;
  if (!txn->Succeeded) {
    const auto& mine = std::get<RangeResponse>(txn->Responses[0]);
    if (mine.Kvs.empty()) return errors::New("mutex: own key vanished during lock");
    myRev = mine.Kvs[0].CreateRevision;
  }
  // Revisions start at 1; the wait below looks at myRev - 1.
  if (myRev <= 0) {
    removeOwnKey();
    return errors::New("mutex: the server gave the invalid revision " + std::to_string(myRev));
  }
  const auto& first = std::get<RangeResponse>(txn->Responses[1]);
  if (first.Kvs.empty() || first.Kvs[0].CreateRevision == myRev) {
    rev_ = myRev;
    return {};
  }

  if (auto err = waitDeletes(c, myRev - 1)) {
    removeOwnKey();
    return err;
  }
  // The wait may have outlived the lease, and with it the own key.
  auto mine = client.Get(c, key_);
  if (!mine.ok()) {
    removeOwnKey();
    return mine.error();
  }
  if (mine->Kvs.empty()) return ErrSessionExpired();
  rev_ = myRev;
  return {};
}

errors::Error Mutex::Unlock(const ctx::Context& c) {
  auto del = session_->client()->Delete(c, key_);
  if (!del.ok()) return del.error();
  rev_ = -1;
  return {};
}

void Mutex::removeOwnKey() {
  // Not bounded by the caller's (possibly expired) time limit: the key must go. Past the lease it
  // goes with it, so there is no point trying longer.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session_->Remaining());
  if (left.count() <= 0) return;
  auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), left);
  (void)session_->client()->Delete(c, key_);  // best effort: the lease ends it anyway
}

// Waits until no key under the prefix is older than `maxCreateRev`: each pass waits for the
// newest of the older keys to be deleted, then looks again.
errors::Error Mutex::waitDeletes(const ctx::Context& c, int64_t maxCreateRev) {
  auto& client = *session_->client();
  while (true) {
    auto last = client.Range(c, RangeOp{.Key = pfx_, .RangeEnd = PrefixRangeEnd(pfx_), .Limit = 1,
                                        .Order = SortOrder::kDescend, .Target = SortTarget::kCreate,
                                        .MaxCreateRevision = maxCreateRev});
    if (!last.ok()) return last.error();
    if (last->Kvs.empty()) return {};
    if (auto err = waitDelete(c, last->Kvs[0].Key, last->Header.Revision)) return err;
  }
}

errors::Error Mutex::waitDelete(const ctx::Context& c, const std::string& key, int64_t rev) {
  bool deleted = false;
  auto err = session_->client()->Watch(c, key, WatchOptions{.StartRevision = rev}, [&](const WatchResponse& resp) {
    for (const auto& ev : resp.Events) {
      if (ev.type == Event::Type::kDelete) deleted = true;
    }
    return !deleted;
  });
  if (deleted) return {};
  return err;
}

}  // namespace qv::etcd
