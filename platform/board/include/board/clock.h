// The board clock. The device's system clock holds local wall-clock time; on
// the simulated board it is the host's real time plus an offset kept under
// the board root, so setting it never touches this machine's clock. Spans and
// time-outs use the monotonic clock (dashcam::mono_ms), never this one.
#pragma once

#include <ctime>

namespace board {

timespec wall_now();
time_t wall_time();
// The clock's broken-down time. The clock already holds local time, so no
// zone is applied (gmtime of the board seconds).
struct tm wall_tm();
struct tm wall_tm_at(time_t t);

// Sets the board clock; only the offset under the board root changes.
int set_wall(time_t t);
// hwclock -w / -s: the RTC file under the board root.
int write_rtc();
int read_rtc();

}  // namespace board
