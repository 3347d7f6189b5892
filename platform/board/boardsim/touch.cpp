// boardsim touch DIR X Y [press|release|tap]: writes a touch to the board's
// touch device (dev/input/event0) as Linux input events, as the panel's
// controller reports it. Default tap: a press and a release.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
  std::vector<input_event> ev;
  add(&ev, EV_ABS, ABS_X, x);
  add(&ev, EV_ABS, ABS_Y, y);
  if (what != "release") {
    add(&ev, EV_KEY, BTN_TOUCH, 1);
    add(&ev, EV_SYN, SYN_REPORT, 0);
  }
  if (what != "press") {
    add(&ev, EV_KEY, BTN_TOUCH, 0);
    add(&ev, EV_SYN, SYN_REPORT, 0);
  }
  const std::string dev = std::string(argv[0]) + "/dev/input/event0";
  int fd = ::open(dev.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "boardsim touch: %s: %s%s\n", dev.c_str(), std::strerror(errno),
                 errno == ENXIO ? " (nothing reads the touch device)" : "");
    return 1;
  }
  const size_t len = ev.size() * sizeof(input_event);
  const ssize_t n = ::write(fd, ev.data(), len);
  ::close(fd);
  if (n != static_cast<ssize_t>(len)) {
    std::fprintf(stderr, "boardsim touch: short write to %s\n", dev.c_str());
    return 1;
  }
  return 0;
}

}  // namespace boardsim
