// boardsim run DIR with cockpit built: the board's supervisor. It starts the
// board's peers (the power microcontroller on dev/ttyTCC2, the G-sensor at
// rest, the GPS receiver on its synthetic drive), turns the key on (ACC and external power), and starts ./bin/cockpit
// in DIR/app, which starts ./bin/fenwix beside it. Then it plays the
// hardware's part in the device's life:
//   - a reboot (through the microcontroller or the reboot stand-in, both
//     leave "reboot" in board/power) cuts the running programs, empties the
//     queues as a power-on does and starts cockpit again on the same board;
//   - a power-off (the microcontroller's power-off command, the poweroff
//     stand-in) cuts the programs and ends the run;
//   - Ctrl-C (or a closed terminal) is the driver turning the key off in a
//     car without a permanent supply: ACC and external power go off and the
//     device powers itself down as it would; a second Ctrl-C, the end of
//     --for SECONDS or a device that does not power off within a minute
//     cuts the power.
// cockpit and its fenwix run in a process group of their own, so a power cut
// reaches both and Ctrl-C reaches only this program.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"
#include "boardsim/commands.h"
#include "boardsim/device_proc.h"
#include "common/tick.h"
#include "devices/isp_uart_board.h"
#include "devices/micom_board.h"

namespace boardsim {
namespace {

std::atomic<int> g_key_off{0};
void on_key_off(int) { g_key_off.fetch_add(1); }

constexpr uint64_t kPowerDownWaitMs = 60000;

// The board's power state as the stand-ins left it: "", "reboot" or "poweroff".
std::string power_state() {
  std::string s;
  if (board::read_node("/board/power", &s) != 0) return "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A peer of the board run by this same program ("gsensor DIR rest -1"),
// in a process group of its own; ended with SIGTERM with the run.
pid_t start_peer(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  return pid;
}

// Cuts the power of a process group and collects its leader.
void cut(pid_t leader, int* status) {
  kill(-leader, SIGKILL);
  while (waitpid(leader, status, 0) < 0 && errno == EINTR) {
  }
}

// What the device's start-up environment does before cockpit: the card, when
// one is in its slot, mounted at /mnt/SD0 (a reboot unmounted it).
void mount_card() {
  for (const char* dev : {"/dev/mmcblk0p1", "/dev/mmcblk0"}) {
    if (!board::node_exists(dev)) continue;
    board::run({"/bin/mount", dev, "/mnt/SD0"});
    return;
  }
}

// The update on the card as the start-up sees it: every card-root entry whose
// name holds "ISP", and the marker, each as "name size mtime" (sorted), so a
// new or changed file counts as a new update.
constexpr const char* kRefusedPath = "/board/update_refused";

std::string update_on_card() {
  namespace fs = std::filesystem;
  std::set<std::string> lines;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(board::path("/mnt/SD0"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.find("ISP") == std::string::npos && name != "UPDATE7300.VONK") continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    lines.insert(name + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec));
  }
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The start-up's choice: updater for an update not yet refused on this unit.
const char* boot_program(const std::string& update) {
  if (update.empty() || !board::node_exists("./bin/updater")) return "./bin/cockpit";
  std::string refused;
  if (board::read_node(kRefusedPath, &refused) == 0 && refused == update) return "./bin/cockpit";
  return "./bin/updater";
}

void say(const char* text) {
  std::printf("boardsim run: %s\n", text);
  std::fflush(stdout);
}

}  // namespace

int supervise_device(const std::string& dir, long run_for, long gps_from, bool factory) {
  struct sigaction sa{};
  sa.sa_handler = on_key_off;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string err;
  for (const char* s : {"silent off", "bad-checksum off", "split off", "key -", "acc on", "ext-power on"}) {
    const std::string w(s);
    const size_t sp = w.find(' ');
    devices::micom_set(w.substr(0, sp), w.substr(sp + 1), &err);
  }
  devices::MicomBoard micom;
  if (!micom.start(&err)) {
    std::fprintf(stderr, "boardsim run: microcontroller: %s\n", err.c_str());
    return 1;
  }
  devices::IspUartBoard isp;
  if (!isp.start(&err)) {
    std::fprintf(stderr, "boardsim run: image processor: %s\n", err.c_str());
    return 1;
  }
  const pid_t peers[] = {start_peer({"gsensor", dir, "rest", "-1"}),
                         gps_from >= 0 ? start_peer({"gps", dir, "drive", "--from", std::to_string(gps_from)}) : 0};

  const uint64_t started = dashcam::mono_ms();
  int status = 0;
  int rc = 0;
  for (int boot = 1;; ++boot) {
    board::write_node("/board/power", "");
    mount_card();
    if (factory && board::write_node("/mnt/SD0/PRODUCT.txt", "factory test\n") != 0) say("no card: the factory marker is not written");
    const std::string update = update_on_card();
    const std::string program = boot_program(update);
    const bool updating = program == "./bin/updater";
    const pid_t pid = start_device_program(program.c_str(), SIGKILL);
    if (pid < 0) {
      rc = 1;
      break;
    }
    std::printf(
        "board at %s: %s started (pid %d, boot %d); Ctrl-C turns the key off\n"
        "  screen:  boardsim screenshot %s shot.png\n"
        "  board:   boardsim micom %s acc off|on, ext-power off|on, volt 11.4, temp 96, key power|event\n"
        "           boardsim touch %s X Y, boardsim gsensor %s impact 2\n",
        dir.c_str(), program.c_str() + 6, static_cast<int>(pid), boot, dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
    std::fflush(stdout);
    int key_seen = 0;
    uint64_t key_off_at = 0;
    std::string why;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        kill(-pid, SIGKILL);  // its fenwix goes with it
        std::printf("boardsim run: %s ended by itself with status %d\n", program.c_str() + 6,
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        why = "ended";
        rc = 1;
        break;
      }
      const std::string power = power_state();
      if (power == "reboot" || power == "poweroff") {
        cut(pid, &status);
        why = power;
        break;
      }
      const uint64_t now = dashcam::mono_ms();
      const int keys = g_key_off.load();
      if (keys > key_seen) {
        if (key_seen == 0) {
          say("key off: ACC and external power off; waiting for the device to power down (Ctrl-C again cuts the power)");
          devices::micom_set("acc", "off", &err);
          devices::micom_set("ext-power", "off", &err);
          key_off_at = now;
        }
        key_seen = keys;
      }
      const bool for_over = run_for >= 0 && now - started >= static_cast<uint64_t>(run_for) * 1000;
      if (keys > 1 || for_over || (key_off_at != 0 && now - key_off_at > kPowerDownWaitMs)) {
        cut(pid, &status);
        why = "cut";
        break;
      }
      usleep(50 * 1000);
    }
    // An update that ends in a reboot with all its files as they were was
    // not taken (failed or refused): the next boots record again, until a
    // new or changed update is on the card.
    if (updating && why == "reboot" && update_on_card() == update) {
      board::write_node(kRefusedPath, update);
      say("the update was not installed; it is not tried again");
    }
    if (why == "reboot") {
      say("reboot: the device starts again");
      board::write_node("/board/power", "");
      clear_device_queues();
      continue;
    }
    if (why == "poweroff") say("power off");
    if (why == "cut") say("power cut");
    break;
  }
  micom.stop();
  isp.stop();
  for (pid_t p : peers) {
    if (p <= 0) continue;
    kill(-p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  return rc;
}

}  // namespace boardsim
