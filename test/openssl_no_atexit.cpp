// Linked into every test binary. gRPC and libcurl threads may still be ending while a test
// binary exits; OpenSSL's exit-time clean-up would drop their per-thread error state, which
// LeakSanitizer then reports as a leak of the test.
#include <openssl/crypto.h>

namespace {
const bool kNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace
