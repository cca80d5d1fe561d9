/*
 * Uses one lock file to coordinate test processes: the exclusive lock covers checking and making
 * the directory, and a shared lock then stays on fd_ for the holder's lifetime. The destructor
 * tries to turn it exclusive without waiting, which fails while another holder remains.
 */
#include "test/cluster/mount_point.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::testinfra {
namespace {

constexpr const char* kDir = "/etc/kubernetes";
constexpr const char* kLock = "/tmp/qv-etc-kubernetes.lock";
constexpr const char* kMadeByTest = "/tmp/qv-etc-kubernetes.made-by-test";

bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace

EtcKubernetesMountPoint::EtcKubernetesMountPoint() {
  fd_ = ::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_EX);
  if (!exists(kDir) && ::mkdir(kDir, 0755) == 0) {
    // The marker outlives this process, so a different holder may be the one that removes the
    // directory.
    int marker = ::open(kMadeByTest, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0) ::close(marker);
  }
  ::flock(fd_, LOCK_SH);
}

EtcKubernetesMountPoint::~EtcKubernetesMountPoint() {
  if (fd_ < 0) return;
  // Only the last holder gets the lock exclusively.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && exists(kMadeByTest) && ::rmdir(kDir) == 0) ::unlink(kMadeByTest);
  ::close(fd_);  // releases the lock
}

}  // namespace qv::testinfra
