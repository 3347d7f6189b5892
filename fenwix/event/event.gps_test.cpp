// The GPS reader in-process on the board's receiver line (a pseudo-terminal
// at dev/ttyTCC1): a port that appears late, noise that changes nothing,
// the fix after six passes, the clock set once from a checksummed fix with
// the zone's offset, and the loss once the receiver falls silent.
#include "event/event.gps.h"

#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "board/clock.h"
#include "board/node.h"
#include "board/testing.h"
#include "common/tick.h"
#include "devices/gps_receiver.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

namespace G = devices::gps;

std::string rmc(const char* hms, const char* dmy, double knots, bool with_checksum = true) {
  char body[160];
  std::snprintf(body, sizeof body, "GPRMC,%s,A,3730.000,N,12715.000,E,%.1f,0.0,%s,,,A", hms, knots, dmy);
  return with_checksum ? G::sentence(body) : "$" + std::string(body) + "\r\n";
}

// Sends a line ended by LF alone (one pass) and waits until the reader has
// parsed it, seen by `done`.
template <class Done>
bool send_and_wait(G::SerialLine& line, std::string s, Done done) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (!line.send(s + "\n")) return false;
  const uint64_t until = dashcam::mono_ms() + 3000;
  while (dashcam::mono_ms() < until) {
    if (done()) return true;
    sleep_ms(2);
  }
  return false;
}

int hwclock_calls() {
  std::string j;
  board::read_node("/board/journal.log", &j);
  int n = 0;
  for (size_t p = 0; (p = j.find("hwclock -wu", p)) != std::string::npos; ++p) ++n;
  return n;
}

std::string report() {
  std::string s;
  board::read_node(kGpsReportNode, &s);
  return s.substr(0, 1);
}

// Stops the reader at the end of a test, however it ends.
struct ReaderRun {
  ReaderRun() { started = init_gps() == 0; }
  ~ReaderRun() { deinit_gps(); }
  bool started;
};

// Sends a one-satellite cycle until the reader shows it: the reader has the
// port open and reads it.
bool wait_port_read(G::SerialLine& line) {
  const uint64_t until = dashcam::mono_ms() + 4000;
  while (dashcam::mono_ms() < until) {
    line.send(G::sentence("GPGSV,1,1,01,07,40,083,46") + "\n");
    sleep_ms(100);
    if (GetGpsSatellites() == 1) return true;
  }
  return false;
}

// A minute of the receiver's line noise, as fast as the line takes it,
// then a whole satellite cycle as a marker that all of it was read.
void noise_minute(G::SerialLine& line, int marker_sats) {
  std::mt19937 rng(12);
  for (int s = 0; s < 60; ++s) {
    ASSERT_TRUE(line.send(G::garbage_group(rng, 1710471600 + s)));
    sleep_ms(15);  // the line's buffer takes about one group at a time
  }
  // A full buffer would cut lines where no receiver cuts them.
  ASSERT_EQ(line.dropped(), 0u);
  std::string gsv = "GPGSV,1,1,0" + std::to_string(marker_sats);
  for (int i = 0; i < marker_sats; ++i) gsv += ",0" + std::to_string(i + 1) + ",40,083,46";
  ASSERT_TRUE(send_and_wait(line, G::sentence(gsv), [&] { return GetGpsSatellites() == marker_sats; }))
      << GetGpsSatellites();
}

TEST(GpsReader, FixClockNoiseAndLossOnTheBoardsLine) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  GetSystemConfig()->Run.nUtc = 81;  // +9 h
  ASSERT_EQ(board::set_wall(978307200), 0);  // 2001-01-01: a clock far off
  ReaderRun reader;
  ASSERT_TRUE(reader.started);
  sleep_ms(1200);  // the reader finds no port and waits

  G::SerialLine line(b.root());
  ASSERT_TRUE(line.ok()) << line.error();
  ASSERT_TRUE(wait_port_read(line)) << "the port found late";

  {
    SCOPED_TRACE("noise before any fix");
    noise_minute(line, 2);
    const GpsStamp s = gps_last_stamp();
    EXPECT_EQ(s.lati, 0.0f);
    EXPECT_EQ(s.longi, 0.0f);
    EXPECT_EQ(GetGpsFix(), 0);
    EXPECT_FALSE(gps_clock_was_set());
    EXPECT_EQ(hwclock_calls(), 0);
  }

  // Six passes with fix declare it: five lines leave it undeclared.
  const char* hms[] = {"025954", "025955", "025956", "025957", "025958", "025959"};
  for (int i = 0; i < 6; ++i) {
    const double knots = 10.0 + i;
    ASSERT_TRUE(send_and_wait(line, rmc(hms[i], "150324", knots),
                              [&] { return gps_last_stamp().speed == static_cast<float>(knots * 1.852); }));
    if (i == 4) {
      sleep_ms(50);
      EXPECT_EQ(GetGpsFix(), 0) << "fixed after five passes";
    }
  }
  {
    const uint64_t until = dashcam::mono_ms() + 1000;
    while (GetGpsFix() != 1 && dashcam::mono_ms() < until) sleep_ms(2);
  }
  ASSERT_EQ(GetGpsFix(), 1);
  EXPECT_EQ(report(), "0");
  EXPECT_NEAR(GetGpsSpeed(), 15 * 1.852, 1e-9);

  // A fix without a checksum does not set the clock; the next checksummed one does.
  ASSERT_TRUE(send_and_wait(line, rmc("030000", "150330", 16, false),
                            [&] { return gps_last_stamp().year == 30; }));
  EXPECT_FALSE(gps_clock_was_set());
  ASSERT_TRUE(send_and_wait(line, rmc("030000", "150324", 17), [&] { return gps_clock_was_set(); }));
  struct tm want{};
  want.tm_year = 124;
  want.tm_mon = 2;
  want.tm_mday = 15;
  want.tm_hour = 12;  // 03:00 UTC + 9 h
  const time_t local = timegm(&want);
  EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(local), 2.0);
  EXPECT_EQ(hwclock_calls(), 1);
  const GpsStamp at = gps_last_stamp();
  EXPECT_EQ(at.hour, 3);
  EXPECT_EQ(at.day, 15);
  EXPECT_EQ(at.month, 3);
  EXPECT_EQ(at.year, 24);
  EXPECT_EQ(at.dir_lati, 1);
  EXPECT_FLOAT_EQ(at.lati, 37.5f);
  EXPECT_FLOAT_EQ(at.longi, 127.25f);

  // Later fixes of another day leave the clock alone.
  ASSERT_TRUE(send_and_wait(line, rmc("180000", "010125", 18), [&] { return gps_last_stamp().year == 25; }));
  EXPECT_EQ(hwclock_calls(), 1);
  EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(local), 3.0);

  {
    SCOPED_TRACE("noise during the fix");
    noise_minute(line, 3);
    const GpsStamp s = gps_last_stamp();
    EXPECT_FLOAT_EQ(s.lati, 37.5f);
    EXPECT_FLOAT_EQ(s.longi, 127.25f);
    EXPECT_EQ(s.year, 25);
    EXPECT_EQ(hwclock_calls(), 1);
    EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(local), 4.0);
  }

  // Silence: eleven passes of a second without data lose the fix.
  const uint64_t quiet = dashcam::mono_ms();
  while (GetGpsFix() == 1 && dashcam::mono_ms() < quiet + 15000) sleep_ms(20);
  const uint64_t lost_after = dashcam::mono_ms() - quiet;
  EXPECT_EQ(GetGpsFix(), 0);
  EXPECT_GE(lost_after, 9500u);
  EXPECT_LE(lost_after, 13000u);
  EXPECT_EQ(report(), "1");
  EXPECT_EQ(GetGpsSpeed(), 0.0);
  EXPECT_EQ(GetGpsSatellites(), 0);
  EXPECT_EQ(gps_last_stamp().lati, 0.0f);
}

