#include "pkg/etcd/session.h"

#include <algorithm>
#include <tuple>

namespace qv::etcd {

namespace {
int64_t NowNanos() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}
constexpr std::chrono::milliseconds kRetryDelay{200};
constexpr int64_t kMaxLeaseTTL = 9'000'000'000;  // etcd's MaxLeaseTTL, in seconds
}  // namespace

errors::Result<std::shared_ptr<Session>> Session::New(std::shared_ptr<Client> client, const ctx::Context& c,
                                                      SessionOptions opts) {
  auto granted = client->Grant(c, opts.TTL);
  if (!granted.ok()) return granted.error();
  // The TTL is turned into nanoseconds and milliseconds: a value beyond etcd's own limit is refused.
  if (granted->TTL <= 0 || granted->TTL > kMaxLeaseTTL) {
    (void)client->Revoke(c, granted->ID);
    return errors::New("etcd granted a lease with TTL " + std::to_string(granted->TTL) + "s, out of range 1.." +
                       std::to_string(kMaxLeaseTTL));
  }
  auto s = std::shared_ptr<Session>(new Session(std::move(client), granted->ID, granted->TTL));
  s->keeper_ = std::jthread([raw = s.get(), stop = s->stopCtx_] { raw->keepAlive(stop); });
  return s;
}

Session::Session(std::shared_ptr<Client> client, int64_t lease, int64_t ttl)
    : client_(std::move(client)), lease_(lease), ttl_(ttl), lastRenewNanos_(NowNanos()) {
  std::tie(stopCtx_, stop_) = ctx::Context::WithCancel(ctx::Context::Background());
}

Session::~Session() { Orphan(); }

bool Session::Lost() const {
  if (lost_.load()) return true;
  return NowNanos() - lastRenewNanos_.load() > ttl_ * 1'000'000'000LL;
}

std::chrono::nanoseconds Session::Remaining() const {
  if (lost_.load()) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(ttl_ * 1'000'000'000LL - (NowNanos() - lastRenewNanos_.load()));
}

void Session::Orphan() {
  stop_();
  if (keeper_.joinable()) keeper_.join();
}

errors::Error Session::Close(const ctx::Context& c) {
  Orphan();
  lost_ = true;
  return client_->Revoke(c, lease_);
}

// Renews the lease every third of its TTL, each renewal on a stream of its own that is given up
// after a third of the TTL (at least a second) without an answer: a renewal stuck on a dead link
// moves the client on to the next endpoint while two thirds of the lease are left.
void Session::keepAlive(const ctx::Context& stop) {
  const auto interval = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(ttl_ * 1000 / 3),
                                                            std::chrono::milliseconds(100));
  const auto roundLimit = std::max<std::chrono::milliseconds>(interval, std::chrono::seconds(1));
  while (!stop.Done()) {
    auto [c, cancel] = ctx::Context::WithTimeout(stop, roundLimit);  // a stop ends the stream's calls
    bool renewed = false;
    {
      auto stream = client_->KeepAlive(c);
      const int64_t sentAt = NowNanos();
      if (stream.ok() && !(*stream)->Send(lease_)) {
        auto resp = (*stream)->Recv();
        if (resp.ok()) {
          if (resp->TTL <= 0) {
            lost_ = true;
            return;
          }
          lastRenewNanos_ = sentAt;
          renewed = true;
        }
      }
    }
    cancel();  // this round is done with: its registration with `stop` goes
    if (stop.Done()) return;
    if (!renewed && Lost()) {
      lost_ = true;
      return;
    }
    if (stop.WaitFor(renewed ? interval : kRetryDelay)) return;
  }
}

}  // namespace qv::etcd
