// Whole-file reads for the daemon's small input files (configuration, kubeconfig, TLS material).
#pragma once

#include <cstddef>
#include <string>

#include "pkg/errors/error.h"

namespace qv::file {

// Files this size or larger are refused: every input the daemon reads is small, and an
// unbounded read of a wrong path (a device, a huge log) must not exhaust memory.
inline constexpr std::size_t kMaxReadBytes = 64u << 20;

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>". The read
// buffer is wiped afterwards, as the files may hold private keys and tokens.
errors::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

}  // namespace qv::file
