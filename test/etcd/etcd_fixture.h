// A throwaway etcd (Debian's etcd-server) for tests: TLS with client-certificate auth on free
// loopback ports, certificates made at start, its own data directory, gone after Stop().
//
//   #include "test/etcd/etcd_fixture.h"          // CMake: link qv_etcd_fixture
//
//   static qv::testinfra::EtcdServer* etcd;         // one per test binary is plenty (~0.3 s to start)
//   static void SetUpTestSuite() {
//     etcd = new qv::testinfra::EtcdServer();
//     ASSERT_FALSE(etcd->Start()) << ...;          // Start() returns an errors::Error (empty = ok)
//   }
//   static void TearDownTestSuite() { delete etcd; }   // stops it and removes its files
//
//   client config: etcd->endpoints(), etcd->ca_file(), etcd->cert_file(), etcd->key_file()
//   shell access:  etcd->Etcdctl({"put", "k", "v"})  (etcdctl with the client certificate)
//   outages:       etcd->Stop(); ... etcd->Start();  restarts on the same ports with the same data
//
// Start it from a long-lived thread (the child dies with the thread that started it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "test/cluster/process.h"

namespace qv::testinfra {

class EtcdServer {
 public:
  struct Options {
    std::string name = "qv-test";
    bool client_cert_auth = true;  // refuse clients without a certificate from ca_file()
    std::vector<std::string> extra_args;
  };

  EtcdServer();
  explicit EtcdServer(Options opts);
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // Starts etcd and waits (at most 20 s) until it answers /health. After a Stop() it starts again
  // on the same ports with the same data and certificates.
  errors::Error Start();
  // Ends the process; the data stays until the object is destroyed.
  void Stop();
  // Kills the process at once, as a crash would; the data stays.
  void Kill();
  bool Running();

  std::string endpoint() const;  // "https://127.0.0.1:<port>"
  std::vector<std::string> endpoints() const { return {endpoint()}; }
  int client_port() const { return client_port_; }
  const std::string& dir() const;
  const std::string& ca_file() const { return ca_file_; }      // trust this for the server
  const std::string& cert_file() const { return cert_file_; }  // client certificate ...
  const std::string& key_file() const { return key_file_; }    // ... and its key
  const std::string& ca_key_file() const { return ca_key_file_; }  // to issue more certificates
  std::string log_file() const;

  // etcdctl (API v3) against this server with the client certificate; ETCD* variables cleared.
  errors::Result<CommandResult> Etcdctl(const std::vector<std::string>& args) const;

 private:
  errors::Error MakeCerts();
  errors::Error Launch();
  errors::Error WaitHealthy();

  Options opts_;
  std::unique_ptr<TempDir> dir_;
  Process proc_;
  int client_port_ = 0;
  int peer_port_ = 0;
  bool started_once_ = false;
  std::string ca_file_, ca_key_file_, cert_file_, key_file_, server_cert_, server_key_;
};

}  // namespace qv::testinfra
