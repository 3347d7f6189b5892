// The board's GPS receiver: NMEA groups, the synthetic drive, line noise,
// log replay and the pseudo-terminal it sends on.
#include "devices/gps_receiver.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devices::gps {
namespace {

constexpr double kKnot = 1.852;  // km/h per knot

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// ddmm.mmmm,N or dddmm.mmmm,E
std::string coord(double v, bool lat) {
  const double a = std::fabs(v);
  int deg = static_cast<int>(a);
  double min = (a - deg) * 60.0;
  if (min >= 59.99995) {  // would print as 60.0000
    ++deg;
    min = 0;
  }
  const char hemi = lat ? (v < 0 ? 'S' : 'N') : (v < 0 ? 'W' : 'E');
  return lat ? fmt("%02d%07.4f,%c", deg, min, hemi) : fmt("%03d%07.4f,%c", deg, min, hemi);
}

std::string hms(const struct tm& t) { return fmt("%02d%02d%02d.00", t.tm_hour, t.tm_min, t.tm_sec); }
std::string dmy(const struct tm& t) { return fmt("%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100); }

// One constellation's GSV cycle: `talker` GP or GL, PRNs from `first_prn`.
std::string gsv_cycle(const char* talker, int sats, int first_prn) {
  std::string out;
  const int parts = sats == 0 ? 1 : (sats + 3) / 4;
  for (int p = 1; p <= parts; ++p) {
    std::string body = fmt("%sGSV,%d,%d,%02d", talker, parts, p, sats);
    for (int i = (p - 1) * 4; i < sats && i < p * 4; ++i)
      body += fmt(",%02d,%02d,%03d,%02d", first_prn + i * 3, 15 + (i * 11) % 70, 20 + (i * 47) % 340, 25 + (i * 7) % 20);
    out += sentence(body);
  }
  return out;
}

// The drive: each leg lasts `secs`, ramps the speed linearly to `to_kmh`,
// turns `turn` degrees a second, with or without fix.
struct Leg {
  int secs;
  double to_kmh;
  double turn;
  bool fix;
};
constexpr Leg kRoute[] = {
    {10, 0, 0, true},     // parked, engine started
    {20, 50, 0, true},    // pulling away
    {30, 50, 1.5, true},  // town road, a long bend
    {10, 0, 0, true},     // braking for a light
    {15, 0, 0, true},     // stopped at the light
    {20, 90, 0, true},    // onto the main road
    {30, 90, -0.5, true},
    {20, 80, 0, false},   // tunnel: no fix
    {25, 70, 2, true},
    {20, 0, 0, true},     // into a car park
};
constexpr double kStartLat = 48.1173, kStartLon = 11.516667;

}  // namespace

uint8_t checksum(std::string_view body) {
  uint8_t c = 0;
  for (char ch : body) c ^= static_cast<uint8_t>(ch);
  return c;
}

std::string sentence(std::string_view body) {
  return "$" + std::string(body) + fmt("*%02X\r\n", checksum(body));
}

std::string fix_group(time_t utc, const Fix& f) {
  struct tm t{};
  gmtime_r(&utc, &t);
  const bool multi = f.glonass_sats > 0;
  const char* talker = multi ? "GN" : "GP";
  const int used = f.valid ? (f.gps_sats + f.glonass_sats > 12 ? 12 : f.gps_sats + f.glonass_sats) : 0;
  std::string out;
  if (f.valid) {
    out += sentence(fmt("%sRMC,%s,A,%s,%s,%.3f,%.1f,%s,,,A", talker, hms(t).c_str(), coord(f.lat, true).c_str(),
                        coord(f.lon, false).c_str(), f.speed_kmh / kKnot, f.course, dmy(t).c_str()));
    out += sentence(fmt("%sGGA,%s,%s,%s,1,%02d,0.9,545.4,M,46.9,M,,", talker, hms(t).c_str(),
                        coord(f.lat, true).c_str(), coord(f.lon, false).c_str(), used));
  } else {
    out += sentence(fmt("%sRMC,%s,V,,,,,,,%s,,,N", talker, hms(t).c_str(), dmy(t).c_str()));
    out += sentence(fmt("%sGGA,%s,,,,,0,00,99.99,,,,,,", talker, hms(t).c_str()));
  }
  std::string gsa = fmt("%sGSA,A,%d", talker, f.valid ? 3 : 1);
  for (int i = 0; i < 12; ++i) gsa += i < used ? fmt(",%02d", 1 + i * 3) : std::string(",");
  gsa += f.valid ? ",1.8,0.9,1.5" : ",99.99,99.99,99.99";
  out += sentence(gsa);
  out += gsv_cycle("GP", f.valid ? f.gps_sats : 0, 1);
  if (multi) out += gsv_cycle("GL", f.valid ? f.glonass_sats : 0, 65);
  return out;
}

long drive_period() {
  long n = 0;
  for (const Leg& l : kRoute) n += l.secs;
  return n;
}

Fix drive_at(long second) {
  const long period = drive_period();
  long n = ((second % period) + period) % period;
  Fix f;
  f.lat = kStartLat;
  f.lon = kStartLon;
  f.course = 90;
  f.gps_sats = 8;
  f.glonass_sats = 4;
  double speed = 0;
  for (const Leg& l : kRoute) {
    for (int s = 0; s < l.secs; ++s) {
      if (n-- == 0) {
        f.speed_kmh = speed;
        f.valid = l.fix;
        return f;
      }
      speed += (l.to_kmh - speed) / (l.secs - s);
      f.course = std::fmod(f.course + l.turn + 360.0, 360.0);
      // One second at `speed` along the course; 111,320 m a degree of latitude.
      const double m = speed / 3.6;
      const double rad = f.course * M_PI / 180.0;
      f.lat += m * std::cos(rad) / 111320.0;
      f.lon += m * std::sin(rad) / (111320.0 * std::cos(f.lat * M_PI / 180.0));
    }
  }
  return f;  // not reached
}

std::string garbage_group(std::mt19937& rng, time_t utc) {
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
  struct tm t{};
  gmtime_r(&utc, &t);
  // Every "$...*hh" here carries a wrong checksum, so none of it is whole.
  auto wrong = [&](const std::string& body) {
    const uint8_t bad = static_cast<uint8_t>(checksum(body) ^ (1 + byte(rng) % 255));
    return "$" + body + fmt("*%02X\r\n", bad);
  };
  // A fix far from anywhere, dated years off: taken, it would move the
  // position and set the clock wrong.
  const std::string far_rmc = fmt("GPRMC,%s,A,3351.1234,S,15112.5678,E,120.0,45.0,%02d%02d%02d,,,A",
                                  hms(t).c_str(), t.tm_mday, t.tm_mon + 1, (t.tm_year + 7) % 100);
  std::string out;
  // Line noise, without "$" so it never starts a sentence of its own.
  const int n = 20 + byte(rng) % 60;
  for (int i = 0; i < n; ++i) {
    int b = byte(rng);
    if (b == '$') b = '#';
    out += static_cast<char>(b);
  }
  out += "\r\n";
  // A sentence cut short and run into the next one: a reader sees one line
  // from the first "$", whose checksum must not come out right by chance.
  const std::string whole = "$" + far_rmc;
  const std::string gga = fmt("GPGGA,%s,3351.1234,S,15112.5678,E,1,08,0.9,545.4,M,46.9,M,,", hms(t).c_str());
  const std::string cut = far_rmc.substr(0, 7 + byte(rng) % (far_rmc.size() - 7)) + "$" + gga;
  out += "$" + cut + fmt("*%02X\r\n", static_cast<uint8_t>(checksum(cut) ^ (1 + byte(rng) % 255)));
  // Bytes lost from the middle; the tail keeps the original checksum.
  std::string lossy = far_rmc;
  lossy.erase(10 + byte(rng) % 20, 3 + coin(rng));
  while (checksum(lossy) == checksum(far_rmc)) lossy.erase(10, 1);
  out += "$" + lossy + fmt("*%02X\r\n", checksum(far_rmc));
  // The same fix with a wrong checksum, and a satellite cycle likewise.
  out += wrong(far_rmc);
  out += wrong("GPGSV,1,1,04,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45");
  // A sentence cut with its line end and too few fields to mean anything.
  out += whole.substr(0, 8 + coin(rng)) + "\r\n";
  // An over-long line (its checksum is right: only its length refuses it).
  out += sentence(far_rmc + "," + std::string(180, 'X'));
  return out;
}

std::vector<std::string> groups_from_log(std::string_view text) {
  std::vector<std::string> groups;
  std::string group, last_rmc_time;
  bool group_has_rmc = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    const std::string_view addr = line.substr(0, comma);
    if (addr.size() >= 4 && addr.substr(addr.size() - 3) == "RMC") {
      const size_t c2 = comma == std::string_view::npos ? comma : line.find(',', comma + 1);
      const std::string time(comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1, c2 - comma - 1));
      if (group_has_rmc && time != last_rmc_time) {
        groups.push_back(group);
        group.clear();
      }
      group_has_rmc = true;
      last_rmc_time = time;
    }
    group.append(line.data(), line.size());
    group += "\r\n";
  }
  if (!group.empty()) groups.push_back(group);
  return groups;
}

