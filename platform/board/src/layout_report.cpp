// Board layout of the report driver: its input device (a FIFO, see
// devices/report_board.h) and the nodes that arm and clear its reports.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "board/layout_steps.h"

namespace board {

int layout_report(const std::string& root, std::string* err) {
  namespace fs = std::filesystem;
  const fs::path dev = fs::path(root) / "dev/input/event1";
  std::error_code ec;
  fs::create_directories(dev.parent_path(), ec);
  struct stat st{};
  if (::lstat(dev.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    fs::remove(dev, ec);
    if (::mkfifo(dev.c_str(), 0660) != 0) {
      *err = "cannot make " + dev.string() + ": " + std::strerror(errno);
      return -1;
    }
  }
  for (const char* n : {"r_out_enable", "r_in_enable", "clear"}) {
    const fs::path p = fs::path(root) / "sys/devices/platform/report" / n;
    if (fs::exists(p)) continue;
    if (write_layout_file(p.string(), "0\n", err) != 0) return -1;
  }
  return 0;
}

}  // namespace board
