// The G-sensor's attribute nodes under /sys/devices/virtual/input/input0,
// with a resting sample in "value" (x, y, z as signed 16-bit little-endian
// counts; 256 counts = 1 g, the unit lying flat).
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/layout_steps.h"

namespace board {

int layout_gsensor(const std::string& root, std::string* err) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(root) / "sys/devices/virtual/input/input0";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *err = "cannot create " + dir.string() + ": " + ec.message();
    return -1;
  }
  const char* nodes[][2] = {{"name", "bma150\n"}, {"enable", "0\n"}, {"bandwidth", "2\n"},
                            {"delay", "50\n"},    {"range", "0\n"},  {"gather", "1\n"}};
  for (auto& n : nodes) {
    std::ofstream f(dir / n[0], std::ios::binary | std::ios::trunc);
    if (!(f << n[1])) {
      *err = "cannot write " + (dir / n[0]).string() + ": " + std::strerror(errno);
      return -1;
    }
  }
  const unsigned char rest[6] = {0, 0, 0, 0, 0x00, 0x01};  // x 0, y 0, z 256
  std::ofstream v(dir / "value", std::ios::binary | std::ios::trunc);
  if (!v.write(reinterpret_cast<const char*>(rest), sizeof rest)) {
    *err = "cannot write " + (dir / "value").string() + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace board
