// Delivery of operating-system signals into a one-slot queue, in place of their default action,
// for as long as a registration lives.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/channel/channel.h"
#include "pkg/errors/error.h"

namespace qv::qvregistryadm {

struct Signal {
  int number = 0;
  // "interrupt" for SIGINT, "terminated" for SIGTERM, as the system describes them.
  std::string String() const;
};

using SignalQueue = channel::Channel<Signal>;  // one slot

class SignalRegistration {
 public:
  ~SignalRegistration() { Stop(); }
  // Restores the default action of the signals, then stops delivering. Idempotent.
  void Stop();

 private:
  friend errors::Result<std::unique_ptr<SignalRegistration>> NotifySignals(SignalQueue&, std::initializer_list<int>);
  SignalRegistration() = default;
  std::vector<int> signals_;
  std::jthread reader_;
  bool stopped_ = false;
};

// From now until the registration stops, each of `signals` goes into `queue` (dropped while the
// slot is full) instead of taking its default action. One registration at a time per process.
errors::Result<std::unique_ptr<SignalRegistration>> NotifySignals(SignalQueue& queue, std::initializer_list<int> signals);

}  // namespace qv::qvregistryadm
