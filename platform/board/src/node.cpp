// Attribute-file access under the board root.
#include "board/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "board/paths.h"

namespace board {

// Reads and writes small files named by logical path, mapped through path() before use. The read
// and write calls return 0 or a negative errno value. write_node() creates a missing file and
// replaces old contents, looping because one write may take only part of the text.
int write_node(std::string_view logical_path, std::string_view text) {
  const std::string p = path(logical_path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may change errno.
      int e = errno;
      ::close(fd);
      return -e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return -errno;
  return 0;
}

int read_node(std::string_view logical_path, std::string* out) {
  const std::string p = path(logical_path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return -e;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Tested after appending, so the text can pass 1048576 bytes by up to one buffer; the call
    // still returns 0.
    if (out->size() > (1u << 20)) break;  // attribute files are small
  }
  ::close(fd);
  return 0;
}

int read_node_int(std::string_view logical_path, long* out) {
  std::string s;
  int rc = read_node(logical_path, &s);
  if (rc != 0) return rc;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. Text after the number, such as the newline in "1\n",
  // is accepted. On failure *out is unchanged.
  long v = std::strtol(s.c_str(), &end, 0);
  if (end == s.c_str() || errno != 0) return -EINVAL;
  *out = v;
  return 0;
}

bool node_exists(std::string_view logical_path) {
  struct stat st{};
  return ::stat(path(logical_path).c_str(), &st) == 0;
}

}  // namespace board
