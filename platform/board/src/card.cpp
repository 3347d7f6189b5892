// The SD card's faults (model in the header).
#include "board/card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "board/card_size.h"
#include "board/paths.h"

namespace board {
namespace {

constexpr const char* kFaultDir = "/board/card";
constexpr const char* kMediaName = "media";

std::string fault_dir(const std::string& root) { return root + kFaultDir; }

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

int fail(std::string* err, const std::string& text) {
  if (err) *err = text + (errno ? std::string(": ") + std::strerror(errno) : std::string());
  return -1;
}

int make_fault_dir(const std::string& root, std::string* err) {
  const std::string board_dir = root + "/board";
  if (::mkdir(board_dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(err, "cannot make " + board_dir);
  const std::string d = fault_dir(root);
  if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return fail(err, "cannot make " + d);
  errno = 0;
  return 0;
}

bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

}  // namespace

bool on_card(std::string_view logical) {
  const std::string_view m = kCardMount;
  if (logical.substr(0, m.size()) != m) return false;
  return logical.size() == m.size() || logical[m.size()] == '/';
}

CardFaults card_faults_of(const std::string& root) {
  CardFaults f;
  if (root.empty()) return f;
  const std::string d = fault_dir(root);
  f.full = exists(d + "/full");
  f.eio = exists(d + "/eio");
  f.removed = exists(d + "/" + kMediaName);
  f.stall = exists(d + "/stall");
  return f;
}

CardFaults card_faults() { return card_faults_of(root()); }

int card_write_errno() {
  const CardFaults f = card_faults();
  if (f.eio || f.removed) return EIO;
  if (f.full) return ENOSPC;
  return 0;
}

// A stalled card holds every write and sync until the stall is lifted (a
// card that stops answering); checked every 20 ms.
void wait_while_stalled() {
  while (card_faults().stall) ::usleep(20000);
}

ssize_t card_pwritev(int fd, const iovec* iov, int n, off_t pos) {
  wait_while_stalled();
  if (int e = card_write_errno()) {
    errno = e;
    return -1;
  }
  return ::pwritev(fd, iov, n, pos);
}

ssize_t card_write(int fd, const void* data, size_t len) {
  wait_while_stalled();
  if (int e = card_write_errno()) {
    errno = e;
    return -1;
  }
  return ::write(fd, data, len);
}

int card_fsync(int fd) {
  wait_while_stalled();
  const CardFaults f = card_faults();
  if (f.eio || f.removed) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int card_open(std::string_view logical, int flags, mode_t mode) {
  if (on_card(logical) && opens_for_writing(flags)) {
    if (int e = card_write_errno()) {
      errno = e;
      return -1;
    }
  }
  return ::open(path(logical).c_str(), flags, mode);
}

int card_openat(int dirfd, const char* name, int flags, mode_t mode) {
  if (opens_for_writing(flags)) {
    if (int e = card_write_errno()) {
      errno = e;
      return -1;
    }
  }
  return ::openat(dirfd, name, flags, mode);
}

namespace {

// The free space of a full card: what has been removed since it filled.
uint64_t full_card_free(const std::string& root) {
  std::ifstream f(fault_dir(root) + "/full");
  unsigned long long filled = 0;
  if (!(f >> filled)) return 0;
  const uint64_t used = card_used_bytes(root);
  return filled > used ? filled - used : 0;
}

}  // namespace

int card_space(std::string_view logical, uint64_t* capacity, uint64_t* free_bytes) {
  if (on_card(logical)) {
    if (card_size_space(logical, capacity, free_bytes) != 0) return -1;
    if (free_bytes && card_faults().full) *free_bytes = full_card_free(root());
    return 0;
  }
  struct statfs sf{};
  if (::statfs(path(logical).c_str(), &sf) != 0) return -1;
  if (capacity) *capacity = static_cast<uint64_t>(sf.f_blocks) * static_cast<uint64_t>(sf.f_bsize);
  if (free_bytes) {
    *free_bytes = static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize);
  }
  return 0;
}

int card_set_fault(const std::string& root, std::string_view fault, bool on, std::string* err) {
  errno = 0;
  if (fault != "full" && fault != "eio" && fault != "stall")
    return fail(err, "unknown card fault " + std::string(fault));
  if (make_fault_dir(root, err) != 0) return -1;
  const std::string p = fault_dir(root) + "/" + std::string(fault);
  if (on) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(err, "cannot set " + p);
    // A full card is filled by what it holds now: what is removed while it
    // stays full makes room again, as on a real card.
    if (fault == "full") {
      const std::string used = std::to_string(card_used_bytes(root)) + "\n";
      const bool ok = ::write(fd, used.data(), used.size()) == static_cast<ssize_t>(used.size());
      ::close(fd);
      if (!ok) return fail(err, "cannot set " + p);
      return 0;
    }
    ::close(fd);
  } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return fail(err, "cannot clear " + p);
  }
  return 0;
}

// The card's tree moves to board/card/media: open files keep their inodes
// (their writes fail while the card is out), names under /mnt/SD0 vanish.
int card_remove(const std::string& root, std::string* err) {
  errno = 0;
  if (make_fault_dir(root, err) != 0) return -1;
  const std::string mount = root + kCardMount;
  const std::string media = fault_dir(root) + "/" + kMediaName;
  if (exists(media)) return fail(err, "the card is already out");
  if (::rename(mount.c_str(), media.c_str()) != 0) return fail(err, "cannot take the card out of " + mount);
  return 0;
}

int card_insert(const std::string& root, std::string* err) {
  errno = 0;
  const std::string mount = root + kCardMount;
  const std::string media = fault_dir(root) + "/" + kMediaName;
  if (!exists(media)) return fail(err, "no card is out");
  // Nothing should have made the mount point meanwhile; an empty one is the
  // bare mount point and goes, anything else is refused rather than lost.
  if (exists(mount) && ::rmdir(mount.c_str()) != 0) return fail(err, "cannot insert the card: " + mount + " is in use");
  if (::rename(media.c_str(), mount.c_str()) != 0) return fail(err, "cannot insert the card in " + mount);
  return 0;
}

}  // namespace board
