// debug.xml (absent, malformed, each switch, several active blocks) and the
// start-up checks: the clock floor, the overlay text.
#include "DebugConfig.h"

#include <ctime>

#include "AppState.h"
#include "board/clock.h"
#include "testing/testing.h"

using cockpit::testing::journalLines;
using cockpit::testing::writeHostFile;

namespace {

// Tests the start-up steps against a simulated card. A test writes debug.xml under the board's
// root, runs loadDebugConfig and reads the switches back from the shared appState. The helpers
// func and active build the smallest document that turns one or more switches on or off. The clock
// and overlay tests work the same way, with the board's wall clock and the text file on the card
// as input.
class DebugConfigTest : public cockpit::testing::BoardTest {
 protected:
  void write(const std::string& xml) { ASSERT_TRUE(writeHostFile(at(kDebugConfigPath), xml)); }
  static std::string active(const std::string& funcs) {
    return "<debug><function name=\"active\">" + funcs + "</function></debug>";
  }
  static std::string func(const char* name, const char* enable) {
    return std::string("<func name=\"") + name + "\" enable=\"" + enable + "\"/>";
  }
};

TEST_F(DebugConfigTest, AbsentOrMalformedKeepsDefaults) {
  loadDebugConfig();
  EXPECT_EQ(appState.temperature, 0);
  EXPECT_EQ(appState.tempCheckTimeSet, 250);
  // The closing tags of "function" and "debug" are absent, so the parse fails even though the
  // "func" element itself is complete. Temperature staying 0 shows that nothing is applied from a
  // broken document.
  write("<debug><function name=\"active\"><func name=\"temperature\" enable=\"true\"/>");
  loadDebugConfig();
  EXPECT_EQ(appState.temperature, 0);
}

TEST_F(DebugConfigTest, EachSwitch) {
  // Each row pairs one attribute text with the field it ends up in, held as a member pointer so
  // that one loop can check different fields. "TRUE" and "yes" give 0 because only the exact text
  // "true" counts. For the time, 100 and -5 end at the floor of 250, 400 is kept, and "lots" is no
  // number and leaves 250.
  struct Case {
    const char* name;
    const char* enable;
    AppWord AppState::*field;
    int32_t want;
  } cases[] = {
      {"temperature", "true", &AppState::temperature, 1},
      {"temperature", "TRUE", &AppState::temperature, 0},
      {"nodelete", "true", &AppState::nodelete, 1},
      {"highTempNoCheck", "true", &AppState::highTempNoCheck, 1},
      {"versionDebug", "true", &AppState::versionDebug, 1},
      {"debugGensor", "true", &AppState::debugGensor, 1},
      {"twoMinute", "true", &AppState::twoMinute, 1},
      {"twoMinute", "yes", &AppState::twoMinute, 0},
      {"tempCheckTimeSet", "100", &AppState::tempCheckTimeSet, 250},
      {"tempCheckTimeSet", "400", &AppState::tempCheckTimeSet, 400},
      {"tempCheckTimeSet", "-5", &AppState::tempCheckTimeSet, 250},
      {"tempCheckTimeSet", "lots", &AppState::tempCheckTimeSet, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.enable);
    // The switches outlive a load, so each row starts from the defaults; otherwise a value from an
    // earlier row could pass for this row's result.
    resetAppState();
    write(active(func(c.name, c.enable)));
    loadDebugConfig();
    EXPECT_EQ(appState.*c.field, c.want);
  }
}

TEST_F(DebugConfigTest, EveryActiveBlockInOrderOthersIgnored) {
  // The two active blocks are read in document order: temperature goes to 1 and then back to 0,
  // and the time is set to 500. The later "func" without "enable" leaves that 500 alone, and the
  // one without "name" matches no switch.
  write("<debug>"
        "<function name=\"active\">" + func("temperature", "true") + func("tempCheckTimeSet", "500") + "</function>"
        "<function name=\"inactive\">" + func("nodelete", "true") + "</function>"
        "<function name=\"active\">" + func("temperature", "false") + func("versionDebug", "true") +
        "<func name=\"tempCheckTimeSet\"/><func enable=\"true\"/></function>"
        "</debug>");
  loadDebugConfig();
  EXPECT_EQ(appState.temperature, 0) << "the last value wins";
  EXPECT_EQ(appState.versionDebug, 1);
  EXPECT_EQ(appState.nodelete, 0);
  EXPECT_EQ(appState.tempCheckTimeSet, 500) << "a missing value keeps the current one";
}

TEST_F(DebugConfigTest, WrongRootIsStillApplied) {
  // The root's name is not a condition: an active block below "settings" counts as well.
  write("<settings><function name=\"active\">" + func("debugGensor", "true") + "</function></settings>");
  loadDebugConfig();
  EXPECT_EQ(appState.debugGensor, 1);
}

TEST_F(DebugConfigTest, EntitiesAndExternalFilesAreNotExpanded) {
  // The external file and the internal entity both hold "true", so expanding either one would turn
  // its switch on.
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/Configs/true.txt"), "true"));
  write("<?xml version=\"1.0\"?><!DOCTYPE debug [<!ENTITY t SYSTEM \"true.txt\"><!ENTITY i \"true\">]>"
        "<debug><function name=\"active\"><func name=\"temperature\" enable=\"&t;\"/>"
        "<func name=\"nodelete\" enable=\"&i;\"/></function></debug>");
  loadDebugConfig();
  EXPECT_EQ(appState.temperature, 0);
  EXPECT_EQ(appState.nodelete, 0);
}

TEST_F(DebugConfigTest, ClockBeforeJuly2013IsMovedThere) {
  struct tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 113, 5 and 30 mean 30 June 2013, here at 23:59,
  // one minute below the floor.
  tm.tm_year = 113;
  tm.tm_mon = 5;
  tm.tm_mday = 30;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  ASSERT_EQ(board::set_wall(timegm(&tm)), 0);
  EXPECT_EQ(resetInvalidClock(), 0);
  // The clock keeps running between the call and this read, hence the tolerance of 3 seconds.
  EXPECT_NEAR(board::wall_time(), 1372636800, 3);  // 2013-07-01 00:00:00
  EXPECT_EQ(journalLines("/sbin/hwclock -uw").size(), 1u);
  tm.tm_mon = 6;
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = 0;
  // One minute past the floor, 1372636800 + 60 = 1372636860, is a valid time and must stay.
  ASSERT_EQ(board::set_wall(timegm(&tm) + 60), 0);
  EXPECT_EQ(resetInvalidClock(), 0);
  EXPECT_NEAR(board::wall_time(), 1372636860, 3);
  // Still the single call from the first correction: a valid clock is not written to the hardware
  // clock again.
  EXPECT_EQ(journalLines("/sbin/hwclock").size(), 1u);
}

TEST_F(DebugConfigTest, OverlayTextFromTheCardOrTheProductName) {
  char text[kOverlayTextSize];
  setOverlayString(text);
  EXPECT_STREQ(text, kDefaultOverlayText);
  // An empty file counts like an absent one and gives the product name.
  ASSERT_TRUE(writeHostFile(at(kOverlayTextPath), ""));
  setOverlayString(text);
  EXPECT_STREQ(text, kDefaultOverlayText);
  ASSERT_TRUE(writeHostFile(at(kOverlayTextPath), "FLEET 42\nsecond line\n"));
  setOverlayString(text);
  EXPECT_STREQ(text, "FLEET 42");
  // 40 characters are cut to 20, which leaves room for the terminator in the 32-byte buffer.
  ASSERT_TRUE(writeHostFile(at(kOverlayTextPath), std::string(40, 'X')));
  setOverlayString(text);
  EXPECT_STREQ(text, std::string(20, 'X').c_str());
}

}  // namespace