TEST(GpsReader, ReopenClearsTheStateButKeepsTheFix) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  G::SerialLine line(b.root());
  ASSERT_TRUE(line.ok()) << line.error();
  ReaderRun reader;
  ASSERT_TRUE(reader.started);
  ASSERT_TRUE(wait_port_read(line));
  const char* hms[] = {"100000", "100001", "100002", "100003", "100004", "100005", "100006"};
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(send_and_wait(line, rmc(hms[i], "150324", 20.0 + i),
                              [&] { return gps_last_stamp().speed == static_cast<float>((20.0 + i) * 1.852); }));
  ASSERT_EQ(GetGpsFix(), 1);
  gps_request_reopen();
  const uint64_t until = dashcam::mono_ms() + 3000;
  while (gps_last_stamp().lati != 0.0f && dashcam::mono_ms() < until) sleep_ms(5);
  EXPECT_EQ(gps_last_stamp().lati, 0.0f) << "state cleared";
  EXPECT_EQ(GetGpsFix(), 1) << "the fix stays until eleven passes without one";
  // The port works again after the reopen.
  ASSERT_TRUE(send_and_wait(line, rmc("100010", "150324", 40), [&] { return gps_last_stamp().lati == 37.5f; }));
}

TEST(GpsReader, ZoneTable) {
  const struct {
    int zone;
    int32_t offset;
  } cases[] = {{0, -39600}, {4, -28800}, {28, -7200}, {31, 0}, {34, 0}, {56, 12600}, {68, 20700},
               {81, 32400}, {85, 34200}, {98, 46800}, {-1, 0}, {99, 0}};
  for (const auto& c : cases) EXPECT_EQ(gps_zone_offset(c.zone), c.offset) << c.zone;
}

// The clock page names each zone with its offset: in every language the
// name's "(UTC+hh:mm)" is the offset this table gives the zone.
TEST(GpsReader, ZoneNamesOfTheScreensCarryTheseOffsets) {
  for (const char* lang : {"default", "Korea", "Japan", "Russia"}) {
    std::ifstream in(std::string(DASHCAM_SOURCE_DIR) + "/share/themes/" + lang + "/translation.xml");
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::regex re("UTC_TIMEZONE_(\\d{3})_STR\" value=\"\\(UTC([+-])(\\d\\d):(\\d\\d)\\)");
    int seen = 0;
    for (std::sregex_iterator it(xml.begin(), xml.end(), re), end; it != end; ++it, ++seen) {
      const int zone = std::stoi((*it)[1]);
      const int32_t secs = (std::stoi((*it)[3]) * 3600 + std::stoi((*it)[4]) * 60) * ((*it)[2] == "-" ? -1 : 1);
      EXPECT_EQ(secs, gps_zone_offset(zone)) << lang << " zone " << zone;
    }
    EXPECT_EQ(seen, 99) << lang;
  }
}

TEST(GpsReader, StampFromState) {
  GpsState s{};
  EXPECT_EQ(gps_stamp_from(s).day, 0);  // no date yet: all zero
  s.latitude = -33.5;
  s.longitude = 151.2;
  s.fix_time.tm_mday = 15;
  s.fix_time.tm_mon = 2;
  s.fix_time.tm_year = 124;
  const GpsStamp g = gps_stamp_from(s);
  EXPECT_EQ(g.dir_lati, 0);
  EXPECT_EQ(g.dir_long, 1);
  EXPECT_EQ(g.day, 15);
  EXPECT_EQ(g.month, 3);
  EXPECT_EQ(g.year, 24);
}

}  // namespace
}  // namespace fenwix
