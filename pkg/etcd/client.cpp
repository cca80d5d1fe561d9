// The gRPC side of the etcd client. This is the only translation unit of the package that sees
// gRPC and the generated code.
#include "pkg/etcd/client.h"
#include "pkg/backoff/backoff.h"
#include "pkg/sync/mutex.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "etcd_rpc.grpc.pb.h"

namespace qv::etcd {

namespace pb = ::etcdserverpb;

const errors::Error& ErrNoAvailableEndpoints() {
  static const errors::Error e = errors::New("etcdclient: no available endpoints");
  return e;
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i-- > 0;) {
    auto c = static_cast<unsigned char>(end[i]);
    if (c < 0xff) {
      end[i] = static_cast<char>(c + 1);
      end.resize(i + 1);
      return end;
    }
  }
  // Every byte is 0xff: the range runs to the end of the key space.
  return std::string(1, '\0');
}

namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// A failed call as an error value. The context's own error wins, so that a time-out reads
// "context deadline exceeded" and can be recognised by identity; etcd's errors keep their text.
errors::Error FromStatus(const grpc::Status& st, const ctx::Context& c) {
  if (st.ok()) return {};
  if (auto e = c.Err()) return e;
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return ctx::ErrDeadlineExceeded();
  const std::string& msg = st.error_message();
  if (msg.rfind("etcdserver: ", 0) == 0) return errors::New(msg);
  const auto code = st.error_code() == grpc::StatusCode::UNAVAILABLE ? errors::Code::kUnavailable : errors::Code::kUnknown;
  return errors::New(code, std::string("rpc error: code = ") + CodeName(st.error_code()) + " desc = " + msg);
}

