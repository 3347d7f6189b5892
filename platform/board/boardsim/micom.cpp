// boardsim micom: the board's power microcontroller.
//   boardsim micom DIR serve                 answer on DIR/dev/ttyTCC2 until stopped
//   boardsim micom DIR acc on|off            ignition line
//   boardsim micom DIR ext-power on|off      external power at the jack
//   boardsim micom DIR volt V                measured supply voltage
//   boardsim micom DIR temp T                board temperature (degC)
//   boardsim micom DIR temp-raw RAW|-        the temperature field as sent
//                                            (0xFFF8: just below zero)
//   boardsim micom DIR key power|event|short one key press, in the next frame
//   boardsim micom DIR power-key on|off      the power key held (every frame)
//   boardsim micom DIR silent|bad-checksum|bad-id|short|split [on|off]
//                                            spoil the link: no answer, a wrong
//                                            checksum, 'B' for 'C', four bytes
//                                            of seven, a frame in two writes
//   boardsim micom DIR state                 what it reports now
// `boardsim run` serves it itself; the settings work on a running board.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "board/paths.h"
#include "boardsim/commands.h"
#include "devices/micom_board.h"

namespace boardsim {
namespace {

std::atomic<bool> g_stop{false};
void on_stop(int) { g_stop = true; }

int serve() {
  devices::MicomBoard m;
  std::string err;
  if (!m.start(&err)) {
    std::fprintf(stderr, "boardsim micom: %s\n", err.c_str());
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("microcontroller on %s/dev/ttyTCC2\n", board::root().c_str());
  std::fflush(stdout);
  while (!g_stop) ::pause();
  return 0;
}

}  // namespace

int micom(int argc, char** argv) {
  if (argc < 2) return 2;
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(argv[0], ec).string();
  if (!std::filesystem::is_directory(dir + "/board", ec)) {
    std::fprintf(stderr, "boardsim micom: no board in %s (lay it out first)\n", argv[0]);
    return 1;
  }
  setenv("BOARD_ROOT", dir.c_str(), 1);
  const std::string what = argv[1];
  if (what == "serve") return serve();
  if (what == "state") {
    const devices::MicomState s = devices::micom_read_state();
    char raw[32] = "";
    if (s.tempRaw >= 0) std::snprintf(raw, sizeof raw, " (raw 0x%04X)", s.tempRaw);
    std::printf("acc %s, ext-power %s, %.2f V, %.1f degC%s%s%s%s%s%s%s%s\n", s.acc ? "on" : "off",
                s.jack ? "on" : "off", s.volts, s.celsius, raw, s.key.empty() ? "" : (", key " + s.key).c_str(),
                s.powerKeyHeld ? ", power key held" : "", s.silent ? ", silent" : "",
                s.badChecksum ? ", bad checksums" : "", s.badId ? ", bad first byte" : "",
                s.shortFrame ? ", short frames" : "", s.split ? ", split frames" : "");
    return 0;
  }
  const bool spoil =
      what == "silent" || what == "bad-checksum" || what == "bad-id" || what == "short" || what == "split";
  if (argc < 3 && !spoil) return 2;
  const std::string value = argc >= 3 ? argv[2] : "on";
  std::string err;
  if (!devices::micom_set(what, value, &err)) {
    std::fprintf(stderr, "boardsim micom: %s\n", err.c_str());
    return 2;
  }
  return 0;
}

}  // namespace boardsim
