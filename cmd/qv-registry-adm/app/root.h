// The root command of qv-registry-adm: option parsing and the start-up sequence.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace qv::cmd {

inline constexpr const char* kCommandName = "qv-registry-adm";
inline constexpr const char* kShortDescription = "Manages registry credentials in cluster";
inline constexpr const char* kDefaultConfigPath = "/etc/qv-registry-adm/qv-registry-adm.yaml";

// Parses the arguments and runs the daemon; returns the process exit status.
int Execute(int argc, char** argv);

// Writes "application is exiting after error: <err>" to standard error and exits with status 1.
[[noreturn]] void exitWithErr(const errors::Error& err);

}  // namespace qv::cmd
