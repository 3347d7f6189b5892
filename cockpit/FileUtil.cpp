// Small-file helpers on board paths.
#include "FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "board/paths.h"

namespace cockpit {
namespace {

// Sends all n bytes, since one write may take only part: pointer and count advance by what was
// taken. On failure errno is left for the caller; n of zero succeeds without a system call.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool writeFileAtomic(const std::string& logical, const void* data, size_t n) {
  const std::string path = board::path(logical);
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    // Left by a save that a power cut interrupted (or planted): unlink
    // removes the name itself, never what a link points at.
    ::unlink(tmp.c_str());
    // Tried only once more: a name that reappears in between counts as failure.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) return false;
  const bool ok = write_all(fd, static_cast<const uint8_t*>(data), n) && ::fsync(fd) == 0;
  const int err = errno;
  // The order matters: close runs whether or not the write succeeded, and rename is reached only
  // once write, fsync and close have all succeeded.
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // A failed write or fsync left its errno in err, before close could change it; otherwise close
    // or rename has just set it.
    const int e = ok ? errno : err;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  const size_t slash = path.rfind('/');
  // "/mnt/a/rec" gives "/mnt/a"; "/rec" gives "/", where substr would give an empty name.
  const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

ssize_t readFilePrefix(const std::string& logical, void* buf, size_t n) {
  int fd = ::open(board::path(logical).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    // End of file: a 10-byte file read with n of 64 returns 10.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

bool isDirectory(const std::string& logical) {
  struct stat st{};
  return ::stat(board::path(logical).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& logical) {
  struct stat st{};
  // lstat looks at the name itself, so a dangling link exists here, while isDirectory follows
  // links.
  return ::lstat(board::path(logical).c_str(), &st) == 0;
}

}  // namespace cockpit
