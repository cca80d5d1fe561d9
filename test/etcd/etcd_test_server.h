// Test support for the etcd client's tests: the test etcd with ready-made clients, a small
// child-process helper for etcdctl and a port that never answers. Every process started here is
// stopped by its owner's destructor.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/etcd/client.h"
#include "pkg/tlsutil/pem.h"
#include "test/etcd/etcd_fixture.h"
#include "test/wait/eventually.h"

extern char** environ;

namespace qv::etcd::testing {

inline int FreeLoopbackPort() {
  auto port = testinfra::FreeLoopbackPort();
  if (!port.ok()) throw std::runtime_error(port.error().message());
  return *port;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that accepts connections but never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("listen failed");
    }
    endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string endpoint;

 private:
  int fd_ = -1;
};

// A child process with its output (stdout and stderr) in a file; killed and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outFile) : out_(outFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child sees no ETCD* / ETCDCTL* settings of the caller.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "ETCD", 4) != 0) envStore.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  ~ChildProcess() { Stop(SIGKILL); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadAll(out_); }

  // Polls the output for `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return qv::testwait::Eventually([&] { return Output().find(text) != std::string::npos; }, timeout,
                                    std::chrono::milliseconds(20));
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = status;
      return false;
    }
    return true;
  }

  // Waits up to `timeout` for the process to end by itself; true when it did.
  bool WaitExit(std::chrono::milliseconds timeout) {
    return qv::testwait::Eventually([&] { return !Running(); }, timeout);
  }

  // Sends `sig`, waits up to five seconds, then kills.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (!WaitExit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = 0;
  std::string out_;
};

// The test etcd (test/etcd/etcd_fixture.h, the one launcher of the tests) as the etcd client's
// tests use it: started by the constructor, which throws when etcd cannot be started, with the
// client's files as fields and ready-made clients. CMake: link qv_etcd_fixture.
class EtcdServer {
 public:
  EtcdServer() {
    if (auto err = server_.Start()) throw std::runtime_error("etcd did not start: " + err.message());
    dir = server_.dir();
    clientPort = server_.client_port();
    endpoint = "127.0.0.1:" + std::to_string(clientPort);
    caFile = server_.ca_file();
    certFile = server_.cert_file();
    keyFile = server_.key_file();
  }
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // Kills etcd and starts it again on the same ports and data.
  void Restart() {
    server_.Kill();
    if (auto err = server_.Start()) throw std::runtime_error("etcd did not start again: " + err.message());
  }
  // Kills etcd, as a crash would.
  void Stop() { server_.Kill(); }

  TLSConfig ClientTLS() const {
    auto pair = tlsutil::LoadX509KeyPair(certFile, keyFile);
    if (!pair.ok()) throw std::runtime_error(pair.error().message());
    return TLSConfig{tlsutil::CertificatesFromPEM(ReadAll(caFile)), (*pair)->certChainPEM, (*pair)->keyPEM};
  }

  std::shared_ptr<Client> NewClient(std::chrono::milliseconds dialTimeout = std::chrono::seconds(5)) const {
    auto c = Client::New(Config{{endpoint}, dialTimeout, ClientTLS()});
    if (!c.ok()) throw std::runtime_error(c.error().message());
    return *c;
  }

  // etcdctl with this server's endpoint and the client certificate, then `args`.
  std::vector<std::string> Etcdctl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"etcdctl", "--endpoints=https://" + endpoint, "--cacert=" + caFile,
                                  "--cert=" + certFile, "--key=" + keyFile};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string dir;
  std::string endpoint;  // 127.0.0.1:<port>
  int clientPort = 0;
  std::string caFile, certFile, keyFile;  // the client's material

 private:
  testinfra::EtcdServer server_;
};

}  // namespace qv::etcd::testing
