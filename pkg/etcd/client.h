// The project's etcd v3 client: key-value requests, transactions, watches, leases and the
// maintenance status, spoken over gRPC with mutual TLS. No gRPC type appears here, so this
// header is cheap to include.
//
//   auto cli = etcd::Client::New({.Endpoints = {"127.0.0.1:2379"}, .DialTimeout = 5s, .TLS = tls});
//   auto [c, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), 5s);
//   auto got = (*cli)->Get(c, "key");
//
// Every call takes a Context: its deadline becomes the call's deadline ("context deadline
// exceeded" when it passes), and cancelling it ends a pending call ("context canceled").
//
// Several endpoints: calls go to one of them until a request there ends in a transport failure
// (Unavailable) or runs out of time (DeadlineExceeded); then later calls, the watches' new
// streams and new keep-alive streams go to the next one. A dead link that never resets is found
// by keepalive pings (kKeepaliveTime, kKeepaliveTimeout) on open streams and by each request's
// time limit (Config::RequestTimeout). A failed attempt is tried again on the next endpoint,
// within the caller's time, only where a second delivery cannot change the outcome: reads, puts,
// deletes, and transactions that compare create revisions alone (a mutex's create-if-absent: a
// retry that finds the key made by the lost first attempt takes the failure branch, which reads
// it back). Other transactions (a compare on a version, value or modification revision may
// be flipped by the lost attempt itself), lease grants (a lost grant leaves a lease nobody keeps)
// and revokes are sent once; their caller decides.
// Errors reported by etcd keep etcd's text ("etcdserver: requested lease not found"); transport
// failures read "rpc error: code = Unavailable desc = ...". A Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace qv::etcd {

// "etcdclient: no available endpoints"
const errors::Error& ErrNoAvailableEndpoints();

// Client TLS material. An empty root pool trusts no server at all (there is no fallback to the
// system's roots).
struct TLSConfig {
  std::vector<std::string> RootCAs;  // PEM, one certificate each
  std::string CertChainPEM;          // the client certificate (and chain)
  std::string PrivateKeyPEM;
};

// Each request's own time limit when Config::RequestTimeout is not set otherwise (the daemon's
// etcd.request_timeout default).
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};
// A connection with calls on it is pinged after this long without a ping, and given up when the
// answer takes longer than kKeepaliveTimeout: a dead peer that never resets is noticed within
// their sum. etcd (3.4) answers pings more often than its --grpc-keepalive-min-time (5 s by
// default) with GOAWAY "too_many_pings", so the interval stays well above it.
inline constexpr std::chrono::milliseconds kKeepaliveTime{10'000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{5'000};

struct Config {
  std::vector<std::string> Endpoints;  // "host:port" (an "https://" prefix is accepted)
  // A call without a deadline of its own waits at most this long for a connection; 0: no bound.
  std::chrono::milliseconds DialTimeout{0};
  std::optional<TLSConfig> TLS;              // absent: plain connections
  // Each attempt of a request ends after this long, or at the caller's deadline if that comes
  // first; 0: the caller's deadline alone. With one endpoint it bounds only calls without a
  // deadline of their own: a longer deadline is the caller's to spend there.
  std::chrono::milliseconds RequestTimeout{kDefaultRequestTimeout};
};

struct ResponseHeader {
  uint64_t ClusterID = 0;
  uint64_t MemberID = 0;
  int64_t Revision = 0;
  uint64_t RaftTerm = 0;
};

struct KeyValue {
  std::string Key;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  std::string Value;
  int64_t Lease = 0;
};

enum class SortOrder { kNone = 0, kAscend = 1, kDescend = 2 };
enum class SortTarget { kKey = 0, kVersion = 1, kCreate = 2, kMod = 3, kValue = 4 };

// The end of the range that holds every key starting with `prefix`.
std::string PrefixRangeEnd(std::string_view prefix);

// A read of one key, or of [Key, RangeEnd) when RangeEnd is set.
struct RangeOp {
  std::string Key;
  std::string RangeEnd;
  int64_t Limit = 0;  // 0: no limit
  SortOrder Order = SortOrder::kNone;
  SortTarget Target = SortTarget::kKey;
  int64_t MaxCreateRevision = 0;  // 0: no bound
  int64_t Revision = 0;           // 0: newest
};

struct PutOp {
  std::string Key;
  std::string Value;
  int64_t Lease = 0;  // 0: none
};

struct DeleteOp {
  std::string Key;
  std::string RangeEnd;  // empty: `Key` alone
};

using Op = std::variant<RangeOp, PutOp, DeleteOp>;

struct Compare {
  enum class Target { kVersion = 0, kCreate = 1, kMod = 2, kValue = 3, kLease = 4 };
  enum class Result { kEqual = 0, kGreater = 1, kLess = 2, kNotEqual = 3 };
  std::string Key;
  Target target = Target::kVersion;
  Result result = Result::kEqual;
  int64_t Number = 0;  // for every target but kValue
  std::string Value;   // for kValue

