// Test board: temporary root, private key range, clean-up.
#include "board/testing.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "board/layout.h"

namespace board::testing {
namespace {

constexpr int kDeviceKeys[] = {4753, 8888, 1577, 1588, 2580, 1234};
std::atomic<int> g_serial{0};

}  // namespace

std::string bin_dir() {
#ifdef DASHCAM_BIN_DIR
  return DASHCAM_BIN_DIR;
#else
  return ".";
#endif
}

int run_boardsim(const std::vector<std::string>& args) {
  const std::string prog = bin_dir() + "/boardsim";
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void remove_ipc(long offset) {
  for (int k : kDeviceKeys) {
    key_t key = static_cast<key_t>(k + offset);
    int q = msgget(key, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    int s = shmget(key, 0, 0);
    if (s >= 0) shmctl(s, IPC_RMID, nullptr);
  }
}

TempBoard::TempBoard() {
  if (const char* r = std::getenv("BOARD_ROOT")) {
    had_root_ = true;
    old_root_ = r;
  }
  if (const char* o = std::getenv("BOARD_IPC_OFFSET")) {
    had_offset_ = true;
    old_offset_ = o;
  }
  char tmpl[] = "/tmp/dashcam-board-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  root_ = tmpl;
  // Keys of different tests (and processes) never meet: 10000 apart, per
  // process and per board.
  int serial = g_serial.fetch_add(1);
  offset_ = 100000L + (static_cast<long>(::getpid() % 20000) * 8 + serial % 8) * 10000L;
  setenv("BOARD_ROOT", root_.c_str(), 1);
  setenv("BOARD_IPC_OFFSET", std::to_string(offset_).c_str(), 1);
  remove_ipc(offset_);
  ok_ = layout(root_, bin_dir() + "/boardstub", &error_) == 0;
}

TempBoard::~TempBoard() {
  remove_ipc(offset_);
  if (!root_.empty() && std::getenv("KEEP_TEST_BOARD") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  if (had_root_)
    setenv("BOARD_ROOT", old_root_.c_str(), 1);
  else
    unsetenv("BOARD_ROOT");
  if (had_offset_)
    setenv("BOARD_IPC_OFFSET", old_offset_.c_str(), 1);
  else
    unsetenv("BOARD_IPC_OFFSET");
}

}  // namespace board::testing
