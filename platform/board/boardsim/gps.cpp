// boardsim gps: the board's GPS receiver on dev/ttyTCC1 (a pseudo-terminal),
// one group of NMEA sentences a second, until killed (play without --loop
// ends with its log):
//   boardsim gps DIR play FILE [--loop]      replay an NMEA log, one RMC time a second
//   boardsim gps DIR drive [--from SECOND]   the synthetic drive (stops, speeds, a tunnel),
//                                            from that second of its route on
//   boardsim gps DIR fix LAT LON SPEED_KMH   a steady fix
//   boardsim gps DIR silent                  the port, and nothing on it
//   boardsim gps DIR garbage                 line noise, cut sentences, wrong checksums
//   boardsim gps DIR overlong                a steady fix, each second after a
//                                            300-character line and a lone LF
// Any of them with --hangup-after SECONDS: the receiver then drops the line
// (a reader sees the hang-up) and stays until killed, sending nothing.
// One receiver per board: a second one is refused while the first runs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "boardsim/commands.h"
#include "devices/gps_receiver.h"

namespace boardsim {
namespace {

namespace G = devices::gps;

std::atomic<bool> g_stop{false};
void on_stop(int) { g_stop = true; }

bool number(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// Sleeps to the next whole second of the host's real time (the receiver's
// UTC) and returns it; -1 once stopped.
time_t next_second() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec until{now.tv_sec + 1, 0};
  while (!g_stop && clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return g_stop ? -1 : until.tv_sec;
}

}  // namespace

int gps(int argc, char** argv) {
  double hangup_after = -1;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--hangup-after") != 0) continue;
    if (!number(argv[i + 1], 0, 1e6, &hangup_after)) {
      std::fprintf(stderr, "boardsim gps: --hangup-after SECONDS\n");
      return 2;
    }
    for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  if (argc < 2) return 2;
  const std::string root = argv[0];
  const std::string mode = argv[1];
  double from = 0;
  if (mode == "drive" && argc == 4 && std::strcmp(argv[2], "--from") == 0) {
    if (!number(argv[3], 0, static_cast<double>(G::drive_period() - 1), &from) || from != std::floor(from)) {
      std::fprintf(stderr, "boardsim gps: drive --from SECOND: a whole second of the route, 0..%ld\n",
                   G::drive_period() - 1);
      return 2;
    }
    argc = 2;
  }
  G::Fix steady;
  std::vector<std::string> log_groups;
  bool loop = false;
  if (mode == "fix") {
    if (argc != 5) return 2;
    if (!number(argv[2], -90, 90, &steady.lat) || !number(argv[3], -180, 180, &steady.lon) ||
        !number(argv[4], 0, 999, &steady.speed_kmh)) {
      std::fprintf(stderr, "boardsim gps: fix LAT LON SPEED_KMH: latitude -90..90, longitude -180..180, speed 0..999\n");
      return 2;
    }
  } else if (mode == "play") {
    if (argc < 3 || argc > 4) return 2;
    if (argc == 4) {
      if (std::strcmp(argv[3], "--loop") != 0) return 2;
      loop = true;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    if (!in || !(text << in.rdbuf())) {
      std::fprintf(stderr, "boardsim gps: cannot read %s\n", argv[2]);
      return 1;
    }
    log_groups = G::groups_from_log(text.str());
    if (log_groups.empty()) {
      std::fprintf(stderr, "boardsim gps: %s holds no sentences\n", argv[2]);
      return 1;
    }
  } else if (mode != "drive" && mode != "silent" && mode != "garbage" && mode != "overlong") {
    return 2;
  } else if (argc != 2) {
    return 2;
  }

  if (::access((root + "/dev").c_str(), W_OK) != 0) {
    std::fprintf(stderr, "boardsim gps: no board under %s (lay it out first)\n", root.c_str());
    return 1;
  }
  const int lock = ::open((root + G::kLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "boardsim gps: another GPS receiver runs on %s\n", root.c_str());
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  G::SerialLine line(root);
  if (!line.ok()) {
    std::fprintf(stderr, "boardsim gps: %s\n", line.error().c_str());
    return 1;
  }
  std::printf("GPS receiver on %s (%s): %s\n", G::kPortPath, line.follower().c_str(), mode.c_str());
  std::fflush(stdout);

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  const time_t start = std::time(nullptr);
  size_t played = 0;
  for (time_t t; (t = next_second()) >= 0;) {
    if (hangup_after >= 0 && t - start > hangup_after) {
      line.hang_up();
      std::printf("GPS receiver hung up\n");
      std::fflush(stdout);
      while (!g_stop) ::pause();
      break;
    }
    std::string group;
    if (mode == "fix" || mode == "overlong") {
      group = mode == "fix" ? G::fix_group(t, steady) : G::overlong_group(t, steady);
    } else if (mode == "drive") {
      group = G::fix_group(t, G::drive_at(static_cast<long>(t - start + static_cast<time_t>(from))));
    } else if (mode == "garbage") {
      group = G::garbage_group(rng, t);
    } else if (mode == "play") {
      if (played == log_groups.size()) {
        if (!loop) break;
        played = 0;
      }
      group = log_groups[played++];
    }
    if (!group.empty() && !line.send(group)) {
      std::fprintf(stderr, "boardsim gps: the serial line failed: %s\n", std::strerror(errno));
      return 1;
    }
  }
  return 0;
}

}  // namespace boardsim
