/*
 * Starts child processes with fork and exec, and provides the port, directory and file helpers
 * around them. RunCommand and Process::Start both prepare a SpawnPlan before the fork and enter
 * ExecChild in the child. RunCommand then moves data through three pipes until the outputs close
 * or time runs out, and reaps the child itself. Start returns at once and leaves the reaping to
 * Running, Stop or Kill, which then set pid_ to -1 so that a pid the kernel may have reused is not
 * signalled.
 */
#include "test/cluster/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qv::testinfra {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs, prepared before fork: only async-signal-safe calls after it.
struct SpawnPlan {
  // These strings own the text that argv and envp point into, so they must not change once the
  // pointers are taken, and a copied plan would still point into the original.
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;

  SpawnPlan(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_add,
            const std::vector<std::string>& unset_prefixes)
      : argv_s(argv_in) {
    auto key_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      std::string key = key_of(kv);
      bool drop = false;
      for (const auto& p : unset_prefixes) drop = drop || key.rfind(p, 0) == 0;
      // An inherited variable gives way to an added one with the same key: PATH=/a is dropped when
      // PATH=/b is added, so the child does not see two values.
      for (const auto& add : env_add) drop = drop || key_of(add) == key;
      if (!drop) env_s.push_back(std::move(kv));
    }
    for (const auto& add : env_add) env_s.push_back(add);
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// In the child: die with the parent, own process group, no inherited descriptors beyond 0-2.
[[noreturn]] void ExecChild(const SpawnPlan& plan, pid_t parent, int in_fd, int out_fd, int err_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no death signal would come. A
  // changed parent pid reveals this.
  if (getppid() != parent) _exit(127);
  setpgid(0, 0);
  // The signal mask survives exec, so signals blocked in the forking thread would stay blocked in
  // the new program, SIGTERM included.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
  // dup2 does not copy the close-on-exec flag, so 0-2 stay open across exec while everything from
  // 3 upwards is closed.
  close_range(3, ~0U, 0);
  execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
  // Reached when exec failed; 127 is also what a shell reports for a command not found. _exit
  // skips the exit handlers and stdio buffers inherited from the parent.
  _exit(127);
}

}  // namespace

std::string CommandResult::Describe() const {
  std::ostringstream o;
  if (timed_out) o << "timed out";
  else o << "exit " << exit_code;
  if (!err.empty()) o << ", stderr: " << err;
  if (!out.empty()) o << ", stdout: " << out.substr(0, 2000);
  return o.str();
}

errors::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty()) return errors::New("run command: empty argv");
  SpawnPlan plan(argv, opts.env, opts.unset_env_prefixes);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return errors::FromErrno("pipe", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return errors::FromErrno("pipe", errno);
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return errors::FromErrno("pipe", errno);
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return errors::FromErrno("fork", e);
  }
  if (pid == 0) ExecChild(plan, parent, in[0], out[1], err[1]);
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // reads below would not see end of file.
  close(in[0]), close(out[1]), close(err[1]);

  CommandResult r;
  std::string_view to_write = opts.stdin_data;
  int in_fd = in[1];
  if (to_write.empty()) close(in_fd), in_fd = -1;
  else fcntl(in_fd, F_SETFL, O_NONBLOCK);
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  auto deadline = Clock::now() + opts.timeout;
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int n = 0;
    // poll ignores negative descriptors and sets their revents to 0, so a closed stream keeps its
    // slot and p[2] is always stdin.
    for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
    p[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 && !killed) {
      // The negative pid addresses the whole group; the second call reaches the child even if it
      // has not yet made its own group.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = r.timed_out = true;
    }
    // Waits for the time left, capped at a second: 250 ms left waits 250, 60000 left waits 1000.
    // After the kill, one silent second ends the loop.
    int rc = poll(p, n, killed ? 1000 : static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno != EINTR) break;
    if (killed && rc == 0) break;  // grandchildren may keep the pipes open: give up on them
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) close(fds[i]), fds[i] = -1;
    }
    if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
      // Closing the pipe once everything is written gives the child its end of input. EAGAIN and
      // EINTR leave it open for the next round; other write errors give up on the input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) close(in_fd), in_fd = -1;
    }
  }
  for (int fd : {fds[0], fds[1], in_fd})
    if (fd >= 0) close(fd);
  int status = 0;
  // Bounded: the child was killed on timeout, otherwise it closed its output and is exiting.
  for (;;) {
    // After a kill the wait may block. Otherwise it polls every 5 ms up to the deadline, since a
    // child can close its outputs and keep running.
    pid_t w = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return errors::FromErrno("waitpid", errno);
    if (w == 0) {
      if (Clock::now() > deadline) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        killed = r.timed_out = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

errors::Error Process::Start(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (pid_ > 0) return errors::New("process already running");
  if (argv.empty()) return errors::New("start process: empty argv");
  SpawnPlan plan(argv, opts.env, opts.unset_env_prefixes);
  std::string log = opts.log_file.empty() ? "/dev/null" : opts.log_file;
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return errors::FromErrno("open " + log, errno);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    close(out);
    return errors::FromErrno("open /dev/null", errno);
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(in), close(out);
    return errors::FromErrno("fork", e);
  }
  if (pid == 0) ExecChild(plan, parent, in, out, out);
  close(in), close(out);
  setpgid(pid, pid);  // also done by the child; whichever runs first
  pid_ = pid;
  status_ = -1;
  return {};
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t w = waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    // waitpid hands out the status once, so it is stored here for a later Stop or Kill to return.
    status_ = status;
    pid_ = -1;
    return false;
  }
  return w == 0;
}

int Process::Stop(std::chrono::milliseconds grace) {
  // Nothing is running, so the stored status is returned again; this lets the destructor follow an
  // explicit Stop or Kill.
  if (pid_ <= 0) return status_;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + grace;
  while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // pid_ is still set only if Running has not reaped the child, which means the grace period ran
  // out.
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    pid_ = -1;
  }
  return status_;
}

int Process::Kill() {
  if (pid_ <= 0) return status_;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
  return status_;
}

errors::Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FromErrno("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port, and getsockname reads the choice back into the same
  // structure.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    close(fd);
    return errors::FromErrno("bind 127.0.0.1:0", e);
  }
  close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

TempDir::TempDir(std::string_view prefix) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in place. On failure path_ ends up empty, and the destructor then
  // removes nothing.
  if (mkdtemp(tmpl.data()) == nullptr) tmpl.clear();
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

errors::Error WriteFile(const std::string& path, std::string_view contents, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::FromErrno("open " + path, errno);
  // open applies the umask and ignores the mode for an existing file. With umask 077, 0644 would
  // end up as 0600 without this call.
  fchmod(fd, mode);
  while (!contents.empty()) {
    ssize_t w = write(fd, contents.data(), contents.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      close(fd);
      return errors::FromErrno("write " + path, e);
    }
    // write may take less than it was given; the loop goes on with the rest.
    contents.remove_prefix(static_cast<size_t>(w));
  }
  if (close(fd) != 0) return errors::FromErrno("close " + path, errno);
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The stream library need not set errno, so a zero is reported as ENOENT.
  if (!f) return errors::FromErrno("open " + path, errno ? errno : ENOENT);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace qv::testinfra
