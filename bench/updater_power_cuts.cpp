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
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  board::write_node("/board/fwup/delay_ms", "20\n");  // the writes take their time, so cuts land inside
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
