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
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/node.h"
#include "board/run.h"
#include "boardsim/commands.h"
#include "boardsim/device_proc.h"
#include "common/tick.h"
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

void say(const char* text) {
  std::printf("boardsim run: %s\n", text);
  std::fflush(stdout);
}

}  // namespace

int supervise_device(const std::string& dir, long run_for, bool gps, bool factory) {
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
  const pid_t peers[] = {start_peer({"gsensor", dir, "rest", "-1"}), gps ? start_peer({"gps", dir, "drive"}) : 0};

  const uint64_t started = dashcam::mono_ms();
  int status = 0;
  int rc = 0;
  for (int boot = 1;; ++boot) {
    board::write_node("/board/power", "");
    mount_card();
    if (factory && board::write_node("/mnt/SD0/PRODUCT.txt", "factory test\n") != 0) say("no card: the factory marker is not written");
    const pid_t pid = start_device_program("./bin/cockpit", SIGKILL);
    if (pid < 0) {
      rc = 1;
      break;
    }
    std::printf(
        "board at %s: cockpit started (pid %d, boot %d); Ctrl-C turns the key off\n"
        "  screen:  boardsim screenshot %s shot.png\n"
        "  board:   boardsim micom %s acc off|on, ext-power off|on, volt 11.4, temp 96, key power|event\n"
        "           boardsim touch %s X Y, boardsim gsensor %s impact 2\n",
        dir.c_str(), static_cast<int>(pid), boot, dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
    std::fflush(stdout);
    int key_seen = 0;
    uint64_t key_off_at = 0;
    std::string why;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        kill(-pid, SIGKILL);  // its fenwix goes with it
        std::printf("boardsim run: cockpit ended by itself with status %d\n",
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
    if (why == "reboot") {
      say("reboot: cockpit starts again");
      board::write_node("/board/power", "");
      clear_device_queues();
      continue;
    }
    if (why == "poweroff") say("power off");
    if (why == "cut") say("power cut");
    break;
  }
  micom.stop();
  for (pid_t p : peers) {
    if (p <= 0) continue;
    kill(-p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  return rc;
}

}  // namespace boardsim
