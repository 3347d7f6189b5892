// The board's GPS receiver: what it sends (NMEA 0183 at one group of
// sentences a second) and the serial line it sends it on. The line is a
// pseudo-terminal whose follower end is linked at dev/ttyTCC1 under the
// board root, so the engine opens, configures (termios) and reads it as the
// device's UART. `boardsim gps` drives it; tests and benchmarks use the same
// pieces in-process.
//
// Sentences follow NMEA 0183 2.3: "$" address "," fields "*hh" CR LF, the
// checksum the XOR of every byte between "$" and "*". Times are UTC; the
// receiver takes them from the host's real clock (its satellites), never
// from the board clock, which holds the device's local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace devices::gps {

// "$" body "*hh\r\n".
std::string sentence(std::string_view body);
uint8_t checksum(std::string_view body);

struct Fix {
  bool valid = true;   // status A; false: V with empty position fields
  double lat = 0;      // degrees, south negative
  double lon = 0;      // degrees, west negative
  double speed_kmh = 0;
  double course = 0;   // degrees
  int gps_sats = 7;    // satellites in view, GPS (GPGSV)
  int glonass_sats = 0;  // GLONASS (GLGSV); > 0 makes a multi-constellation receiver (GN talker)
};

// One second's group for a fix at `utc`: RMC, GGA, GSA and the GSV cycles.
std::string fix_group(time_t utc, const Fix& f);

// The synthetic drive shipped with the board: a route that loops every
// drive_period() seconds, with starts, stops, speed changes and a stretch
// without fix (a tunnel). Second n of the route.
Fix drive_at(long second);
long drive_period();

// One second of lines a reader must drop before the fix group: a 300-
// character line with CR LF, then a lone LF.
std::string overlong_group(time_t utc, const Fix& f);

// One second of line noise: random bytes, sentences cut short and run into
// the next, sentences with wrong checksums, an over-long line. Nothing in it
// is a whole sentence a careful reader would take.
std::string garbage_group(std::mt19937& rng, time_t utc);

// An NMEA log split into one-second groups: a group begins at each RMC
// whose time differs from the previous RMC's. Lines are sent with CR LF
// whatever the log's line ends.
std::vector<std::string> groups_from_log(std::string_view text);

// The receiver's end of the serial line. The link replaces any stale one;
// the destructor removes it. Writes that nobody reads are dropped once the
// line's buffer is full, as a UART's output is lost with no reader.
class SerialLine {
 public:
  // `board_root` is the host path of the board root.
  explicit SerialLine(const std::string& board_root);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& follower() const { return follower_; }
  // Sends bytes; false when the line failed (not when nobody reads).
  bool send(std::string_view bytes);
  // Bytes dropped so far because the line's buffer was full.
  size_t dropped() const { return dropped_; }
  // The receiver drops the line (its end closed): a reader sees the
  // hang-up; the port's link stays until the line is destroyed.
  void hang_up();

 private:
  void drain_echo();
  int master_ = -1;
  std::string link_;
  std::string follower_;
  std::string error_;
  size_t dropped_ = 0;
};

// The logical path of the receiver's port and the board file that marks a
// running receiver (held with flock while one runs).
inline constexpr const char* kPortPath = "/dev/ttyTCC1";
inline constexpr const char* kLockPath = "/board/gps.lock";

}  // namespace devices::gps
