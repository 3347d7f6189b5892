// The board's GPS receiver judged by gpsd's own decoder (gpsdecode): the
// synthetic drive's sentences decode to its route, the line noise to no fix
// at all; log grouping, the serial line, and the multiplexer's commanded
// motion (`boardsim motion`).
#include "devices/gps_receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/device.h"
#include "board/testing.h"
#include "devices/mux_motion.h"
#include "devices/video_board.h"

namespace devices {
namespace {

namespace G = gps;

// Runs gpsdecode on `nmea` and returns its JSON lines.
std::vector<std::string> gpsdecode(const board::testing::TempBoard& b, const std::string& nmea) {
  const std::string in = b.at("/tmp/in.nmea"), out = b.at("/tmp/out.json");
  // The temporary stream closes at the end of this statement, so the input is complete on disk
  // before the child opens it.
  std::ofstream(in, std::ios::binary) << nmea;
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(i, 0);
    ::dup2(o, 1);
    // Returns only on failure. _exit then leaves without running the test process's exit handlers
    // or flushing its copied buffers, and 127 fails the status check below.
    execl("/usr/bin/gpsdecode", "gpsdecode", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  // The output file is complete only once the child has ended, so the wait comes before the read.
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "gpsdecode failed";
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// Takes the first match of the quoted key and parses the number after it. A missing key gives NaN,
// which compares false with everything; the callers' checks depend on that.
double field(const std::string& json, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t p = json.find(k);
  return p == std::string::npos ? NAN : std::strtod(json.c_str() + p + k.size(), nullptr);
}

TEST(GpsReceiver, GpsdDecodesTheDriveAsItsRoute) {
  if (access("/usr/bin/gpsdecode", X_OK) != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) is not installed";
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const time_t t0 = 1710471600;  // 2024-03-15 03:00:00 UTC
  std::string nmea;
  // One group a second over the whole 200-second route, each stamped t0 + s, so that a decoded
  // time leads back to its second.
  for (long s = 0; s < G::drive_period(); ++s) nmea += G::fix_group(t0 + s, G::drive_at(s));
  int fixes = 0, stopped = 0, fast = 0, lost = 0, sky12 = 0;
  for (const std::string& j : gpsdecode(b, nmea)) {
    if (j.find("\"class\":\"SKY\"") != std::string::npos && field(j, "nSat") == 12) ++sky12;
    if (j.find("\"class\":\"TPV\"") == std::string::npos) continue;
    const size_t tp = j.find("\"time\":\"");
    ASSERT_NE(tp, std::string::npos) << j;
    // Zeroed because strptime fills just the fields it parses. timegm reads the result as UTC, so
    // 03:01:50 gives second 110.
    struct tm t{};
    ASSERT_NE(strptime(j.c_str() + tp + 8, "%Y-%m-%dT%H:%M:%S", &t), nullptr);
    const long s = static_cast<long>(timegm(&t) - t0);
    const G::Fix want = G::drive_at(s);
    // Modes below 2 mean no fix, which the route allows only in its tunnel. A report without a
    // mode gives NaN and goes on to the fix checks.
    if (field(j, "mode") < 2) {
      EXPECT_FALSE(want.valid) << "second " << s;
      ++lost;
      continue;
    }
    ASSERT_TRUE(want.valid) << "second " << s << ": " << j;
    ++fixes;
    // The sentences carry minutes to four decimals, a step of 0.0001 / 60 or about 1.7e-6 degrees,
    // so the tolerance is just above one step.
    EXPECT_NEAR(field(j, "lat"), want.lat, 2e-6) << s;
    EXPECT_NEAR(field(j, "lon"), want.lon, 2e-6) << s;
    // gpsd reports metres per second.
    const double kmh = field(j, "speed") * 3.6;
    EXPECT_NEAR(kmh, want.speed_kmh, 0.01) << s;
    if (kmh < 0.5) ++stopped;
    if (kmh > 80) ++fast;
  }
  // 180 of the 200 seconds have a fix; the bound leaves room for ten that go unreported.
  EXPECT_GE(fixes, 170);  // the route less its tunnel
  // The route stands still for 27 seconds: 0 to 10, then 70 to 85 at the light.
  EXPECT_GE(stopped, 20);
  // Seconds 103 to 134 are above 80 km/h and have a fix, 32 in number.
  EXPECT_GE(fast, 20);
  EXPECT_GE(lost, 1);
  EXPECT_GE(sky12, 170);  // GPS and GLONASS together
}

TEST(GpsReceiver, GpsdFindsNoFixInTheNoise) {
  if (access("/usr/bin/gpsdecode", X_OK) != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) is not installed";
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::string nmea;
  for (int s = 0; s < 60; ++s) nmea += G::garbage_group(rng, 1710471600 + s);
  for (const std::string& j : gpsdecode(b, nmea)) {
    EXPECT_TRUE(std::isnan(field(j, "lat"))) << j;
    // Written as a negated >= because a missing mode is NaN: it passes here, where a plain "less
    // than 2" would fail.
    EXPECT_FALSE(field(j, "mode") >= 2) << j;
  }
}

TEST(GpsReceiver, LogGroupsFollowTheRmcTime) {
  // Covers the edge cases of grouping: a sentence before the first RMC, mixed line ends, an RMC
  // repeated with the same time, an empty line, and a last line with no end.
  const std::string log =
      "$GPGSV,1,1,00*79\n"
      "$GPRMC,120000,A,4807.038,N,01131.000,E,0.0,0.0,150324,,*1F\r\n"
      "$GPGGA,120000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4C\n"
      "$GPRMC,120000,A,4807.038,N,01131.000,E,0.0,0.0,150324,,*1F\n"
      "\n"
      "$GPRMC,120001,A,4807.038,N,01131.000,E,0.0,0.0,150324,,*1E\n"
      "$GPRMC,120002,V,,,,,,,150324,,*2C";
  const std::vector<std::string> g = G::groups_from_log(log);
  ASSERT_EQ(g.size(), 3u);
  // Lines ahead of the first RMC join its group, and an RMC with an unchanged time does not open a
  // new one.
  EXPECT_EQ(std::count(g[0].begin(), g[0].end(), '\n'), 4);  // GSV, RMC, GGA, the repeated RMC
  EXPECT_EQ(g[0].rfind("$GPGSV", 0), 0u);
  EXPECT_NE(g[1].find("120001"), std::string::npos);
  // The unterminated last line still forms a group and gains the "\r\n" that each line is given.
  EXPECT_EQ(g[2], "$GPRMC,120002,V,,,,,,,150324,,*2C\r\n");
}

TEST(GpsReceiver, SerialLineIsLinkedAtTheBoardsPortAndUnlinkedAfter) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string link = b.at(G::kPortPath);
  {
    G::SerialLine line(b.root());
    ASSERT_TRUE(line.ok()) << line.error();
    // readlink adds no terminator, so the zeroed buffer and the byte held back supply it.
    char target[128] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(line.follower(), target);
    const int fd = board::dev_open(G::kPortPath, O_RDONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const std::string s = G::sentence("GPGSV,1,1,00");
    ASSERT_TRUE(line.send(s));
    char buf[64] = {};
    size_t got = 0;
    // A terminal may hand the 18 bytes over in pieces.
    while (got < s.size()) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    // An exact match also shows that the line is raw: with the usual input translation, "\r" would
    // arrive as "\n".
    EXPECT_EQ(std::string(buf, got), s);
    board::dev_close(fd);
  }
  // The block has ended, so the destructor has already run and removed the link.
  EXPECT_NE(access(link.c_str(), F_OK), 0);
}

int boardsim(const std::vector<std::string>& args) { return board::testing::run_boardsim(args); }

// `boardsim gps DIR drive --from SECOND` begins its route there: its first
// fixes are that second's (the main road at 90 km/h, far from the start),
// read on the board's port; a second outside the route is refused.
TEST(GpsReceiver, DriveFromASecondBeginsThereOnThePort) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // The route's seconds run from 0 to 199, so 200 is the first one outside. The other values are
  // negative, not a number, or not whole.
  for (const char* bad : {"200", "-1", "x", "10.5"}) EXPECT_EQ(boardsim({"gps", b.root(), "drive", "--from", bad}), 2) << bad;
  const std::string prog = board::testing::bin_dir() + "/boardsim";
  // Taken before the fork, since getpid() in the child would give the child's own id.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    board::testing::die_with_parent(parent);
    execl(prog.c_str(), "boardsim", "gps", b.root().c_str(), "drive", "--from", "110", static_cast<char*>(nullptr));
    _exit(127);
  }
  int fd = -1;
  // The child needs time to create the port, so opening is retried for about five seconds.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = board::dev_open(G::kPortPath, O_RDONLY | O_NOCTTY);
    if (fd < 0) usleep(50 * 1000);
  }
  ASSERT_GE(fd, 0) << "no receiver on the port";
  std::string got;
  char buf[512];
  auto rmcs = [&] {
    size_t n = 0;
    // An RMC counts once its line end has arrived, so one still being received does not end the
    // loop below.
    for (size_t p = got.find("RMC,"); p != std::string::npos; p = got.find("RMC,", p + 1)) n += got.find('\n', p) != std::string::npos;
    return n;
  };
  while (rmcs() < 2) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  board::dev_close(fd);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Each RMC's position, speed and course are one of the route's seconds
  // just after 110.
  auto motion = [](const std::string& text) {  // the RMC's fields 3..8
    const size_t p = text.find("RMC,");
    if (p == std::string::npos) return std::string();
    std::string f = text.substr(p, text.find('\n', p) - p);
    size_t at = 0;
    // Three commas lead past "RMC", the time and the status to the latitude; six more take in
    // everything up to the course. Time and date stay out, so groups made for different clocks can
    // be compared.
    for (int i = 0; i < 3; ++i) at = f.find(',', at) + 1;
    size_t end = at;
    for (int i = 0; i < 6; ++i) end = f.find(',', end) + 1;
    return f.substr(at, end - at);
  };
  std::istringstream in(got);
  int rmc = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("RMC,") == std::string::npos || line.find(",A,") == std::string::npos) continue;
    bool found = false;
    // The first sentences read may be a little later than second 110, hence the five candidates.
    // At 90 km/h the position moves 25 m a second, far more than the printed step, so neighbouring
    // seconds give different text.
    for (long s = 110; s <= 114 && !found; ++s) found = motion(G::fix_group(0, G::drive_at(s))) == motion(line);
    EXPECT_TRUE(found) << line;
    ++rmc;
  }
  EXPECT_GE(rmc, 2) << got;
  EXPECT_GT(G::drive_at(110).speed_kmh, 80) << "the fixture: the main road";
}

