// boardsim isp-port: the image processor's download port (dev/ttyTCC3).
//   boardsim isp-port DIR serve          answer on DIR/dev/ttyTCC3 until stopped
//   boardsim isp-port DIR state          the knobs in force
//   boardsim isp-port DIR KNOB VALUE     silent, silent-headers N, no-first,
//                                   no-second, end-second, no-end, split
//                                   (on|off), hangup-after N (-1 off)
// `boardsim run` serves it itself; the knobs work on a running board.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "board/paths.h"
#include "boardsim/commands.h"
#include "devices/isp_uart_board.h"

namespace boardsim {
namespace {

std::atomic<bool> g_stop{false};
void on_stop(int) { g_stop = true; }

}  // namespace

int isp_port(int argc, char** argv) {
  if (argc < 2) return 2;
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(argv[0], ec).string();
  if (!std::filesystem::is_directory(dir + "/board", ec)) {
    std::fprintf(stderr, "boardsim isp-port: no board in %s (lay it out first)\n", argv[0]);
    return 1;
  }
  setenv("BOARD_ROOT", dir.c_str(), 1);
  const std::string what = argv[1];
  if (what == "state") {
    std::fputs(devices::ispuart_state().c_str(), stdout);
    return 0;
  }
  if (what == "serve") {
    devices::IspUartBoard b;
    std::string err;
    if (!b.start(&err)) {
      std::fprintf(stderr, "boardsim isp-port: %s\n", err.c_str());
      return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::printf("image processor on %s/dev/ttyTCC3\n", dir.c_str());
    std::fflush(stdout);
    while (!g_stop) ::pause();
    return 0;
  }
  if (argc < 3) return 2;
  std::string err;
  if (!devices::ispuart_set(what, argv[2], &err)) {
    std::fprintf(stderr, "boardsim isp-port: %s\n", err.c_str());
    return 2;
  }
  return 0;
}

}  // namespace boardsim
