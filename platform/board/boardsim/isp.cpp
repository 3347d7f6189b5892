// boardsim isp: the front camera's image processor as its register nodes
// show it (devices/isp_board.h).
//   boardsim isp DIR registers          the registers set so far ("REG VAL")
//   boardsim isp DIR writes             every register write so far, in order
//   boardsim isp DIR confirm on|off     off: the processor never confirms a write
//   boardsim isp DIR sddr follows|stuck stuck: "sddr" no longer follows 0xE028
//   boardsim isp DIR scan-ms MS|never   how long a defect-pixel scan runs
//   boardsim isp DIR defects            the planted defect pixels ("X Y CONTRAST hot|dead")
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/paths.h"
#include "boardsim/commands.h"
#include "devices/isp_board.h"

namespace boardsim {
namespace {

// Which of two words the argument is: 1 for the first, 0 for the second, -1
// for neither.
int choice(const char* arg, const char* first, const char* second) {
  if (std::strcmp(arg, first) == 0) return 1;
  return std::strcmp(arg, second) == 0 ? 0 : -1;
}

int done(int rc) {
  if (rc == 0) return 0;
  std::fprintf(stderr, "boardsim isp: cannot change the processor's state\n");
  return 1;
}

}  // namespace

int isp(int argc, char** argv) {
  if (argc < 2) return 2;
  // The model works on the board in BOARD_ROOT.
  ::setenv("BOARD_ROOT", argv[0], 1);
  if (!board::check_root("boardsim isp")) return 1;
  const char* what = argv[1];
  if (std::strcmp(what, "registers") == 0) {
    for (const auto& [reg, val] : devices::isp_registers()) std::printf("%X %X\n", reg, val);
    return 0;
  }
  if (std::strcmp(what, "writes") == 0) {
    for (const auto& w : devices::isp_writes()) std::printf("%s\n", w.c_str());
    return 0;
  }
  if (std::strcmp(what, "defects") == 0) {
    for (const auto& d : devices::planted_defects())
      std::printf("%d %d %d %s\n", d.x, d.y, d.contrast, d.hot ? "hot" : "dead");
    return 0;
  }
  if (argc < 3) return 2;
  if (std::strcmp(what, "confirm") == 0) {
    const int on = choice(argv[2], "on", "off");
    return on < 0 ? 2 : done(devices::isp_set_no_confirm(on == 0));
  }
  if (std::strcmp(what, "sddr") == 0) {
    const int stuck = choice(argv[2], "stuck", "follows");
    return stuck < 0 ? 2 : done(devices::isp_set_sddr_stuck(stuck == 1));
  }
  if (std::strcmp(what, "scan-ms") == 0) {
    if (std::strcmp(argv[2], "never") == 0) return done(devices::isp_set_scan_ms(-1));
    char* end = nullptr;
    const long ms = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || ms < 0 || ms > 3600000) return 2;
    return done(devices::isp_set_scan_ms(static_cast<int>(ms)));
  }
  return 2;
}

}  // namespace boardsim
