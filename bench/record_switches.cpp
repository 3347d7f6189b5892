// Repeated switches to driving and card ejects followed by a switch, on the
// real fenwix (either build's): each rewinds the continuous writer's client
// while its file may stay open. Prints, per file, the frames and whether any
// front frame time goes back.
//   bench_record_switches [switches]   (default 20 of each)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/engine.h"

using namespace fenwix::enginetest;
namespace M = dashcam;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  board::testing::TempBoard b;
  if (!b.ok()) return 1;
  Cockpit ui;
  const pid_t pid = start_small_driving(b, ui);
  if (pid <= 0 || !ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 30000)) {
    std::printf("fenwix did not start driving\n%s\n", log_tail(b).c_str());
    return 1;
  }
  int failed = 0;
  const uint64_t t0 = M::mono_ms();
  for (int i = 0; i < 2 * n; ++i) {
    usleep(1200 * 1000);
    if (i >= n) {
      ui.send(M::MSG_SDCARD_EJECT, 0, M::MBOX_DISK);
      usleep(300 * 1000);
    }
    ui.send(M::MSG_UI_SWITCH_RECMODE, 1);
    if (!ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 15000)) ++failed;
  }
  const double span_s = (M::mono_ms() - t0) / 1000.0;
  ui.send(M::MSG_POWER_OFF);
  const bool clean = stop_reaped(pid, 15000);
  int back = 0, files = 0;
  for (const auto& f : recordings(b, "Driving")) {
    const auto hs = front_headers(b.at("/mnt/SD0/Driving/" + f));
    int steps_back = 0;
    for (size_t i = 1; i < hs.size(); ++i) steps_back += hs[i].ms <= hs[i - 1].ms;
    std::printf("  %s  %5zu front frames  %d steps back\n", f.c_str(), hs.size(), steps_back);
    back += steps_back;
    ++files;
  }
  std::printf("%d switches and %d eject+switch in %.1f s: %d unanswered, %d files, %d frame times going back, "
              "clean exit %s\n",
              n, n, span_s, failed, files, back, clean ? "yes" : "no");
  return back == 0 && failed == 0 && clean ? 0 : 1;
}
