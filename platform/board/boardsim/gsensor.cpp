// boardsim gsensor: drives the board's G-sensor "value" node.
//   boardsim gsensor DIR rest [SECONDS] [--at X Y Z]
//                                               resting samples with noise every
//                                               50 ms (0 or none: one sample; -1:
//                                               until killed); --at rests at X, Y,
//                                               Z counts instead (0 -256 0: on its
//                                               side, an axis at -1 g)
//   boardsim gsensor DIR impact STRENGTH [AXIS]  an impact of STRENGTH g on x, y
//                                               or z (default x), then rest
// Samples are x, y, z as signed 16-bit little-endian counts, 256 counts = 1 g,
// resting at (0, 0, 256). Each sample replaces the node by a rename, so a
// reader never sees half a sample; an impact holds the board's G-sensor lock
// for its whole profile, so a running "rest" loop pauses meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "boardsim/commands.h"

namespace boardsim {
namespace {

constexpr int kOneG = 256;
constexpr int kRest[3] = {0, 0, kOneG};
// The shape of an impact, as a fraction of its peak, one sample per 50 ms.
constexpr double kProfile[] = {0.4, 1.0, 1.0, -0.6, 0.3, -0.15};

std::atomic<bool> g_stop{false};

void on_term(int) { g_stop = true; }

int16_t clamp16(long v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

class Sensor {
 public:
  explicit Sensor(const std::string& root)
      : dir_(root + "/sys/devices/virtual/input/input0"), lock_path_(root + "/board/gsensor.lock"),
        rng_(static_cast<unsigned>(::getpid())) {}

  bool ok() const { return ::access(dir_.c_str(), W_OK) == 0; }

  // Writes one sample; false on a write error.
  bool write(const int v[3]) {
    unsigned char b[6];
    for (int a = 0; a < 3; ++a) {
      const uint16_t u = static_cast<uint16_t>(clamp16(v[a]));
      b[2 * a] = static_cast<unsigned char>(u & 0xFF);
      b[2 * a + 1] = static_cast<unsigned char>(u >> 8);
    }
    const std::string tmp = dir_ + "/.value." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool good = ::write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
    good = (::close(fd) == 0) && good;
    if (good) good = ::rename(tmp.c_str(), (dir_ + "/value").c_str()) == 0;
    if (!good) ::unlink(tmp.c_str());
    return good;
  }

  void rest_sample(int v[3]) {
    std::uniform_int_distribution<int> noise(-2, 2);
    for (int a = 0; a < 3; ++a) v[a] = rest_[a] + noise(rng_);
  }
  void rest_at(const int v[3]) {
    for (int a = 0; a < 3; ++a) rest_[a] = v[a];
  }

  int lock() {
    int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    return fd;
  }
  static void unlock(int fd) {
    if (fd >= 0) ::close(fd);
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string lock_path_;
  std::mt19937 rng_;
  int rest_[3] = {kRest[0], kRest[1], kRest[2]};
};

void pause_ms(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

int rest(Sensor& s, double seconds) {
  std::signal(SIGTERM, on_term);
  std::signal(SIGINT, on_term);
  const bool forever = seconds < 0;
  const long steps = forever ? 0 : static_cast<long>(seconds * 20.0);
  for (long i = 0; (forever || i < steps || i == 0) && !g_stop; ++i) {
    int v[3];
    s.rest_sample(v);
    int fd = s.lock();
    const bool good = s.write(v);
    Sensor::unlock(fd);
    if (!good) {
      std::fprintf(stderr, "boardsim gsensor: cannot write %s/value\n", s.dir().c_str());
      return 1;
    }
    if (!forever && i + 1 >= steps) break;
    pause_ms(50);
  }
  return 0;
}

int impact(Sensor& s, double strength, int axis) {
  const int peak = static_cast<int>(std::lround(strength * kOneG));
  int fd = s.lock();
  bool good = true;
  for (double f : kProfile) {
    int v[3];
    s.rest_sample(v);
    v[axis] += static_cast<int>(std::lround(f * peak));
    good = s.write(v) && good;
    pause_ms(50);
  }
  int v[3];
  s.rest_sample(v);
  good = s.write(v) && good;
  Sensor::unlock(fd);
  if (!good) {
    std::fprintf(stderr, "boardsim gsensor: cannot write %s/value\n", s.dir().c_str());
    return 1;
  }
  std::printf("impact of %.2f g on %c\n", strength, "xyz"[axis]);
  return 0;
}

}  // namespace

int gsensor(int argc, char** argv) {
  if (argc < 2) return 2;
  Sensor s(argv[0]);
  if (!s.ok()) {
    std::fprintf(stderr, "boardsim gsensor: no G-sensor under %s (lay the board out first)\n", argv[0]);
    return 1;
  }
  const std::string what = argv[1];
  char* end = nullptr;
  if (what == "rest") {
    double secs = 0;
    int i = 2;
    if (argc > i && std::strcmp(argv[i], "--at") != 0) {
      secs = std::strtod(argv[i], &end);
      if (end == argv[i] || *end != '\0') return 2;
      ++i;
    }
    if (argc > i) {
      if (std::strcmp(argv[i], "--at") != 0 || argc != i + 4) return 2;
      int at[3];
      for (int a = 0; a < 3; ++a) {
        const long v = std::strtol(argv[i + 1 + a], &end, 10);
        if (end == argv[i + 1 + a] || *end != '\0' || v < -32768 || v > 32767) {
          std::fprintf(stderr, "boardsim gsensor: --at X Y Z: counts -32768..32767 (256 = 1 g)\n");
          return 2;
        }
        at[a] = static_cast<int>(v);
      }
      s.rest_at(at);
    }
    return rest(s, secs);
  }
  if (what == "impact") {
    if (argc < 3) return 2;
    const double g = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(g >= 0.0 && g <= 16.0)) {
      std::fprintf(stderr, "boardsim gsensor: STRENGTH must be 0..16 g\n");
      return 2;
    }
    int axis = 0;
    if (argc >= 4) {
      const std::string a = argv[3];
      if (a == "x") axis = 0;
      else if (a == "y") axis = 1;
      else if (a == "z") axis = 2;
      else return 2;
    }
    return impact(s, g, axis);
  }
  return 2;
}

}  // namespace boardsim