// The caller's deadline, or `limit` from now when that is sooner (0: no limit of its own).
void ApplyDeadline(grpc::ClientContext& cc, const ctx::Context& c,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  std::optional<std::chrono::nanoseconds> left;
  if (auto r = c.Remaining()) left = std::chrono::duration_cast<std::chrono::nanoseconds>(*r);
  if (limit.count() > 0 && (!left || *left > limit)) left = limit;
  if (left) {
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
}

// A link failure: the request may be answered on another endpoint.
bool MovesOn(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// A second delivery cannot change the outcome: compares on create revisions only (see client.h).
bool RetrySafe(const std::vector<Compare>& cmps) {
  return std::all_of(cmps.begin(), cmps.end(), [](const Compare& c) { return c.target == Compare::Target::kCreate; });
}

// Cancels a gRPC call when the context is cancelled. The callback may run on another thread
// after the call has finished, so it reaches the ClientContext only through a guarded pointer
// that the owner clears before the ClientContext goes away.
class CancelHook {
 public:
  CancelHook(const ctx::Context& c, grpc::ClientContext* cc) : st_(std::make_shared<State>()) {
    st_->cc = cc;
    reg_ = c.OnCancel([s = st_] {
      sync::MutexLock l(s->mu);
      if (s->cc) s->cc->TryCancel();
    });
  }
  ~CancelHook() {
    reg_.Reset();
    sync::MutexLock l(st_->mu);
    st_->cc = nullptr;
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct State {
    sync::Mutex mu;
    grpc::ClientContext* cc QV_GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<State> st_;
  ctx::Context::Registration reg_;
};

ResponseHeader FromPb(const pb::ResponseHeader& h) {
  return ResponseHeader{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

KeyValue FromPb(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.value(), kv.lease()};
}

RangeResponse FromPb(const pb::RangeResponse& r) {
  RangeResponse out;
  out.Header = FromPb(r.header());
  out.Kvs.reserve(r.kvs_size());
  for (const auto& kv : r.kvs()) out.Kvs.push_back(FromPb(kv));
  out.More = r.more();
  out.Count = r.count();
  return out;
}

void ToPb(const RangeOp& op, pb::RangeRequest* r) {
  r->set_key(op.Key);
  if (!op.RangeEnd.empty()) r->set_range_end(op.RangeEnd);
  r->set_limit(op.Limit);
  r->set_revision(op.Revision);
  r->set_sort_order(static_cast<pb::RangeRequest::SortOrder>(op.Order));
  r->set_sort_target(static_cast<pb::RangeRequest::SortTarget>(op.Target));
  r->set_max_create_revision(op.MaxCreateRevision);
}

void ToPb(const PutOp& op, pb::PutRequest* r) {
  r->set_key(op.Key);
  r->set_value(op.Value);
  r->set_lease(op.Lease);
}

void ToPb(const DeleteOp& op, pb::DeleteRangeRequest* r) {
  r->set_key(op.Key);
  if (!op.RangeEnd.empty()) r->set_range_end(op.RangeEnd);
}

void ToPb(const Op& op, pb::RequestOp* r) {
  if (const auto* g = std::get_if<RangeOp>(&op)) {
    ToPb(*g, r->mutable_request_range());
  } else if (const auto* p = std::get_if<PutOp>(&op)) {
    ToPb(*p, r->mutable_request_put());
  } else {
    ToPb(std::get<DeleteOp>(op), r->mutable_request_delete_range());
  }
}

void ToPb(const Compare& cmp, pb::Compare* r) {
  r->set_key(cmp.Key);
  r->set_result(static_cast<pb::Compare::CompareResult>(cmp.result));
  r->set_target(static_cast<pb::Compare::CompareTarget>(cmp.target));
  switch (cmp.target) {
    case Compare::Target::kVersion: r->set_version(cmp.Number); break;
    case Compare::Target::kCreate: r->set_create_revision(cmp.Number); break;
    case Compare::Target::kMod: r->set_mod_revision(cmp.Number); break;
    case Compare::Target::kValue: r->set_value(cmp.Value); break;
    case Compare::Target::kLease: r->set_lease(cmp.Number); break;
  }
}

// ---- streams ----------------------------------------------------------------------------------

struct Endpoint {
  std::string name;  // as configured
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Maintenance::Stub> maintenance;
};

// What a watch needs of its client to (re)connect.
class WatchDialer {
 public:
  virtual ~WatchDialer() = default;
  virtual Endpoint& watchEndpoint() = 0;
  virtual void watchFailed(Endpoint& ep, grpc::StatusCode code) = 0;
};


// The revision after `rev`, from a server value: saturates rather than overflowing on an absurd one.
int64_t RevisionAfter(int64_t rev) {
  if (rev < 0) return 1;
  return rev < std::numeric_limits<int64_t>::max() ? rev + 1 : rev;
}

// A watch that survives transport failures: a broken stream is opened again (on the next
// endpoint when there are several) from the revision after the last one delivered, until the
// context ends. Cancellation by etcd (a compacted revision) and other errors end it.
class GrpcWatchStream final {
 public:
  GrpcWatchStream(std::shared_ptr<WatchDialer> dialer, const ctx::Context& c, std::string key, WatchOptions opts)
      : dialer_(std::move(dialer)), ctx_(c), key_(std::move(key)), opts_(std::move(opts)),
        nextRev_(opts_.StartRevision) {}

  ~GrpcWatchStream() { endAttempt(true); }

  errors::Error Open() { return connect(); }

  // The next batch of events; false once the watch has ended, and Err() then tells why.
  bool Next(WatchResponse* out) {
    while (!ended_) {
      if (!pending_) {
        if (!rw_) {
          if (auto e = connect()) {
            end(e);
            return false;
          }
          continue;
        }
        pb::WatchResponse r;
        if (!rw_->Read(&r)) {
          grpc::Status st = endAttempt(false);
          if (auto e = afterFailure(st)) end(e);
          continue;
        }
        if (r.canceled()) {
          end(cancelError(r));
          endAttempt(true);
          return false;
        }
        if (r.events_size() == 0) continue;  // progress notices
        pending_ = std::move(r);
      }
      deliver(*pending_, out);
      pending_.reset();
      return true;
    }
    return false;
  }

  errors::Error Err() const { return err_; }

 private:
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{2000};

  // Opens one stream and waits for etcd's confirmation, retrying transport failures.
  errors::Error connect() {
    while (true) {
      if (auto e = ctx_.Err()) return e;
      ep_ = &dialer_->watchEndpoint();
      cc_ = std::make_unique<grpc::ClientContext>();
      ApplyDeadline(*cc_, ctx_);
      hook_ = std::make_unique<CancelHook>(ctx_, cc_.get());
      rw_ = ep_->watch->Watch(cc_.get());

      pb::WatchRequest req;
      auto* cr = req.mutable_create_request();
      cr->set_key(key_);
      if (!opts_.RangeEnd.empty()) cr->set_range_end(opts_.RangeEnd);
      cr->set_start_revision(nextRev_);
      pb::WatchResponse r;
      bool ok = rw_->Write(req);
      while (ok && (ok = rw_->Read(&r))) {
        if (r.canceled()) {
          auto e = cancelError(r);
          endAttempt(true);
          return e;
        }
        if (r.created()) break;
      }
      if (!ok) {
        grpc::Status st = endAttempt(false);
        if (auto e = afterFailure(st)) return e;
        continue;
      }
      backoff_.Reset();
      if (nextRev_ == 0) nextRev_ = RevisionAfter(r.header().revision());
      if (r.events_size() > 0) pending_ = std::move(r);  // the confirmation may carry events
      return {};
    }
  }

  // After a stream broke: the error that ends the watch, or none when it is to be resumed
  // (after a pause).
  errors::Error afterFailure(const grpc::Status& st) {
    if (auto e = ctx_.Err()) return e;
    if (st.ok()) return errors::New("etcdclient: watch closed by the server");
    auto err = FromStatus(st, ctx_);
    if (st.error_code() != grpc::StatusCode::UNAVAILABLE) return err;
    dialer_->watchFailed(*ep_, st.error_code());
    if (ctx_.WaitFor(backoff_.Next())) return ctx_.Err();
    return {};
  }

  static errors::Error cancelError(const pb::WatchResponse& r) {
    if (r.compact_revision() > 0) return errors::New("etcdserver: mvcc: required revision has been compacted");
    if (!r.cancel_reason().empty()) return errors::New(r.cancel_reason());
    return errors::New("etcdclient: watch canceled by the server");
  }

  void deliver(const pb::WatchResponse& r, WatchResponse* out) {
    out->Header = FromPb(r.header());
    out->Events.clear();
    out->Events.reserve(r.events_size());
    for (const auto& ev : r.events()) {
      out->Events.push_back(Event{ev.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut,
                                  FromPb(ev.kv())});
      nextRev_ = std::max(nextRev_, RevisionAfter(ev.kv().mod_revision()));
    }
  }

  void end(const errors::Error& e) {
    ended_ = true;
    err_ = e;
  }

  // Ends the current stream; `cancel` when it may still be open.
  grpc::Status endAttempt(bool cancel) {
    if (!rw_) return grpc::Status::OK;
    if (cancel) {
      cc_->TryCancel();
      pb::WatchResponse r;
      while (rw_->Read(&r)) {
      }
    }
    grpc::Status st = rw_->Finish();
    rw_.reset();
    hook_.reset();
    cc_.reset();
    return st;
  }

  std::shared_ptr<WatchDialer> dialer_;
  ctx::Context ctx_;
  std::string key_;
  WatchOptions opts_;
  int64_t nextRev_;
  backoff::Backoff backoff_{kFirstBackoff, kMaxBackoff};
  Endpoint* ep_ = nullptr;
  // Used by the watching thread only; a cancellation of ctx_ reaches the attempt through hook_.
  std::unique_ptr<grpc::ClientContext> cc_;  // replaced per attempt
  std::unique_ptr<CancelHook> hook_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> rw_;
  std::optional<pb::WatchResponse> pending_;
  errors::Error err_;
  bool ended_ = false;
};

class GrpcKeepAliveStream final : public KeepAliveStream {
 public:
  // `onFailure` hears how the stream failed, unless it was the context's end.
  GrpcKeepAliveStream(const ctx::Context& c, std::unique_ptr<grpc::ClientContext> cc, pb::Lease::Stub* stub,
                      std::function<void(grpc::StatusCode)> onFailure)
      : ctx_(c), cc_(std::move(cc)), hook_(c, cc_.get()), rw_(stub->LeaseKeepAlive(cc_.get())),
        onFailure_(std::move(onFailure)) {}

  ~GrpcKeepAliveStream() override {
    if (!finished_) {
      cc_->TryCancel();
      pb::LeaseKeepAliveResponse r;
      while (rw_->Read(&r)) {
      }
      rw_->Finish();
    }
  }

  errors::Error Send(int64_t leaseID) override {
    if (finished_) return err_;
    pb::LeaseKeepAliveRequest req;
    req.set_id(leaseID);
    if (!rw_->Write(req)) {
      finish();
      return err_;
    }
    return {};
  }

  errors::Result<KeepAliveResponse> Recv() override {
    if (finished_) return err_;
    pb::LeaseKeepAliveResponse r;
    if (!rw_->Read(&r)) {
      finish();
      return err_;
    }
    return KeepAliveResponse{FromPb(r.header()), r.id(), r.ttl()};
  }

  void Cancel() override { cc_->TryCancel(); }

 private:
  void finish() {
    if (finished_) return;
    finished_ = true;
    grpc::Status st = rw_->Finish();
    err_ = FromStatus(st, ctx_);
    if (!err_) err_ = errors::New("etcdclient: keep-alive stream closed by the server");
    // A stream that ran out of its time counts as a link failure; one stopped by its owner does not.
    const auto ended = ctx_.Err();
    if (!st.ok() && !(ended && ended.Is(ctx::ErrCanceled())) && onFailure_) onFailure_(st.error_code());
  }

  ctx::Context ctx_;
  std::unique_ptr<grpc::ClientContext> cc_;
  CancelHook hook_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>> rw_;
  std::function<void(grpc::StatusCode)> onFailure_;
  errors::Error err_;
  bool finished_ = false;
};

// ---- the client -------------------------------------------------------------------------------

std::string TargetOf(const std::string& endpoint) {
  for (const char* scheme : {"https://", "http://", "unixs://", "unix://"}) {
    if (endpoint.rfind(scheme, 0) == 0) return endpoint.substr(std::string_view(scheme).size());
  }
  return endpoint;
}

class GrpcClient final : public Client, public WatchDialer, public std::enable_shared_from_this<GrpcClient> {
 public:
  explicit GrpcClient(const Config& cfg)
      : names_(cfg.Endpoints), dialTimeout_(cfg.DialTimeout), requestTimeout_(cfg.RequestTimeout) {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (cfg.TLS) {
      if (cfg.TLS->RootCAs.empty()) {
        // An empty pool trusts nobody; gRPC would fall back to the system roots instead.
        noTrust_ = true;
      }
      grpc::SslCredentialsOptions o;
      for (const auto& pem : cfg.TLS->RootCAs) {
        o.pem_root_certs += pem;
        if (!pem.empty() && pem.back() != '\n') o.pem_root_certs += '\n';
      }
      o.pem_cert_chain = cfg.TLS->CertChainPEM;
      o.pem_private_key = cfg.TLS->PrivateKeyPEM;
      creds = grpc::SslCredentials(o);
    } else {
      creds = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(INT_MAX);
    // This client retries by itself. gRPC 1.51's own retry layer can abort the process on a call
    // that ends without a status (seen on lock waits against a busy or restarting etcd).
    args.SetInt("grpc.enable_retries", 0);
    // Pings find a dead link under open calls (a quiet watch, the lease keep-alive stream) that
    // would otherwise wait for ever. Without calls nothing is pinged: etcd counts pings on a
    // connection without streams as abuse (GOAWAY "too_many_pings"), and gRPC then doubles its
    // interval for good. The ping limit without data is lifted, or a quiet watch stops being pinged.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepaliveTime.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepaliveTimeout.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    for (const auto& name : names_) {
      auto ep = std::make_unique<Endpoint>();
      ep->name = name;
      ep->channel = grpc::CreateCustomChannel(TargetOf(name), creds, args);
      ep->kv = pb::KV::NewStub(ep->channel);
      ep->watch = pb::Watch::NewStub(ep->channel);
      ep->lease = pb::Lease::NewStub(ep->channel);
      ep->maintenance = pb::Maintenance::NewStub(ep->channel);
      eps_.push_back(std::move(ep));
    }
  }

  const std::vector<std::string>& Endpoints() const override { return names_; }

  errors::Result<RangeResponse> Range(const ctx::Context& c, const RangeOp& op) override {
    pb::RangeRequest req;
    ToPb(op, &req);
    pb::RangeResponse resp;
    auto err =
        unary(c, nullptr, true, [&](Endpoint& ep, grpc::ClientContext* cc) { return ep.kv->Range(cc, req, &resp); });
    if (err) return err;
    return FromPb(resp);
  }

  errors::Result<PutResponse> Put(const ctx::Context& c, const PutOp& op) override {
    pb::PutRequest req;
    ToPb(op, &req);
    pb::PutResponse resp;
    auto err =
        unary(c, nullptr, true, [&](Endpoint& ep, grpc::ClientContext* cc) { return ep.kv->Put(cc, req, &resp); });
    if (err) return err;
    return PutResponse{FromPb(resp.header())};
  }

  errors::Result<DeleteResponse> Delete(const ctx::Context& c, const DeleteOp& op) override {
    pb::DeleteRangeRequest req;
    ToPb(op, &req);
    pb::DeleteRangeResponse resp;
    auto err =
        unary(c, nullptr, true, [&](Endpoint& ep, grpc::ClientContext* cc) { return ep.kv->DeleteRange(cc, req, &resp); });
    if (err) return err;
    return DeleteResponse{FromPb(resp.header()), resp.deleted()};
  }

  errors::Result<TxnResponse> Txn(const ctx::Context& c, const std::vector<Compare>& cmps,
                                  const std::vector<Op>& onSuccess, const std::vector<Op>& onFailure) override {
    pb::TxnRequest req;
    for (const auto& cmp : cmps) ToPb(cmp, req.add_compare());
    for (const auto& op : onSuccess) ToPb(op, req.add_success());
    for (const auto& op : onFailure) ToPb(op, req.add_failure());
    pb::TxnResponse resp;
    auto err = unary(c, nullptr, RetrySafe(cmps),
                     [&](Endpoint& ep, grpc::ClientContext* cc) { return ep.kv->Txn(cc, req, &resp); });
    if (err) return err;
    TxnResponse out;
    out.Header = FromPb(resp.header());
    out.Succeeded = resp.succeeded();
    for (const auto& r : resp.responses()) {
      switch (r.response_case()) {
        case pb::ResponseOp::kResponseRange: out.Responses.emplace_back(FromPb(r.response_range())); break;
        case pb::ResponseOp::kResponsePut: out.Responses.emplace_back(PutResponse{FromPb(r.response_put().header())}); break;
        case pb::ResponseOp::kResponseDeleteRange:
          out.Responses.emplace_back(
              DeleteResponse{FromPb(r.response_delete_range().header()), r.response_delete_range().deleted()});
          break;
        default: return errors::New("etcdclient: unexpected response in transaction");
      }
    }
    return out;
  }

  errors::Error Watch(const ctx::Context& c, const std::string& key, const WatchOptions& opts,
                      const WatchHandler& onResponse) override {
    if (auto e = c.Err()) return e;
    if (noTrust_) return ErrNoTrust();
    GrpcWatchStream s(shared_from_this(), c, key, opts);
    if (auto e = s.Open()) return e;
    WatchResponse resp;
    while (s.Next(&resp)) {
      if (!onResponse(resp)) return {};
    }
    return s.Err();
  }

  Endpoint& watchEndpoint() override { return primary(); }
  void watchFailed(Endpoint& ep, grpc::StatusCode code) override { noteFailure(ep, code); }

  errors::Result<LeaseGrantResponse> Grant(const ctx::Context& c, int64_t ttlSeconds) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttlSeconds);
    pb::LeaseGrantResponse resp;
    auto err = unary(c, nullptr, false,
                     [&](Endpoint& ep, grpc::ClientContext* cc) { return ep.lease->LeaseGrant(cc, req, &resp); });
    if (err) return err;
    if (!resp.error().empty()) return errors::New(resp.error());
    return LeaseGrantResponse{FromPb(resp.header()), resp.id(), resp.ttl()};
  }

  errors::Error Revoke(const ctx::Context& c, int64_t leaseID) override {
    pb::LeaseRevokeRequest req;
    req.set_id(leaseID);
    pb::LeaseRevokeResponse resp;
    return unary(c, nullptr, false,
                 [&](Endpoint& ep, grpc::ClientContext* cc) { return ep.lease->LeaseRevoke(cc, req, &resp); });
  }

  errors::Result<std::unique_ptr<KeepAliveStream>> KeepAlive(const ctx::Context& c) override {
    if (auto e = c.Err()) return e;
    if (noTrust_) return ErrNoTrust();
    Endpoint& ep = primary();
    if (auto e = awaitConnection(ep, c)) {
      noteFailure(ep, grpc::StatusCode::DEADLINE_EXCEEDED);
      return e;
    }
    auto cc = std::make_unique<grpc::ClientContext>();
    ApplyDeadline(*cc, c);
    // The stream may outlive the client's last user: the failure note holds a weak reference.
    std::weak_ptr<GrpcClient> self = weak_from_this();
    Endpoint* at = &ep;
    return std::unique_ptr<KeepAliveStream>(std::make_unique<GrpcKeepAliveStream>(
        c, std::move(cc), ep.lease.get(), [self, at](grpc::StatusCode code) {
          if (auto cli = self.lock()) cli->noteFailure(*at, code);
        }));
  }

  errors::Result<StatusResponse> Status(const ctx::Context& c, const std::string& endpoint) override {
    Endpoint* target = nullptr;
    for (auto& ep : eps_) {
      if (ep->name == endpoint) target = ep.get();
    }
    if (!target) return errors::New("etcdclient: unknown endpoint " + endpoint);
    pb::StatusRequest req;
    pb::StatusResponse resp;
    auto err = unary(c, target, false, [&](Endpoint& ep, grpc::ClientContext* cc) {
      return ep.maintenance->Status(cc, req, &resp);
    });
    if (err) return err;
    return StatusResponse{FromPb(resp.header()), resp.version(), resp.dbsize(), resp.leader()};
  }

 private:
  static const errors::Error& ErrNoTrust() {
    static const errors::Error e = errors::New("tls: no trusted CA certificate to verify the server with");
    return e;
  }

  Endpoint& primary() { return *eps_[primary_.load() % eps_.size()]; }

  // A call that found its endpoint unreachable or unanswering moves later calls on to the next
  // endpoint (once: calls that failed together on one endpoint move on by one step). True for a
  // link failure.
  bool noteFailure(Endpoint& ep, grpc::StatusCode code) {
    if (!MovesOn(code)) return false;
    if (eps_.size() < 2) return true;
    for (size_t i = 0; i < eps_.size(); ++i) {
      if (eps_[i].get() == &ep) {
        size_t cur = i;
        primary_.compare_exchange_strong(cur, (i + 1) % eps_.size());
        break;
      }
    }
    return true;
  }

  // A call without a deadline of its own waits at most the dial timeout for a connection, so an
  // unreachable server cannot hold it for ever.
  errors::Error awaitConnection(Endpoint& ep, const ctx::Context& c) {
    if (c.Deadline() || dialTimeout_.count() <= 0) return {};
    auto state = ep.channel->GetState(true);
    auto until = std::chrono::system_clock::now() + dialTimeout_;
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return {};  // the call reports it
      if (!ep.channel->WaitForStateChange(state, until)) return ctx::ErrDeadlineExceeded();
      if (auto e = c.Err()) return e;
      state = ep.channel->GetState(true);
    }
    return {};
  }

  // One attempt per endpoint at most, each within the request time limit: a `retrySafe` request
  // that failed on its link is tried on the next endpoint while the caller's time lasts. With one
  // endpoint it gets a second attempt after an unavailable link: gRPC 1.51 can reset a stream whose
  // headers it never sent when a call is cancelled as it starts, etcd answers with GOAWAY, and the
  // calls opened after it on that connection fail though etcd never saw them.
  template <class Call>
  errors::Error unary(const ctx::Context& c, Endpoint* fixed, bool retrySafe, Call&& call) {
    if (auto e = c.Err()) return e;
    if (noTrust_) return ErrNoTrust();
    const size_t attempts = fixed || !retrySafe ? 1 : std::max<size_t>(eps_.size(), 2);
    errors::Error err;
    for (size_t attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0 && c.Err()) break;
      Endpoint& ep = fixed ? *fixed : primary();
      grpc::Status st;
      if (auto e = awaitConnection(ep, c)) {
        err = e;
        st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no connection within the dial timeout");
      } else {
        grpc::ClientContext cc;
        // With one endpoint there is nowhere else to go: the caller's own deadline, if any, rules.
        ApplyDeadline(cc, c, eps_.size() > 1 || !c.Deadline() ? requestTimeout_ : std::chrono::milliseconds(0));
        {
          CancelHook hook(c, &cc);
          st = call(ep, &cc);
        }
        if (st.ok()) return {};
        err = FromStatus(st, c);
      }
      if (fixed || !noteFailure(ep, st.error_code())) break;
      if (eps_.size() < 2 && st.error_code() != grpc::StatusCode::UNAVAILABLE) break;
    }
    return err;
  }

  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Endpoint>> eps_;
  std::chrono::milliseconds dialTimeout_;
  std::chrono::milliseconds requestTimeout_;
  bool noTrust_ = false;
  std::atomic<size_t> primary_{0};
};

}  // namespace

errors::Result<std::shared_ptr<Client>> Client::New(const Config& cfg) {
  if (cfg.Endpoints.empty()) return ErrNoAvailableEndpoints();
  return std::shared_ptr<Client>(std::make_shared<GrpcClient>(cfg));
}

}  // namespace qv::etcd
