/*
 * Collects a file in a string through a fixed stack buffer, retrying interrupted reads. Success
 * and failure leave the loop by the same path, so the descriptor is closed and the buffer wiped
 * either way.
 */
#include "pkg/file/read_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

namespace qv::file {

errors::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::FromErrno("open " + path, errno);
  std::string out;
  char buf[16384];
  errors::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errors::FromErrno("read " + path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending: with a limit of 1000, a 1000-byte file is already refused.
    if (out.size() + static_cast<std::size_t>(n) >= maxBytes) {
      err = errors::New("read " + path + ": file too large");
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  if (err) {
    OPENSSL_cleanse(out.data(), out.size());
    return err;
  }
  return out;
}

}  // namespace qv::file
