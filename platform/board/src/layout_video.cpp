// Board layout of the camera area: the rear camera's control nodes and the
// image processor's reset line (its presence node "check" is laid out with
// the application's nodes; writing 0 or 1 there unplugs or plugs it).
#include <filesystem>
#include <fstream>
#include <string>

#include "board/layout_steps.h"

namespace board {

int layout_video(const std::string& root, std::string* err) {
  namespace fs = std::filesystem;
  struct Node {
    const char* path;
    const char* text;
  };
  static constexpr Node kNodes[] = {
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable", "1\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/disable", "0\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/alive", "1\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/rst", "1\n"},
  };
  for (const Node& n : kNodes) {
    fs::path p = fs::path(root) / (n.path + 1);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (fs::exists(p)) continue;  // another area may have laid it out
    std::ofstream f(p, std::ios::binary);
    if (!(f << n.text)) {
      *err = "cannot write " + p.string();
      return -1;
    }
  }
  return 0;
}

}  // namespace board
