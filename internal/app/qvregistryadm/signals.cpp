#include "internal/app/qvregistryadm/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include "pkg/sync/mutex.h"

namespace qv::qvregistryadm {

namespace {

// The self-pipe: the handler only writes the signal number; a reader thread does the rest. The
// pipe lives for the whole process, so a handler running late never writes to a closed descriptor.
int selfPipe[2] = {-1, -1};
std::atomic<bool> delivering{false};
sync::Mutex registrationMu;  // guards registration

void onSignal(int sig) {
  if (!delivering.load(std::memory_order_relaxed)) return;
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(selfPipe[1], &b, 1);  // non-blocking: a full pipe drops the signal
  errno = saved;
}

errors::Error ensurePipe() {
  if (selfPipe[0] >= 0) return {};
  if (::pipe2(selfPipe, O_CLOEXEC | O_NONBLOCK) != 0) return errors::FromErrno("pipe", errno);
  return {};
}

void drain() {
  unsigned char buf[64];
  while (::read(selfPipe[0], buf, sizeof buf) > 0) {
  }
}

constexpr unsigned char kStopByte = 0;  // no signal has number 0

}  // namespace

std::string Signal::String() const {
  switch (number) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: {
      const char* s = ::strsignal(number);
      if (s == nullptr) return "signal " + std::to_string(number);
      std::string out = s;
      if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
      return out;
    }
  }
}

errors::Result<std::unique_ptr<SignalRegistration>> NotifySignals(SignalQueue& queue, std::initializer_list<int> signals) {
  sync::MutexLock l(registrationMu);
  if (delivering.load()) return errors::New("signals are already being delivered to another queue");
  if (auto err = ensurePipe()) return errors::Wrap("failed to register signals", err);
  drain();

  std::unique_ptr<SignalRegistration> reg(new SignalRegistration());
  reg->signals_.assign(signals.begin(), signals.end());
  reg->reader_ = std::jthread([&queue] {
    for (;;) {
      pollfd p{selfPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char buf[64];
      ssize_t n = ::read(selfPipe[0], buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kStopByte) return;
        (void)queue.TrySend(Signal{buf[i]});
      }
    }
  });
  delivering.store(true);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : reg->signals_) ::sigaction(s, &sa, nullptr);
  return reg;
}

void SignalRegistration::Stop() {
  sync::MutexLock l(registrationMu);
  if (stopped_) return;
  stopped_ = true;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : signals_) ::sigaction(s, &sa, nullptr);
  delivering.store(false);
  const unsigned char stop = kStopByte;
  while (::write(selfPipe[1], &stop, 1) < 0 && errno == EAGAIN) {
    drain();  // a full pipe: make room for the stop byte
  }
  reader_.join();
}

}  // namespace qv::qvregistryadm
