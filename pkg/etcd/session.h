// A session: one lease, kept alive from a background thread for as long as the session lives.
// Keys written with the session's lease vanish when the process dies (at most one TTL after
// the last renewal) or when the session is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/etcd/client.h"

namespace qv::etcd {

inline constexpr int64_t kDefaultSessionTTL = 60;  // seconds

struct SessionOptions {
  int64_t TTL = kDefaultSessionTTL;  // seconds
};

class Session {
 public:
  // Grants the lease (the grant is bounded by `c`) and starts keeping it alive.
  static errors::Result<std::shared_ptr<Session>> New(std::shared_ptr<Client> client, const ctx::Context& c,
                                                      SessionOptions opts = {});
  // Stops the keep-alive; the lease is left to run out.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::shared_ptr<Client>& client() const { return client_; }
  int64_t LeaseID() const { return lease_; }
  int64_t TTL() const { return ttl_; }

  // True once the lease is known to be gone (etcd answered that it no longer exists) or has not
  // been renewed within its TTL.
  bool Lost() const;
  // Time until the lease runs out unless renewed (from the last renewal this process sent);
  // negative once it may have run out, and at most the TTL. Zero once closed or lost.
  std::chrono::nanoseconds Remaining() const;

  // Stops keeping the lease alive without revoking it.
  void Orphan();
  // Stops the keep-alive and revokes the lease, which deletes every key attached to it. The
  // session counts as lost from then on.
  errors::Error Close(const ctx::Context& c);

 private:
  Session(std::shared_ptr<Client> client, int64_t lease, int64_t ttl);
  void keepAlive(const ctx::Context& stop);

  std::shared_ptr<Client> client_;
  int64_t lease_;
  int64_t ttl_;
  std::atomic<bool> lost_{false};
  std::atomic<int64_t> lastRenewNanos_;  // steady clock, when the last successful renewal was sent
  // Ends the keep-alive: cancelled by Orphan before it joins the thread.
  ctx::Context stopCtx_;
  ctx::CancelFunc stop_;
  std::jthread keeper_;
};

}  // namespace qv::etcd
