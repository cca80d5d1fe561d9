/*
 * Runs NewKubernetesClient against a missing kubeconfig, one whose key does not fit its
 * certificate, and a good one, checking both the returned error and the log lines held in a memory
 * sink.
 */
#include "internal/pkg/kubernetes/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "pkg/k8s/encoding.h"
#include "test/certs/test_pem.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"

namespace qv::kubernetes {
namespace {

class NewKubernetesClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The path is empty unless WriteKubeconfig ran, so a test that only names a path removes
    // nothing.
    if (!path_.empty()) std::remove(path_.c_str());
  }
  void UseKubeconfig(const std::string& path) { opts_.AdminConfigPath = path; }
  void WriteKubeconfig(const std::string& cert, const std::string& key) {
    // The process id keeps test processes running side by side from overwriting each other's file.
    path_ = "/tmp/qv-connection-test-" + std::to_string(getpid()) + ".conf";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test reads it. Base64 keeps each multi-line PEM on one YAML line. The tests start no server
    // at this address, since they only build the client.
    std::ofstream(path_) << "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n"
                         << "clusters:\n- name: k\n  cluster: {server: 'https://127.0.0.1:1'}\n"
                         << "users:\n- name: u\n  user:\n    client-certificate-data: " << k8s::Base64Encode(cert)
                         << "\n    client-key-data: " << k8s::Base64Encode(key) << "\n";
    UseKubeconfig(path_);
  }
  std::shared_ptr<testlog::MemorySink> sink_ = std::make_shared<testlog::MemorySink>();
  log::Logger logger_ = testlog::NewLogger({sink_}, true);
  std::string path_;
  ConnectionOptions opts_;
};

TEST_F(NewKubernetesClientTest, MissingKubeconfig) {
  UseKubeconfig("/nonexistent/admin.conf");
  auto client = NewKubernetesClient(logger_, opts_);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "failed to load config from path: open /nonexistent/admin.conf: no such file or directory");
  auto lines = sink_->WithMessage("failed to load config from path");
  ASSERT_EQ(lines.size(), 1u);
  // The error field holds the cause alone, without the prefix that the returned message has.
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("error":"open /nonexistent/admin.conf: no such file or directory")"), std::string::npos)
      << lines[0];
}

TEST_F(NewKubernetesClientTest, BadCertificate) {
  auto [cert, key] = k8s::testing::SelfSigned("admin");
  auto [otherCert, otherKey] = k8s::testing::SelfSigned("other");
  // Certificate and key come from two different pairs, so it is their match that fails.
  WriteKubeconfig(cert, otherKey);
  auto client = NewKubernetesClient(logger_, opts_);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "failed to create cs from config: tls: private key does not match public key");
  EXPECT_EQ(sink_->WithMessage("failed to create cs from config").size(), 1u);
  // The kubeconfig itself loaded, so only the second step may have logged.
  EXPECT_TRUE(sink_->WithMessage("failed to load config from path").empty());
}

TEST_F(NewKubernetesClientTest, SuccessLogsNothing) {
  auto [cert, key] = k8s::testing::SelfSigned("admin");
  WriteKubeconfig(cert, key);
  auto client = NewKubernetesClient(logger_, opts_);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_NE(client.value(), nullptr);
  // The logger is made with debug on, so this rules out Debug lines too.
  EXPECT_TRUE(sink_->Lines().empty());
}

}  // namespace
}  // namespace qv::kubernetes
