// boardsim isp: the front camera's image processor as its register node
// shows it (devices/isp_board.h).
//   boardsim isp DIR registers        the registers set so far ("REG VAL")
//   boardsim isp DIR confirm on|off   off: the processor never confirms a write
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/paths.h"
#include "boardsim/commands.h"
#include "devices/isp_board.h"

namespace boardsim {

int isp(int argc, char** argv) {
  if (argc < 2) return 2;
  // The model works on the board in BOARD_ROOT.
  ::setenv("BOARD_ROOT", argv[0], 1);
  if (!board::check_root("boardsim isp")) return 1;
  if (std::strcmp(argv[1], "registers") == 0) {
    for (const auto& [reg, val] : devices::isp_registers()) std::printf("%X %X\n", reg, val);
    return 0;
  }
  if (std::strcmp(argv[1], "confirm") == 0 && argc >= 3) {
    const bool on = std::strcmp(argv[2], "on") == 0;
    if (!on && std::strcmp(argv[2], "off") != 0) return 2;
    if (devices::isp_set_no_confirm(!on) != 0) {
      std::fprintf(stderr, "boardsim isp: cannot switch the processor's answers\n");
      return 1;
    }
    return 0;
  }
  return 2;
}

}  // namespace boardsim
