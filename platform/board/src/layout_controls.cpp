// Board layout of the attribute nodes the interface drives: the image
// processor's register nodes (devices/isp_board.h), the rear camera's picture
// and serial-link nodes, and the main board's GPIO block (LEDs, backlight,
// GPS power, the microcontroller's watchdog).
#include <filesystem>

#include "board/layout_steps.h"

namespace board {

int layout_controls(const std::string& root, std::string* err) {
  namespace fs = std::filesystem;
  struct Node {
    const char* path;
    const char* text;
  };
  static constexpr Node kNodes[] = {
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write", ""},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/sddr", "1000\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/dpcdone", "0\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/dpcscannum", "0\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/ae", "7\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/sharpness", "6\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/saturation", "3\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mirror", "0\n"},
      {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode", "0\n"},
      {"/sys/bus/i2c/drivers/sedes/2-0060/enable", "0\n"},
      {"/sys/devices/platform/vonk-gpio/mode", "0\n"},
      {"/sys/devices/platform/vonk-gpio/backlight", "130\n"},
      {"/sys/devices/platform/vonk-gpio/gpsenable", "1\n"},
      {"/sys/devices/platform/vonk-gpio/m3watchdog", "0\n"},
      {"/board/isp/registers", ""},
  };
  for (const Node& n : kNodes) {
    const fs::path p = fs::path(root) / (n.path + 1);
    if (fs::exists(p)) continue;
    if (write_layout_file(p.string(), n.text, err) != 0) return -1;
  }
  return 0;
}

}  // namespace board
