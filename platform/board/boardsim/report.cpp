// boardsim report DIR KIND: one event of the board's report driver on
// dev/input/event1, as the device's 16-byte record (devices/report_board.h).
// "value N" sends any value (several bits, or bits the driver never sets).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boardsim/commands.h"
#include "devices/report_board.h"

namespace boardsim {

int report(int argc, char** argv) {
  if (argc < 2) return 2;
  struct Kind {
    const char* name;
    uint32_t bit;
  };
  static constexpr Kind kKinds[] = {
      {"rcam-insert", devices::REPORT_RCAMINSERT}, {"rcam-remove", devices::REPORT_RCAMREMOVE},
      {"fcam-motion", devices::REPORT_FCAMMOTION}, {"mmc-remove", devices::REPORT_MMCREMOVE},
      {"gps-conn", devices::REPORT_GPSCONN},       {"gps-disconn", devices::REPORT_GPSDISCONN},
      {"uart-oe", devices::REPORT_UARTOE},
  };
  long value = -1;
  if (std::strcmp(argv[1], "value") == 0) {
    if (argc < 3) return 2;
    char* end = nullptr;
    value = std::strtol(argv[2], &end, 0);
    if (*argv[2] == '\0' || *end != '\0') return 2;
  } else {
    for (const Kind& k : kKinds)
      if (std::strcmp(argv[1], k.name) == 0) value = k.bit;
    if (value < 0) return 2;
  }
  const int rc = devices::write_report(argv[0], static_cast<int32_t>(value));
  if (rc != 0) {
    std::fprintf(stderr, "boardsim report: %s/dev/input/event1: %s%s\n", argv[0], std::strerror(-rc),
                 rc == -ENXIO ? " (nothing has the report device open)" : "");
    return 1;
  }
  return 0;
}

}  // namespace boardsim
