// GPS reader and clock: gps_thread reads the receiver's NMEA 0183 output on
// /dev/ttyTCC1 (9600 8N1 through termios), assembles lines, hands each line
// beginning with "$" to the parser and publishes what it holds: speed, fix
// flag and satellites in SystemConfig's run-time fields, the GpsStamp the
// capture layer writes into every frame header, and the fix report node.
// The first checksummed RMC fix of a run sets the board clock to UTC plus
// the chosen time zone and writes it to the hardware clock.
//
// A pass is one wait of up to 1 s or one handled line (CR and LF each end a
// line): six passes in a row with the parser's fix declare the fix ("0" to
// the report node), eleven without data or fix declare it lost ("1"). While
// the port is missing or hung up the thread waits a pass and opens it again,
// so a receiver plugged in later (boardsim gps) is found.
#pragma once

#include <cstdint>

#include "event/event.nmea.h"
#include "hal/orchard/hal_capture.h"

namespace fenwix {

inline constexpr const char* kGpsPort = "/dev/ttyTCC1";
inline constexpr const char* kGpsReportNode = "/sys/devices/platform/report/gps";
inline constexpr int kGpsFixPasses = 6;    // passes with fix that declare it
inline constexpr int kGpsLossPasses = 11;  // passes without that lose it
inline constexpr int kGpsZones = 99;

// Seconds east of UTC of time-zone index `zone` (Run.nUtc); 0 outside 0..98.
int32_t gps_zone_offset(int zone);

// Starts gps_thread. 0, or -1 when it cannot be created (or already runs).
int init_gps();
// Stops the thread and closes the port (tests; the device never stops it).
void deinit_gps();
// The system loop's MSG_UI_GPS_REOPEN: the port is closed and opened again
// at the next pass, and the GPS state cleared.
void gps_request_reopen();

// Port handling (the thread's own; exposed for tests). gps_open returns the
// descriptor or -1; a descriptor whose set-up failed is closed.
int gps_open(const char* path);
void gps_close();

// The thread's last published stamp, and whether this run set the clock.
GpsStamp gps_last_stamp();
bool gps_clock_was_set();

// The stamp for a state (what each parsed line hands the capture layer).
GpsStamp gps_stamp_from(const GpsState& s);

}  // namespace fenwix
