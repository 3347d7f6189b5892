// Board clock: host real time plus an offset kept in /board/clock_offset.
#include "board/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/node.h"

namespace board {
namespace {

// Keeps the board's time as an offset in seconds from the host's clock, so a simulated board can
// change its time without touching the host. Readers go through wall_now, which adds the offset in
// simulator builds; set_wall stores a new one there and sets the system clock in other builds.
constexpr const char* kOffsetNode = "/board/clock_offset";
constexpr const char* kRtcNode = "/board/rtc";

long long read_offset() {
  std::string s;
  // An unreadable node means no offset, and so does text that is not a number, for which strtoll
  // gives 0.
  if (read_node(kOffsetNode, &s) != 0) return 0;
  return std::strtoll(s.c_str(), nullptr, 10);
}

}  // namespace

timespec wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
#ifdef BOARD_SIM
  ts.tv_sec += static_cast<time_t>(read_offset());
#endif
  return ts;
}

time_t wall_time() { return wall_now().tv_sec; }

struct tm wall_tm_at(time_t t) {
  struct tm out{};
  // Broken down as UTC, so the host's time zone has no effect.
  gmtime_r(&t, &out);
  return out;
}

struct tm wall_tm() { return wall_tm_at(wall_time()); }

int set_wall(time_t t) {
#ifdef BOARD_SIM
  timespec host{};
  clock_gettime(CLOCK_REALTIME, &host);
  // With the host at 1000 and t = 4600 the offset is 3600. Only whole seconds are kept; wall_now
  // still returns the host's nanoseconds.
  long long off = static_cast<long long>(t) - static_cast<long long>(host.tv_sec);
  return write_node(kOffsetNode, std::to_string(off) + "\n");
#else
  timespec ts{t, 0};
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -errno;
#endif
}

int write_rtc() { return write_node(kRtcNode, std::to_string(static_cast<long long>(wall_time())) + "\n"); }

int read_rtc() {
  long v = 0;
  int rc = read_node_int(kRtcNode, &v);
  // A failed read leaves the clock as it is.
  if (rc != 0) return rc;
  return set_wall(static_cast<time_t>(v));
}

}  // namespace board
