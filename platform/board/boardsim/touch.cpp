// boardsim touch DIR X Y [press|release|tap]: writes a touch to the board's
// touch device (dev/input/event0) as Linux input events, as the panel's
// controller reports it. Default tap: a press, held as a finger holds it
// (100 ms), and the release.
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/commands.h"

namespace boardsim {
namespace {

void add(std::vector<input_event>* v, int type, int code, int value) {
  input_event e{};
  e.type = static_cast<uint16_t>(type);
  e.code = static_cast<uint16_t>(code);
  e.value = value;
  v->push_back(e);
}

bool number(const char* s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < -32768 || v > 32767) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int touch(int argc, char** argv) {
  if (argc < 3) return 2;
  int x, y;
  if (!number(argv[1], &x) || !number(argv[2], &y)) return 2;
  const std::string what = argc > 3 ? argv[3] : "tap";
  if (what != "tap" && what != "press" && what != "release") return 2;
  std::vector<input_event> press, release;
  for (auto* v : {&press, &release}) {
    add(v, EV_ABS, ABS_X, x);
    add(v, EV_ABS, ABS_Y, y);
  }
  add(&press, EV_KEY, BTN_TOUCH, 1);
  add(&press, EV_SYN, SYN_REPORT, 0);
  add(&release, EV_KEY, BTN_TOUCH, 0);
  add(&release, EV_SYN, SYN_REPORT, 0);
  const std::string dev = std::string(argv[0]) + "/dev/input/event0";
  // Without a reader the open fails at once (ENXIO), and a reader gone
  // between press and release fails the write (EPIPE): said, never a hang.
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::open(dev.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "boardsim touch: %s: %s%s\n", dev.c_str(), std::strerror(errno),
                 errno == ENXIO ? " (nothing reads the touch device)" : "");
    return 1;
  }
  auto put = [&](const std::vector<input_event>& ev) {
    const size_t len = ev.size() * sizeof(input_event);
    const ssize_t n = ::write(fd, ev.data(), len);  // under PIPE_BUF: whole or not at all
    if (n == static_cast<ssize_t>(len)) return true;
    std::fprintf(stderr, "boardsim touch: %s: %s\n", dev.c_str(),
                 n < 0 && errno == EPIPE    ? "nothing reads the touch device any more"
                 : n < 0 && errno == EAGAIN ? "full (the reader takes nothing)"
                 : n < 0                    ? std::strerror(errno)
                                            : "short write");
    return false;
  };
  bool ok = true;
  if (what != "release") ok = put(press);
  if (ok && what == "tap") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (ok && what != "press") ok = put(release);
  ::close(fd);
  return ok ? 0 : 1;
}

}  // namespace boardsim
