// What the board's serial peers share: a pseudo-terminal linked at a device
// path, and their state files under the board root, changed under a file
// lock and replaced whole, so `boardsim` in another process never reads half.
#pragma once

#include <string>

namespace devices {

// Holds an exclusive flock on a board file (made with its folder) while alive.
class BoardFileLock {
 public:
  explicit BoardFileLock(const std::string& logical);
  ~BoardFileLock();
  BoardFileLock(const BoardFileLock&) = delete;
  BoardFileLock& operator=(const BoardFileLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes a board file by a rename of a new one.
void replace_node(const std::string& logical, const std::string& text);

// A pseudo-terminal whose far end is linked at a board device path (the
// slave held open in raw mode, so the line keeps its settings between opens).
struct PtyLink {
  int master = -1;
  int slave = -1;
  std::string link;  // the host path of the link
  bool open(const char* logical, std::string* err);
  void close();
};

}  // namespace devices
