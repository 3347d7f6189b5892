// boardsim run DIR [--engine-only] [--factory] [--no-gps | --gps-from SECOND] [--for SECONDS]: starts the
// device on the board in DIR (laid out first when needed), after emptying
// the queues as a power-on does. With cockpit built, the board supervises
// the device (run_supervisor.cpp). With --engine-only (the engine's own
// tests) this plays cockpit's part of the start-up: it starts ./bin/fenwix
// in the device's working directory DIR/app, queues the start-up burst
// cockpit sends, prints every report of mailbox 2000, and on Ctrl-C (or
// after --for SECONDS) sends MSG_POWER_OFF and waits for fenwix to close (a
// closed terminal does the same). fenwix runs in a process group of its
// own, so Ctrl-C reaches only this program and the engine goes down through
// its orderly path; should this program die, fenwix gets SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/ipc.h"
#include "board/layout.h"
#include "board/node.h"
#include "boardsim/commands.h"
#include "boardsim/device_proc.h"
#include "common/control_message.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "devices/gps_receiver.h"


namespace boardsim {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};

void on_stop(int) { g_stop = true; }

constexpr uint32_t kCloseWaitMs = 10000;

void send(int q, int32_t code, int32_t value) {
  dashcam::ControlMessage m{};
  m.mailbox = dashcam::MBOX_SYSTEM;
  m.code = code;
  m.value = value;
  if (dashcam::msgq_send(q, m) != 0) std::fprintf(stderr, "boardsim run: cannot queue code %d\n", code);
}

// cockpit's start-up configuration, in its order, with the values of a
// first start (the settings record's defaults).
void queue_burst(int q, bool factory, int cameras) {
  using namespace dashcam;
  if (factory) send(q, MSG_UI_SET_FACTORY, 1);
  send(q, MSG_UI_SET_UTC, 81);
  send(q, MSG_UI_SET_PARK_REC, 1);
  send(q, MSG_UI_SET_MEMORYRATIO, 2);
  send(q, MSG_UI_SET_PARK_QUALITY, 0);
  send(q, MSG_UI_SET_CHANNELS, cameras);
  send(q, MSG_UI_SET_ACC, 1);
  send(q, MSG_LDWS_SET_TOP_LINE, 130);
  send(q, MSG_LDWS_SET_BOTTOM_LINE, 200);
  send(q, MSG_LDWS_SET_LEFT_TIRE, 180);
  send(q, MSG_LDWS_SET_RIGHT_TIRE, 300);
  send(q, MSG_LDWS_SET_LEFT_OFFSET, 5);
  send(q, MSG_LDWS_SET_RIGHT_OFFSET, 5);
  send(q, MSG_LDWS_SET_APPLY, 0);
  send(q, MSG_LDWS_SET_ENABLE, 0);
  send(q, MSG_UI_CFG_COMPLETE, 0);
}

// In a process group of its own, so Ctrl-C reaches only boardsim, which
// powers the engine off in order. Should boardsim itself die (killed, its
// terminal gone), the engine gets SIGTERM, its signal close, rather than run
// on with nobody to stop it.
pid_t start_fenwix() { return start_device_program("./bin/fenwix", SIGTERM); }

