// bench_updater_power_cuts [cuts] [speedup]: cuts the power of the updater
// (its process group: the program and a running flasher) at random moments
// of a full update on one board, as the start-up would restart it, until
// `cuts` (30) cuts have fallen. After each boot it checks that the marker
// never went while a partition was torn; at the end, that the last boot
// finished the update: every partition equal to its image, no update file
// left. Cuts that fall inside the boot-loader write are counted apart (a
// unit with one boot loader would not start again). `speedup` (20) is the
// board's test setting that shortens the popups; 1 runs the device's 60 s
// and 120 s.
//
// bench_updater_power_cuts 0 [speedup] [DIR]: no cuts, one whole update,
// and the progress popups measured on the board's framebuffer: how long
// each bar shows, its first and last width (2 and 299 px); screenshots of
// each bar at its start and at its end go to DIR when given.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/node.h"
#include "board/testing.h"
#include "common/update_image.h"
#include "devices/isp_uart_board.h"
#include "devices/micom_board.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

pid_t startUpdater(const std::string& root) {
  const pid_t p = ::fork();
  if (p == 0) {
    ::setpgid(0, 0);
    if (::chdir((root + "/app").c_str()) != 0) ::_exit(126);
    const int fd = ::open((root + "/board/updater.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const std::string bin = board::testing::bin_dir() + "/updater";
    ::execl(bin.c_str(), "updater", nullptr);
    ::_exit(127);
  }
  ::setpgid(p, p);
  return p;
}

bool rebooted(const std::string& root) { return readFile(root + "/board/power").find("reboot") != std::string::npos; }

// The progress bar's width on the panel: the longest run of its colour in
// the rows of its track in dev/fb0 (480 x 272 ARGB words; the popup's icon
// above has the same colour), 0 when no bar shows.
int barWidth(const std::string& root) {
  constexpr int kW = 480, kH = 272;
  constexpr uint32_t kBar = 0x3d8bfd;  // share/script/upgrade_progressbar.xml
  const std::string fb = readFile(root + "/dev/fb0");
  if (fb.size() < size_t(kW) * kH * 4) return 0;
  const auto* px = reinterpret_cast<const uint32_t*>(fb.data());
  int best = 0;
  for (int y = 180; y < 212; ++y) {
    int n = 0;
    for (int x = 0; x < kW; ++x) {
      n = (px[size_t(y) * kW + x] & 0xFFFFFF) == kBar ? n + 1 : 0;
      best = std::max(best, n);
    }
  }
  return best;
}

// One progress popup as the panel showed it.
struct BarSeen {
  double first_s = -1, last_s = -1;
  int first_w = 0, last_w = 0;
  bool shot_start = false, shot_end = false;
};

void screenshot(const std::string& root, const std::string& dir, const std::string& name) {
  if (dir.empty()) return;
  const std::string cmd = board::testing::bin_dir() + "/boardsim screenshot " + root + " " + dir + "/" + name + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot %s failed\n", name.c_str());
}

// Follows the progress bars until the update reboots the unit: a new bar
// starts where one shrinks or comes back after it had gone; the first is
// the download's, the second the flashing's. False on time-out.
bool watchPopups(const std::string& root, const std::string& dir, std::vector<BarSeen>* bars, int timeout_ms) {
  const auto t0 = std::chrono::steady_clock::now();
  int prev = 0;
  for (;;) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rebooted(root)) return true;
    if (t * 1000 > timeout_ms) return false;
    const int w = barWidth(root);
    if (w > 0) {
      if (prev == 0 || w < prev) bars->push_back({});
      BarSeen& b = bars->back();
      const std::string name = "bar" + std::to_string(bars->size());
      if (b.first_s < 0) b.first_s = t, b.first_w = w;
      b.last_s = t;
      b.last_w = w;
      if (!b.shot_start) screenshot(root, dir, name + "_start.png"), b.shot_start = true;
      if (w >= 299 && !b.shot_end) screenshot(root, dir, name + "_end.png"), b.shot_end = true;
    }
    prev = w;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int cuts = argc > 1 ? std::atoi(argv[1]) : 30;
  const int speedup = argc > 2 ? std::atoi(argv[2]) : 20;
  board::testing::TempBoard b;
  if (!b.ok()) return 1;
  const std::string root = b.root();
  fs::create_directories(root + "/board/updater");
  board::write_node("/board/updater/speedup", std::to_string(speedup) + "\n");
  fs::create_directories(root + "/board/fwup");
  // The writes take their time, so cuts land inside.
  if (cuts > 0) board::write_node("/board/fwup/delay_ms", "20\n");
  std::string err;
  devices::MicomBoard micom;
  devices::IspUartBoard isp;
  if (!micom.start(&err) || !isp.start(&err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const std::string tool = board::testing::bin_dir() + "/mkupdate";
  if (std::system((tool + " " + root + " --size 65536 > /dev/null").c_str()) != 0) return 1;
  std::map<std::string, std::string> images;
  for (auto [file, target] : {std::pair{"FS7300.VONK", "nand1"}, std::pair{"LOADER7300.VONK", "bootloader"},
                              std::pair{"OS7300.VONK", "mtd"}}) {
    std::string c;
    dashcam::check_update_image(readFile(root + "/mnt/SD0/" + file), target, &c);
    images[target] = c;
  }
  if (cuts == 0) {
    // One whole update, its popups measured.
    const pid_t p = startUpdater(root);
    std::vector<BarSeen> bars;
    const bool done = watchPopups(root, argc > 3 ? argv[3] : "", &bars, (9000 * 20 / speedup + 60000) * 2);
    ::kill(-p, SIGKILL);
    ::waitpid(p, nullptr, 0);
    bool ok = done && bars.size() == 2;
    bars.resize(2);
    const char* names[2] = {"download (60 s)", "flashing (120 s)"};
    const double want[2] = {60.0 / speedup, 120.0 / speedup};
    for (int i = 0; i < 2; ++i) {
      const double span = bars[i].last_s - bars[i].first_s;
      std::printf("%s popup: bar shown %.2f s, first %d px, last %d px\n", names[i], span, bars[i].first_w,
                  bars[i].last_w);
      // The bar shows from its first tick, which may come late (it then
      // catches up), to the popup's end.
      ok = ok && bars[i].first_w == 2 && bars[i].last_w == 299 && span > want[i] - 2 && span < want[i] + 1;
    }
    bool whole = true;
    for (const auto& [target, contents] : images)
      whole = whole && readFile(root + "/board/nand/" + target + ".img") == contents;
    std::printf("rebooted: %s; partitions whole: %s\n", done ? "yes" : "NO", whole ? "yes" : "NO");
    isp.stop();
    micom.stop();
    return ok && whole ? 0 : 1;
  }
  std::mt19937 rng(7300);
  // A whole update takes (3 + 6) * 20 / speedup s of popups plus the writes.
  const int spanMs = 9000 * 20 / speedup + 4000;
  std::uniform_int_distribution<int> at(200, spanMs);
  int cut = 0, inLoader = 0, boots = 0, violations = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    board::write_node("/board/power", "");
    ++boots;
    const pid_t p = startUpdater(root);
    const bool cutting = cut < cuts;
    const int when = at(rng);
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(cutting ? when : 60000 * 5)) {
      if (rebooted(root)) {
        done = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool loaderTorn = readFile(root + "/board/nand/bootloader.state").rfind("writing", 0) == 0;
    ::kill(-p, SIGKILL);
    ::waitpid(p, nullptr, 0);
    if (!done) {
      ++cut;
      if (loaderTorn) ++inLoader;
    }
    // The marker goes only once every partition is whole.
    if (!fs::exists(root + "/mnt/SD0/UPDATE7300.VONK"))
      for (const auto& [target, contents] : images)
        if (readFile(root + "/board/nand/" + target + ".img") != contents) ++violations;
    if (done && cut >= cuts) break;
    if (done) {
      // The update finished before the cut: put it on the card again.
      if (std::system((tool + " " + root + " --size 65536 > /dev/null").c_str()) != 0) return 1;
    }
  }
  bool whole = true;
  for (const auto& [target, contents] : images)
    whole = whole && readFile(root + "/board/nand/" + target + ".img") == contents;
  int left = 0;
  for (const auto& e : fs::directory_iterator(root + "/mnt/SD0")) {
    const std::string n = e.path().filename().string();
    if (n.find("ISP") != std::string::npos || n.find(".VONK") != std::string::npos) ++left;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("power cuts: %d (in the boot-loader write: %d), boots: %d, %.0f s\n", cut, inLoader, boots, s);
  std::printf("marker gone with a partition torn: %d; partitions whole at the end: %s; update files left: %d\n",
              violations, whole ? "yes" : "NO", left);
  isp.stop();
  micom.stop();
  return violations == 0 && whole && left == 0 ? 0 : 1;
}