SerialLine::SerialLine(const std::string& board_root) : link_(board_root + kPortPath) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128] = {};
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    error_ = std::string("no pseudo-terminal: ") + std::strerror(errno);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    return;
  }
  follower_ = name;
  // The line starts raw and without echo; the engine applies its own
  // settings when it opens the port.
  const int f = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (f >= 0) {
    termios t{};
    if (::tcgetattr(f, &t) == 0) {
      ::cfmakeraw(&t);
      ::cfsetispeed(&t, B9600);
      ::cfsetospeed(&t, B9600);
      ::tcsetattr(f, TCSANOW, &t);
    }
    ::close(f);
  }
  const std::string tmp = link_ + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
    error_ = "cannot link " + link_ + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    ::close(master_);
    master_ = -1;
  }
}

SerialLine::~SerialLine() {
  if (follower_.empty()) return;
  char target[128] = {};
  const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
  if (n > 0 && follower_ == std::string(target, static_cast<size_t>(n))) ::unlink(link_.c_str());
  hang_up();
}

void SerialLine::hang_up() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

std::string overlong_group(time_t utc, const Fix& f) {
  return "$GPTXT," + std::string(293, 'A') + "\r\n" + "\n" + fix_group(utc, f);
}

void SerialLine::drain_echo() {
  char buf[512];
  while (::read(master_, buf, sizeof buf) > 0) {
  }
}

bool SerialLine::send(std::string_view bytes) {
  if (master_ < 0) return false;
  drain_echo();
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Full line buffer (no reader) or a hung-up follower: the bytes are
    // lost, as on a UART.
    if (n < 0 && (errno == EAGAIN || errno == EIO)) {
      dropped_ += bytes.size();
      return true;
    }
    return false;
  }
  return true;
}

}  // namespace devices::gps