TEST(MuxMotion, ReportsTheCommandedSceneOnlyWhileRunningAndConfigured) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  register_video_devices();
  video_testing::reset();
  const int mux = board::dev_open("/dev/nc_mux", O_RDWR);
  ASSERT_GE(mux, 0);
  auto result = [&] {
    // Starts at 99 so that a request which writes nothing cannot pass for "no motion".
    uint32_t w = 99;
    EXPECT_EQ(board::dev_ioctl(mux, MUX_MOTION_RESULT, &w), 0);
    return w;
  };
  uint8_t cfg[304] = {};
  // Widths are stored low byte first: 0x0500 is 1280 and, for the rear, 0x0280 is 640.
  cfg[0] = 0x00, cfg[1] = 0x05;  // front 1280 wide
  cfg[76] = 0x80, cfg[77] = 0x02;  // rear 640 wide
  ASSERT_EQ(board::dev_ioctl(mux, MUX_MOTION_CONFIG, cfg), 0);
  uint8_t start[16] = {}, stop[16] = {};
  start[12] = 1, start[13] = 3, start[14] = 1, start[15] = 2;
  // The scene is commanded before the run request, to show that a stopped detector reports nothing
  // even with motion waiting.
  ASSERT_EQ(boardsim({"motion", b.root(), "rear"}), 0);
  EXPECT_EQ(result(), 0u) << "stopped";
  ASSERT_EQ(board::dev_ioctl(mux, MUX_MOTION_RUN, start), 0);
  EXPECT_EQ(result(), kMotionRear);
  // Reading the result does not use it up.
  EXPECT_EQ(result(), kMotionRear) << "while it lasts";
  // A new scene replaces the old one with no new run request.
  ASSERT_EQ(boardsim({"motion", b.root(), "front"}), 0);
  EXPECT_EQ(result(), kMotionFront);
  ASSERT_EQ(boardsim({"motion", b.root(), "still"}), 0);
  EXPECT_EQ(result(), 0u);
  // Detection is still running here, so the 0 that follows comes from the missing rear width.
  cfg[76] = cfg[77] = 0;  // no rear camera configured
  ASSERT_EQ(board::dev_ioctl(mux, MUX_MOTION_CONFIG, cfg), 0);
  ASSERT_EQ(boardsim({"motion", b.root(), "rear"}), 0);
  EXPECT_EQ(result(), 0u);
  start[15] = 0;  // sensitivity 0
  // The rear width is put back and the rear scene still stands, which leaves the sensitivity as
  // the one reason for a 0.
  cfg[76] = 0x80, cfg[77] = 0x02;
  ASSERT_EQ(board::dev_ioctl(mux, MUX_MOTION_CONFIG, cfg), 0);
  ASSERT_EQ(board::dev_ioctl(mux, MUX_MOTION_RUN, start), 0);
  EXPECT_EQ(result(), 0u);
  ASSERT_EQ(board::dev_ioctl(mux, MUX_MOTION_RUN, stop), 0);
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(boardsim({"motion", b.root(), "sideways"}), 2);
  board::dev_close(mux);
  // Reset at both ends, so that this test neither inherits device state nor passes any on.
  video_testing::reset();
}

}  // namespace
}  // namespace devices
