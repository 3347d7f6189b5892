// The software watchdog: enter, leave, and the report of an overrun section.
#include "system/system.io.wdt.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fenwix {
namespace {

TEST(Watchdog, ReportsASectionOnTheCheckThatPassesItsLimit) {
  watchdog_init();
  watchdog_enter(CRITICAL_SECTION_RECORD_NORMAL, 18);
  for (int i = 1; i <= 18; ++i) {
    watchdog_check();
    ASSERT_EQ(watchdog_last_report(), "") << "check " << i;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(watchdog_check(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n################# WATCHDOG : CRITICAL_SECTION_RECORD_NORMAL [19] #################\n\n");
}

TEST(Watchdog, LeavingBeforeTheLimitPreventsTheReport) {
  watchdog_init();
  watchdog_enter(5, 18);
  for (int i = 0; i < 10; ++i) watchdog_check();
  watchdog_leave(5);
  for (int i = 0; i < 30; ++i) {
    watchdog_check();
    ASSERT_EQ(watchdog_last_report(), "");
  }
}

// Entering again restarts the count; sections outside 0..7 change nothing.
TEST(Watchdog, ReEnterRestartsAndBadSectionsAreIgnored) {
  watchdog_init();
  EXPECT_EQ(watchdog_enter(9, 5), 0);
  EXPECT_EQ(watchdog_enter(-1, 5), 0);
  EXPECT_EQ(watchdog_leave(8), 0);
  for (int i = 0; i < 10; ++i) watchdog_check();
  EXPECT_EQ(watchdog_last_report(), "");
  watchdog_enter(3, 2);
  watchdog_check();
  watchdog_check();
  watchdog_enter(3, 2);  // again: count back to 0
  watchdog_check();
  watchdog_check();
  EXPECT_EQ(watchdog_last_report(), "");
  watchdog_check();
  EXPECT_NE(watchdog_last_report().find("CRITICAL_SECTION_ENCODER_VPUSH [3]"), std::string::npos);
}

// The first overrun section in table order ends the round: one line per check.
TEST(Watchdog, OneReportPerCheckLowestSectionFirst) {
  watchdog_init();
  watchdog_enter(6, 0);
  watchdog_enter(2, 0);
  testing::internal::CaptureStderr();
  watchdog_check();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CRITICAL_SECTION_ENCODER_POLL [1]"), std::string::npos) << err;
  EXPECT_EQ(err.find("RECORD_EVENT"), std::string::npos) << err;
  // Section 6 was not counted in that round.
  watchdog_leave(2);
  watchdog_check();
  EXPECT_NE(watchdog_last_report().find("CRITICAL_SECTION_RECORD_EVENT [1]"), std::string::npos);
}

TEST(Watchdog, SectionNames) {
  const char* names[] = {"CRITICAL_SECTION_SYSTEM",         "CRITICAL_SECTION_ENCODER",
                         "CRITICAL_SECTION_ENCODER_POLL",   "CRITICAL_SECTION_ENCODER_VPUSH",
                         "CRITICAL_SECTION_ENCODER_APUSH",  "CRITICAL_SECTION_RECORD_NORMAL",
                         "CRITICAL_SECTION_RECORD_EVENT",   "CRITICAL_SECTION_UNKNOW"};
  for (int i = 0; i < kWatchdogSections; ++i) EXPECT_STREQ(watchdog_section_name(i), names[i]);
}

// Writers enter and leave their own sections from their own threads while a
// checker runs; nothing is lost or torn.
TEST(Watchdog, SectionsAreSafeAcrossThreads) {
  watchdog_init();
  std::vector<std::thread> ts;
  for (int s = 5; s <= 7; ++s)
    ts.emplace_back([s] {
      for (int i = 0; i < 2000; ++i) {
        watchdog_enter(s, 1000000);
        watchdog_leave(s);
      }
    });
  for (int i = 0; i < 2000; ++i) watchdog_check();
  for (auto& t : ts) t.join();
  EXPECT_EQ(watchdog_last_report(), "");
}

}  // namespace
}  // namespace fenwix
