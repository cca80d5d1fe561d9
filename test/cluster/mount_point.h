// /etc/kubernetes as a mount point: the daemons under test run in private mount namespaces with a
// temporary directory bound over it, which needs the directory to exist.
#pragma once

#include <memory>

#include <gtest/gtest.h>

namespace qv::testinfra {

// Makes /etc/kubernetes when it is missing, and removes it again when the last test process that
// holds one lets go: each holder keeps a shared lock on a file, and a marker file says that a test
// made the directory (so an operator's own directory is never removed).
class EtcKubernetesMountPoint {
 public:
  EtcKubernetesMountPoint();
  ~EtcKubernetesMountPoint();
  EtcKubernetesMountPoint(const EtcKubernetesMountPoint&) = delete;
  EtcKubernetesMountPoint& operator=(const EtcKubernetesMountPoint&) = delete;

  // False when the lock file could not be opened: nothing was made or held.
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A test program's environment that holds the mount point from the first test to the last.
class EtcKubernetesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    mp_ = std::make_unique<EtcKubernetesMountPoint>();
    ASSERT_TRUE(mp_->Held()) << "cannot open the lock file of /etc/kubernetes";
  }
  void TearDown() override { mp_.reset(); }

 private:
  std::unique_ptr<EtcKubernetesMountPoint> mp_;
};

}  // namespace qv::testinfra