  // The key's create revision compared with `rev` (0 means: the key does not exist).
  static Compare CreateRevision(std::string key, Result r, int64_t rev) {
    return Compare{std::move(key), Target::kCreate, r, rev, {}};
  }
};

struct RangeResponse {
  ResponseHeader Header;
  std::vector<KeyValue> Kvs;
  bool More = false;
  int64_t Count = 0;
};

struct PutResponse {
  ResponseHeader Header;
};

struct DeleteResponse {
  ResponseHeader Header;
  int64_t Deleted = 0;
};

using OpResponse = std::variant<RangeResponse, PutResponse, DeleteResponse>;

struct TxnResponse {
  ResponseHeader Header;
  bool Succeeded = false;
  std::vector<OpResponse> Responses;  // one per operation of the branch taken
};

struct StatusResponse {
  ResponseHeader Header;
  std::string Version;
  int64_t DbSize = 0;
  uint64_t Leader = 0;
};

struct LeaseGrantResponse {
  ResponseHeader Header;
  int64_t ID = 0;
  int64_t TTL = 0;  // seconds
};

struct KeepAliveResponse {
  ResponseHeader Header;
  int64_t ID = 0;
  int64_t TTL = 0;  // seconds; 0 or less: the lease no longer exists
};

struct Event {
  enum class Type { kPut = 0, kDelete = 1 };
  Type type = Type::kPut;
  KeyValue Kv;
};

struct WatchResponse {
  ResponseHeader Header;
  std::vector<Event> Events;  // in revision order
};

struct WatchOptions {
  std::string RangeEnd;       // empty: the key alone
  int64_t StartRevision = 0;  // 0: changes from now on
};

// Takes each batch of a watch's events; returning false ends the watch.
using WatchHandler = std::function<bool(const WatchResponse& resp)>;

// A lease keep-alive stream: Send() a lease ID, Recv() the answer. Cancel() from any thread
// ends a blocked Recv().
class KeepAliveStream {
 public:
  virtual ~KeepAliveStream() = default;
  virtual errors::Error Send(int64_t leaseID) = 0;
  virtual errors::Result<KeepAliveResponse> Recv() = 0;
  virtual void Cancel() = 0;
};

// Thread rules: every method may be called from any thread at once. A KeepAliveStream is read by
// one thread at a time; only its Cancel() may come from another.
class Client {
 public:
  // Fails with ErrNoAvailableEndpoints() for an empty list. Connections are made lazily, by the
  // first call that needs one.
  static errors::Result<std::shared_ptr<Client>> New(const Config& cfg);
  virtual ~Client() = default;

  // The endpoints, as configured and in their order.
  virtual const std::vector<std::string>& Endpoints() const = 0;

  virtual errors::Result<RangeResponse> Range(const ctx::Context& c, const RangeOp& op) = 0;
  virtual errors::Result<PutResponse> Put(const ctx::Context& c, const PutOp& op) = 0;
  virtual errors::Result<DeleteResponse> Delete(const ctx::Context& c, const DeleteOp& op) = 0;
  virtual errors::Result<TxnResponse> Txn(const ctx::Context& c, const std::vector<Compare>& cmps,
                                          const std::vector<Op>& onSuccess, const std::vector<Op>& onFailure) = 0;

  // Watches `key` and hands each batch of events to `onResponse`, in revision order, on the
  // calling thread. Returns when `onResponse` returns false (no error), when `c` ends (its error)
  // or when the watch fails: etcd cancelled it (a compacted revision) or a non-transport error.
  // A broken connection does not end it: the watch is opened again, also while opening, from the
  // revision after the last one delivered.
  virtual errors::Error Watch(const ctx::Context& c, const std::string& key, const WatchOptions& opts,
                              const WatchHandler& onResponse) = 0;

  virtual errors::Result<LeaseGrantResponse> Grant(const ctx::Context& c, int64_t ttlSeconds) = 0;
  virtual errors::Error Revoke(const ctx::Context& c, int64_t leaseID) = 0;
  // The stream lives until the context is done or it is cancelled.
  virtual errors::Result<std::unique_ptr<KeepAliveStream>> KeepAlive(const ctx::Context& c) = 0;

  // The maintenance status of one endpoint (one of Endpoints()), asked of that endpoint alone.
  virtual errors::Result<StatusResponse> Status(const ctx::Context& c, const std::string& endpoint) = 0;

  // Shorthands.
  errors::Result<RangeResponse> Get(const ctx::Context& c, const std::string& key, int64_t limit = 0) {
    return Range(c, RangeOp{.Key = key, .Limit = limit});
  }
  errors::Result<PutResponse> Put(const ctx::Context& c, const std::string& key, const std::string& value,
                                  int64_t lease = 0) {
    return Put(c, PutOp{key, value, lease});
  }
  errors::Result<DeleteResponse> Delete(const ctx::Context& c, const std::string& key) {
    return Delete(c, DeleteOp{key, {}});
  }
};

}  // namespace qv::etcd