// One device per set of keys: a lock named by the control queue's key (an
// abstract socket: nothing on disk, released by the kernel when its holders
// end, whatever the programs are called). The descriptor is inherited by
// fenwix, so the keys stay taken until the engine too is gone. Returns the
// descriptor, -1 when another run holds the keys (errno EADDRINUSE) or the
// lock cannot be made.
int lock_keys(key_t control_key) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "dashcam-board-keys-%ld",
                              static_cast<long>(control_key));
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int run_device(const std::string& dir_in, int argc, char** argv) {
  bool factory = false;
  bool engine_only = false;
  bool with_gps = true;
  long gps_from = 0;
  long run_for = -1;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--factory") == 0) {
      factory = true;
    } else if (std::strcmp(argv[i], "--engine-only") == 0) {
      engine_only = true;
    } else if (std::strcmp(argv[i], "--no-gps") == 0) {
      with_gps = false;
    } else if (std::strcmp(argv[i], "--gps-from") == 0 && i + 1 < argc) {
      // The receiver's drive begins at that second of its route.
      char* end = nullptr;
      gps_from = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || gps_from < 0 || gps_from >= devices::gps::drive_period()) return 2;
    } else if (std::strcmp(argv[i], "--for") == 0 && i + 1 < argc) {
      char* end = nullptr;
      run_for = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || run_for < 0) return 2;
    } else {
      return 2;
    }
  }
  std::error_code ec;
  const std::string dir = fs::absolute(dir_in, ec).string();
  // A board laid out before cockpit was built gets its link now.
  const bool cockpit_built = fs::exists(fs::path(DASHCAM_BIN_DIR) / "cockpit", ec);
  if (!fs::exists(fs::path(dir) / "app" / "bin" / "fenwix", ec) ||
      (cockpit_built && !engine_only && !fs::exists(fs::path(dir) / "app" / "bin" / "cockpit", ec))) {
    std::string err;
    if (board::layout(dir, "", &err) != 0) {
      std::fprintf(stderr, "boardsim run: %s\n", err.c_str());
      return 1;
    }
  }
  setenv("BOARD_ROOT", dir.c_str(), 1);
  const std::string app = dir + "/app";
  if (chdir(app.c_str()) != 0) {
    std::fprintf(stderr, "boardsim run: cannot enter %s: %s\n", app.c_str(), std::strerror(errno));
    return 1;
  }

  int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  if (q < 0) {
    std::fprintf(stderr, "boardsim run: cannot open the control queue: %s\n", std::strerror(errno));
    return 1;
  }
  const key_t control_key = board::ipc_key(dashcam::MSGQ_CONTROL_KEY);
  if (lock_keys(control_key) < 0) {
    if (errno == EADDRINUSE)
      std::fprintf(stderr,
                   "boardsim run: another device is running on these keys (control queue key %ld); stop it, or "
                   "give this run keys of its own with BOARD_IPC_OFFSET=N\n",
                   static_cast<long>(control_key));
    else
      std::fprintf(stderr, "boardsim run: cannot lock the keys: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal powers the device off too; a reader gone from our
  // output must not kill us before the engine is down.
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  clear_device_queues();
  if (!engine_only && fs::exists(fs::path(app) / "bin" / "cockpit", ec))
    return supervise_device(dir, run_for, with_gps ? gps_from : -1, factory);
  pid_t pid = start_fenwix();
  if (pid < 0) return 1;
  std::printf("board at %s: fenwix started (pid %d); Ctrl-C powers it off\n", dir.c_str(), static_cast<int>(pid));
  std::fflush(stdout);

  long cameras = 0;
  if (board::read_node_int("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", &cameras) != 0) cameras = 0;
  queue_burst(q, factory, cameras != 0 ? 2 : 1);

  const uint64_t started = dashcam::mono_ms();
  uint64_t power_off_at = 0;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (power_off_at == 0 &&
        (g_stop || (run_for >= 0 && dashcam::mono_ms() - started >= static_cast<uint64_t>(run_for) * 1000))) {
      std::printf("boardsim run: MSG_POWER_OFF\n");
      std::fflush(stdout);
      send(q, dashcam::MSG_POWER_OFF, 0);
      power_off_at = dashcam::mono_ms();
    }
    if (power_off_at != 0 && dashcam::mono_ms() - power_off_at > kCloseWaitMs) {
      std::fprintf(stderr, "boardsim run: fenwix did not close in %u s, killing it\n", kCloseWaitMs / 1000);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    dashcam::ControlMessage m{};
    if (dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 100) == dashcam::RecvResult::Ok) {
      const char* n = dashcam::msg_code_name(m.code);
      std::printf("report: %s(%d) value=%d\n", n ? n : "?", m.code, m.value);
      std::fflush(stdout);
    }
  }
  // Reports sent just before the exit.
  dashcam::ControlMessage m{};
  while (dashcam::msgq_recv(q, dashcam::MBOX_UI, &m, true) == dashcam::RecvResult::Ok) {
    const char* n = dashcam::msg_code_name(m.code);
    std::printf("report: %s(%d) value=%d\n", n ? n : "?", m.code, m.value);
  }
  std::printf("boardsim run: fenwix ended with status %d\n", exit_code(status));
  return exit_code(status);
}

}  // namespace boardsim
