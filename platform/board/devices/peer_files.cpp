// The serial peers' pseudo-terminal and state files (see peer_files.h).
#include "devices/peer_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "board/node.h"
#include "board/paths.h"

namespace devices {

namespace fs = std::filesystem;

// Gives the serial peers a lock between processes, whole-file replacement and a pseudo-terminal
// behind a fixed link. A BoardFileLock blocks until it gets the lock and keeps it for its
// lifetime; replace_node takes no lock itself, so read-modify-write callers must hold one around
// both steps.
BoardFileLock::BoardFileLock(const std::string& logical) {
  const std::string p = board::path(logical);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

BoardFileLock::~BoardFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

void replace_node(const std::string& logical, const std::string& text) {
  const std::string tmp = logical + ".tmp";
  // The rename swaps the file in one step: readers see the old text or the new, and a failed write
  // leaves the old.
  if (board::write_node(tmp, text) == 0) ::rename(board::path(tmp).c_str(), board::path(logical).c_str());
}

bool PtyLink::open(const char* logical, std::string* err) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    *err = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    // Comes after the message is built, since closing may change errno.
    close();
    return false;
  }
  // Held open so the master sees no hangup when the peer closes its end.
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) {
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
    }
  }
  link = board::path(logical);
  std::error_code ec;
  // A link left by an earlier run would make create_symlink fail.
  fs::remove(link, ec);
  fs::create_symlink(name, link, ec);
  if (ec) {
    *err = "cannot link " + link + ": " + ec.message();
    link.clear();
    close();
    return false;
  }
  return true;
}

void PtyLink::close() {
  if (!link.empty()) {
    std::error_code ec;
    fs::remove(link, ec);
    link.clear();
  }
  if (slave >= 0) ::close(slave);
  if (master >= 0) ::close(master);
  slave = master = -1;
}

}  // namespace devices
