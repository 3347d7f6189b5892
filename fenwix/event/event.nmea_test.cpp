// The NMEA parser, one table: each case feeds its lines into a fresh state
// (or one already holding the reference fix) and checks what the state
// holds afterwards. Lines ending in "*CS" get their checksum computed here.
#include "event/event.nmea.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenwix {
namespace {

// Marks a double that a case leaves unchecked. Zero could not serve, because the refusal cases
// check for a latitude of exactly 0. NaN is unequal even to itself, so the test must ask
// std::isnan rather than compare.
constexpr double kAny = NAN;

// Replaces a closing "*CS" with the computed checksum. Any other line passes through unchanged,
// which lets cases hand the parser a fixed, wrong, malformed or absent checksum.
std::string with_checksum(std::string line) {
  const size_t star = line.rfind("*CS");
  if (star == std::string::npos || star + 3 != line.size()) return line;
  uint8_t sum = 0;
  // The sum starts after "$" and stops before "*". For "$A*CS" it covers only 'A', 0x41, and the
  // result is "$A*41".
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<uint8_t>(line[i]);
  char hh[3];
  std::snprintf(hh, sizeof hh, "%02X", sum);
  return line.substr(0, star + 1) + hh;
}

// The reference fix: a receiver's fix on 15 March 2024.
const char* const kRef = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W*64";

// What a case expects of the state after its last line. A default Expect checks nothing; for hms
// and dmy the first element alone decides whether all three are compared, so fill them whole or
// not at all.
struct Expect {
  int status = -1;      // -1: not checked
  double lat = kAny, lon = kAny, speed = kAny;
  int sats = -1;
  int hms[3] = {-1, -1, -1};
  int dmy[3] = {-1, -1, -1};  // day, month 0..11, years since 1900
  int last_result = -1;       // 0: the last line refused; 1: taken
};

// The lines run in order on one state, so a later line can build on or replace what an earlier one
// stored.
struct Case {
  const char* name;
  bool seeded;  // starts from kRef
  std::vector<std::string> lines;
  Expect e;
};

// Sets only time and date and leaves the other checks off. Each list may hold at most three
// values, since nothing bounds the index.
Expect E(std::initializer_list<int> hms, std::initializer_list<int> dmy) {
  Expect e;
  int i = 0;
  for (int v : hms) e.hms[i++] = v;
  i = 0;
  for (int v : dmy) e.dmy[i++] = v;
  return e;
}

// Builds the table. Most blocks copy an expectation and alter only what their sentence should
// change; add takes it by value, so one block can reuse it for several cases.
std::vector<Case> cases() {
  std::vector<Case> c;
  auto add = [&](const char* name, bool seeded, std::vector<std::string> lines, Expect e) {
    c.push_back({name, seeded, std::move(lines), e});
  };
  Expect ref = E({12, 35, 19}, {15, 2, 124});
  ref.status = 1;
  // The field packs degrees and minutes together: 4807.038 is 48 degrees and 7.038 minutes, and 48
  // + 7.038 / 60 = 48.1173.
  ref.lat = 48.1173;
  ref.lon = 11.0 + 31.0 / 60.0;
  // RMC gives knots and the state holds km/h: 22.4 * 1.852 = 41.4848.
  ref.speed = 22.4 * 1.852;
  ref.last_result = 1;
  add("RMC, 12 fields, GP talker, into a cleared state", false, {kRef}, ref);
  add("RMC, 13 fields (NMEA 2.3 mode field)", false,
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W,A*CS"}, ref);
  {
    Expect e = ref;
    e.lat = -48.1173;
    e.lon = -(11.0 + 31.0 / 60.0);
    add("south and west are negative", false, {"$GPRMC,123519,A,4807.038,S,01131.000,W,022.4,084.4,150324,,*CS"}, e);
  }
  {
    // The sentence says 12:35:20 while the reference holds 12:35:19, so a parser that took the
    // time under status V would fail here.
    Expect e = ref;
    e.status = 0;
    add("status V clears only the status", true, {"$GPRMC,123520,V,,,,,,,150324,,,N*CS"}, e);
  }
  {
    // The state starts cleared, so status 0 and latitude 0 show that nothing was stored. The same
    // text with "*64" is the accepted reference sentence.
    Expect e;
    e.status = 0;
    e.lat = 0;
    e.last_result = 0;
    add("a wrong checksum refuses the sentence", false,
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W*65"}, e);
    add("a malformed checksum likewise", false,
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W*6"}, e);
    add("text after the checksum likewise", false,
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W*64X"}, e);
  }
  add("no checksum: taken", false, {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W"}, ref);
  {
    Expect e = E({0, 0, 5}, {1, 0, 125});
    add("midnight on 31 December: the new day and the new year", false,
        {"$GPRMC,235959,A,4807.038,N,01131.000,E,0.0,0.0,311224,,*CS", "$GPRMC,000005,A,4807.038,N,01131.000,E,0.0,0.0,010125,,*CS"},
        e);
  }
  {
    // The seed holds 2024; the date 020130 must move tm_year to 130, which is 2030.
    Expect e = E({8, 0, 0}, {2, 0, 130});
    add("the year follows every valid date", true, {"$GNRMC,080000.00,A,4807.038,N,01131.000,E,0.0,,020130,,,A*CS"}, e);
  }
  {
    // Latitude 1030.000 is 10 + 30 / 60 = 10.5, unlike the seed's 48.1173, so the position is seen
    // to be taken. In each line only one of time and date is bad, yet the good one must be left
    // out too.
    Expect e = ref;  // time and date stay with the reference
    e.lat = 10.5;
    add("hour 25: neither time nor date taken, the position is", true,
        {"$GPRMC,253000,A,1030.000,N,01131.000,E,022.4,084.4,160324,,*CS"}, e);
    add("31 February: neither taken", true, {"$GPRMC,120000,A,1030.000,N,01131.000,E,022.4,084.4,310224,,*CS"}, e);
    add("a short date: neither taken", true, {"$GPRMC,120000,A,1030.000,N,01131.000,E,022.4,084.4,1603,,*CS"}, e);
  }
  {
    Expect e = E({12, 0, 0}, {29, 1, 124});
    add("29 February of a leap year", false, {"$GPRMC,120000,A,4807.038,N,01131.000,E,0,0,290224,,*CS"}, e);
  }
  {
    // An empty speed field stores 0, while empty coordinates, time and date leave the stored
    // values.
    Expect e = ref;
    e.speed = 0;
    add("empty fields: status A keeps position and time, speed 0", true, {"$GPRMC,,A,,,,,,,,,,*CS"}, e);
  }
  {
    // The seed already holds the expected latitude. A parser that accepted 1007.038 despite the X,
    // or read 1e3 as 1000, would move it to about 10 degrees.
    Expect e = ref;
    add("a number with junk in it leaves the stored value", true,
        {"$GPRMC,123519,A,48a7.038,N,01131.000,E,022.4,084.4,150324,,*CS"}, e);
    add("a hemisphere other than N/S leaves it", true,
        {"$GPRMC,123519,A,1007.038,X,01131.000,E,022.4,084.4,150324,,*CS"}, e);
    add("minutes of 60 or more leave it", true, {"$GPRMC,123519,A,1060.000,N,01131.000,E,022.4,084.4,150324,,*CS"}, e);
    add("an exponent is no plain decimal", true, {"$GPRMC,123519,A,1e3,N,01131.000,E,022.4,084.4,150324,,*CS"}, e);
  }
  {
    Expect e;
    e.status = 0;
    e.last_result = 0;
    // This line comes to 189 characters against kNmeaMaxLine of 164. Its checksum is correct, so
    // the length alone must refuse it.
    std::string longline = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W," + std::string(120, '0') + "*CS";
    add("an over-long line is refused", false, {longline}, e);
    // Forty extra fields pass the limit of 32, while the line stays at 96 characters and so does
    // not trip the length limit first.
    std::string many = "$GPGSV,1,1,04";
    for (int i = 0; i < 40; ++i) many += ",1";
    add("more fields than any sentence has: refused", false, {many + "*CS"}, e);
    add("a lower-case address is no address", false, {"$gprmc,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,,*CS"}, e);
    add("RMC with too few fields", false, {"$GPRMC,123519,A,4807.038,N,01131.000,E*CS"}, e);
    add("an address outside the table", false, {"$GPXYZ,1,2,3*CS"}, e);
  }
  {
    // The GLL line carries 10 degrees north and 20 east, and the ZDA line a date in 2002, so
    // decoding either would disturb the reference values.
    Expect e = ref;
    e.last_result = 1;
    add("GGA, GLL, VTG, ZDA and PGRME are taken and change nothing", true,
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", "$GPGLL,1000.000,N,02000.000,E,123519,A*CS",
         "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*CS", "$GPZDA,201530.00,04,07,2002,00,00*CS", "$PGRME,15.0,M,45.0,M,25.0,M*CS"},
        e);
  }
  {
    Expect e;
    e.status = 1;
    e.lat = 47.0 + 17.11437 / 60.0;
    e.lon = 8.0 + 33.91522 / 60.0;
    e.speed = 0.004 * 1.852;
    e.hms[0] = 8;
    e.hms[1] = 35;
    e.hms[2] = 59;
    e.dmy[0] = 9;
    e.dmy[1] = 11;
    e.dmy[2] = 102;
    add("GN talker, multi-constellation receiver (fractional seconds)", false,
        {"$GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A*49"}, e);
  }
  {
    Expect e = ref;
    add("BD talker RMC", false, {"$BDRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,,*CS"}, e);
  }
  // Satellites in view.
  auto sats = [](int n) {
    Expect e;
    e.sats = n;
    return e;
  };
  add("GSV cycle of one sentence", false, {"$GPGSV,1,1,03,01,40,083,46,02,17,308,41,12,07,344,39*CS"}, sats(3));
  add("GSV cycle of two (the classic example's first part alone is not whole)", false,
      {"$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75"}, sats(0));
  // The parts hold 4 + 4 + 2 = 10 entries, and the two with PRN 0 are not counted.
  add("GSV cycle of three, ten satellites, two with PRN 0", false,
      {"$GPGSV,3,1,10,01,40,083,46,00,17,308,41,12,07,344,39,14,22,228,45*CS",
       "$GPGSV,3,2,10,15,40,083,46,16,17,308,41,00,07,344,39,18,22,228,45*CS", "$GPGSV,3,3,10,19,40,083,46,20,17,308,41*CS"},
      sats(8));
  add("GSV cycle of four, thirteen satellites", false,
      {"$GPGSV,4,1,13,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45*CS",
       "$GPGSV,4,2,13,05,40,083,46,06,17,308,41,07,07,344,39,08,22,228,45*CS",
       "$GPGSV,4,3,13,09,40,083,46,10,17,308,41,11,07,344,39,12,22,228,45*CS", "$GPGSV,4,4,13,13,40,083,46*CS"},
      sats(13));
  // All three PRNs are non-zero, so it is the azimuths that bring the count to 0.
  add("a cycle in which every azimuth is 0 counts nothing", false,
      {"$GPGSV,1,1,03,01,40,000,46,02,17,000,41,12,07,000,39*CS"}, sats(0));
  add("a cycle with a part missing is not taken", false,
      {"$GPGSV,1,1,02,01,40,083,46,02,17,308,41*CS", "$GPGSV,3,1,10,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45*CS",
       "$GPGSV,3,3,10,09,40,083,46,10,17,308,41*CS"},
      sats(2));
  add("talkers are summed: GPS 4 + GLONASS 3 + Galileo 2 + BeiDou 1", false,
      {"$GPGSV,1,1,04,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45*CS",
       "$GLGSV,1,1,03,65,40,083,46,66,17,308,41,67,07,344,39*CS", "$GAGSV,1,1,02,301,40,083,46,302,17,308,41*CS",
       "$BDGSV,1,1,01,201,40,083,46*CS"},
      sats(10));
  // Kept as separate talkers, the two cycles would sum to 3.
  add("BD and GB are one system: the later cycle replaces the earlier", false,
      {"$BDGSV,1,1,02,201,40,083,46,202,40,083,46*CS", "$GBGSV,1,1,01,203,40,083,46*CS"}, sats(1));
  // The second GP cycle replaces 4 with 1 and GLONASS keeps its 3, giving 4; adding the cycles up
  // would give 8.
  add("a talker's new cycle replaces only its own count", false,
      {"$GPGSV,1,1,04,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45*CS",
       "$GLGSV,1,1,03,65,40,083,46,66,17,308,41,67,07,344,39*CS", "$GPGSV,1,1,01,01,40,083,46*CS"},
      sats(4));
  // GPS has 16 and GLONASS 8; the sum of 24 is held at kGpsMaxSatellites.
  add("the sum stays within the table", false,
      {"$GPGSV,4,1,16,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45*CS",
       "$GPGSV,4,2,16,05,40,083,46,06,17,308,41,07,07,344,39,08,22,228,45*CS",
       "$GPGSV,4,3,16,09,40,083,46,10,17,308,41,11,07,344,39,12,22,228,45*CS",
       "$GPGSV,4,4,16,13,40,083,46,14,17,308,41,15,07,344,39,16,22,228,45*CS",
       "$GLGSV,2,1,08,65,40,083,46,66,17,308,41,67,07,344,39,68,22,228,45*CS",
       "$GLGSV,2,2,08,69,40,083,46,70,17,308,41,71,07,344,39,72,22,228,45*CS"},
      sats(20));
  // The header announces three satellites, but the count follows the complete groups of four
  // fields: the last has only PRN and elevation.
  add("an incomplete last group of four is left out", false, {"$GPGSV,1,1,03,01,40,083,46,02,17,308,41,12,07*CS"}, sats(2));
  add("empty elevation and SNR fields count", false, {"$GPGSV,1,1,02,01,,083,,02,,308,*CS"}, sats(2));
  add("a GSV of three fields clears its talker", false,
      {"$GPGSV,1,1,02,01,40,083,46,02,17,308,41*CS", "$GPGSV,1,1*CS"}, sats(0));
  {
    // Each kRef is one RMC epoch. With kNmeaTalkerAge at 3, the fourth epoch drops the talker and
    // the third still keeps it.
    Expect e = sats(0);
    add("a talker silent for more than three fixes drops out", false,
        {"$GLGSV,1,1,01,65,40,083,46*CS", kRef, kRef, kRef, kRef}, e);
    Expect k = sats(1);
    add("...but not after three", false, {"$GLGSV,1,1,01,65,40,083,46*CS", kRef, kRef, kRef}, k);
  }
  return c;
}

// Absorbs rounding in the minutes and knots conversions; 1e-6 degrees of latitude is about 0.1 m.
// NaN never counts as near, so unchecked values must be filtered out first.
bool near(double a, double b) { return std::fabs(a - b) < 1e-6; }

// Runs each case on its own zeroed state. Value checks use EXPECT so one case can report several
// mismatches; a failed seed uses ASSERT and ends the whole table.
TEST(NmeaParser, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    GpsState s{};
    if (c.seeded) {
      ASSERT_NE(gps_parse_sentence(kRef, &s), 0u);
    }
    uint32_t r = 0;
    // r is overwritten by each line, so last_result speaks for the final one only. The temporary
    // string lives until the call returns, which keeps its c_str() valid.
    for (const std::string& l : c.lines) r = gps_parse_sentence(with_checksum(l).c_str(), &s);
    const Expect& e = c.e;
    if (e.status >= 0) {
      EXPECT_EQ(s.status, e.status);
    }
    if (!std::isnan(e.lat)) {
      EXPECT_TRUE(near(s.latitude, e.lat)) << s.latitude << " vs " << e.lat;
    }
    if (!std::isnan(e.lon)) {
      EXPECT_TRUE(near(s.longitude, e.lon)) << s.longitude << " vs " << e.lon;
    }
    if (!std::isnan(e.speed)) {
      EXPECT_TRUE(near(s.speed, e.speed)) << s.speed << " vs " << e.speed;
    }
    if (e.sats >= 0) {
      EXPECT_EQ(s.satellites, e.sats);
    }
    if (e.hms[0] >= 0) {
      EXPECT_EQ(s.fix_time.tm_hour, e.hms[0]);
      EXPECT_EQ(s.fix_time.tm_min, e.hms[1]);
      EXPECT_EQ(s.fix_time.tm_sec, e.hms[2]);
    }
    if (e.dmy[0] >= 0) {
      EXPECT_EQ(s.fix_time.tm_mday, e.dmy[0]);
      EXPECT_EQ(s.fix_time.tm_mon, e.dmy[1]);
      EXPECT_EQ(s.fix_time.tm_year, e.dmy[2]);
    }
    if (e.last_result == 0) {
      EXPECT_EQ(r, 0u);
    }
    if (e.last_result == 1) {
      EXPECT_NE(r & GPS_SENTENCE_TAKEN, 0u);
    }
  }
}

// Compares the whole state, including the ages and pending GSV cycles that the table does not look
// at.
TEST(NmeaParser, RefusedSentenceLeavesTheStateByteForByte) {
  GpsState s{};
  ASSERT_NE(gps_parse_sentence(kRef, &s), 0u);
  // Fills the satellite tables as well, so that a refused GSV has something to damage.
  ASSERT_NE(gps_parse_sentence(with_checksum("$GPGSV,1,1,02,01,40,083,46,02,17,308,41*CS").c_str(), &s), 0u);
  const GpsState before = s;
  // Besides full sentences with values unlike the stored ones, the list has lines that end early:
  // no "$", no address, or a "*" without digits.
  for (const char* bad : {"$GPRMC,000000,A,0000.000,S,00000.000,W,999.0,0,010199,,*00", "$GPGSV,1,1,00*00", "", "$", "$*",
                          "$GPRMC", "$GPRMC,*", "$GPGSV,9,9,99,*FF"})
    EXPECT_EQ(gps_parse_sentence(bad, &s), 0u) << bad;
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
}

// The time bit and the checksum bit are independent: a caller that wants only checksummed time
// must test both.
TEST(NmeaParser, ChecksummedFixWithTimeIsMarkedForTheClock) {
  GpsState s{};
  const uint32_t r = gps_parse_sentence(kRef, &s);
  EXPECT_NE(r & GPS_SENTENCE_CHECKED, 0u);
  EXPECT_NE(r & GPS_CHANGE_TIME, 0u);
  const uint32_t bare = gps_parse_sentence("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,150324,003.1,W", &s);
  EXPECT_EQ(bare & GPS_SENTENCE_CHECKED, 0u);
  // The time equals the one already stored, yet the bit is set: it reports that a valid time
  // arrived, not that the value differs.
  EXPECT_NE(bare & GPS_CHANGE_TIME, 0u);
  EXPECT_EQ(gps_parse_sentence(with_checksum("$GPRMC,123519,V,,,,,,,150324,,*CS").c_str(), &s) & GPS_CHANGE_TIME, 0u);
}

// The line end follows the checksum digits directly. It must not count as text after the checksum,
// which would refuse the sentence as "*64X" is refused.
TEST(NmeaParser, LineEndEndsTheSentence) {
  GpsState s{};
  EXPECT_NE(gps_parse_sentence((std::string(kRef) + "\r\n").c_str(), &s) & GPS_SENTENCE_CHECKED, 0u);
  EXPECT_EQ(s.status, 1);
}

}  // namespace
}  // namespace fenwix
