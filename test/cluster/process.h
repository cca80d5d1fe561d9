// Child processes for tests: run a command and capture its output, or keep a server running
// in the background until its owner stops it. Children die with the test process
// (PR_SET_PDEATHSIG), so a crashed test leaves no servers behind; note that this signal follows
// the *thread* that started the child, so start long-lived servers from a long-lived thread
// (the test's main thread, a SetUpTestSuite).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace qv::testinfra {

struct CommandResult {
  int exit_code = -1;      // -1 when killed by a signal
  bool timed_out = false;  // killed because the time limit passed
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out; }
  // "exit 1: <stderr>" style summary for assertion messages.
  std::string Describe() const;
};

struct CommandOptions {
  std::vector<std::string> env;                 // "KEY=VALUE" added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env_prefixes;  // inherited variables starting with one of these are dropped
  std::chrono::milliseconds timeout{60'000};
  std::string stdin_data;
};

// Runs argv[0] (looked up on PATH) and waits for it, at most opts.timeout.
// An error only when the process could not be started; a failing exit is in the result.
errors::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

struct ProcessOptions {
  std::string log_file;  // stdout and stderr go here (appended); /dev/null when empty
  std::vector<std::string> env;
  std::vector<std::string> unset_env_prefixes;
};

// A background child in its own process group. Stop() (or the destructor) ends it.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  errors::Error Start(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // SIGTERM to the group, SIGKILL after `grace`; returns the wait status (or -1 if nothing ran).
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // SIGKILL to the group at once (a crash, not a shutdown); returns the wait status.
  int Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A loopback TCP port that was free a moment ago (bind to 127.0.0.1:0 and release).
// Servers started on it should retry with another port when the bind fails.
errors::Result<int> FreeLoopbackPort();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

errors::Error WriteFile(const std::string& path, std::string_view contents, unsigned mode = 0644);
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace qv::testinfra
