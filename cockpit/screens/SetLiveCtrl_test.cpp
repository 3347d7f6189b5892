// The live view's side of the recorder's reports: echoes, record state and
// LEDs, backlight, arrows and the parking-event window.
#include "screens/SetLiveCtrl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "DeviceNodes.h"
#include "board/clock.h"
#include "screens/MainMenuCtrl.h"
#include "screens/RecordingNames.h"
#include "testing/screens.h"

namespace {

namespace M = dashcam;
using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;

class LiveReports : public cockpit::testing::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    startMenu("ready");
  }
  std::string node(const char* n) { return readHostFile(at(n)); }
};

// Every switch ends with the echo; the prompts, backlight and GPS power as
// the ignition calls for.
TEST_F(LiveReports, DriveAndParkingReportsAreEchoedWithTheirEffects) {
  struct Case {
    const char* status;
    int acc;
    int32_t echo;
    int recordMode, lcdOn, recordStatus;
    const char* gps;
  } cases[] = {
      {"parking", 0, M::MSG_UI_SWITCH_PARK_CFM, 2, 0, 7, nullptr},
      {"drive", 1, M::MSG_UI_SWITCH_NOR_CFM, 1, 1, 7, "1\n"},  // backlight back on, GPS powered
      {"parking", 1, M::MSG_UI_SWITCH_PARK_CFM, 2, 1, 7, nullptr},  // ACC on: the display stays
      {"drive", 0, M::MSG_UI_SWITCH_NOR_CFM, 1, 1, 7, "1\n"},  // driving reported with ACC off: echo only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " acc " + std::to_string(c.acc));
    appState.accOn = c.acc;
    report(c.status);
    const auto msgs = sent();
    EXPECT_TRUE(has(msgs, c.echo, 0));
    EXPECT_EQ(appState.recordMode, c.recordMode);
    EXPECT_EQ(appState.lcdOn, c.lcdOn);
    EXPECT_EQ(live_->recordStatusOf(), c.recordStatus);
    if (c.gps) EXPECT_EQ(node(nodes::kGpsEnable), c.gps);
  }
  // The parking report with ACC off sets stage 2: the next time-out turns
  // the backlight off at once.
  EXPECT_EQ(appState.timeOutStage, 2);
}

// The record indicator and the LEDs follow the files (LED patterns 2, 2).
TEST_F(LiveReports, RecordReportsSetTheIndicatorAndTheLeds) {
  struct Case {
    int mode;
    const char* value;
    int status;
    const char *front, *rear;
  } cases[] = {
      {1, "nor", 0, "1\n", "1\n"},   {1, "evt", 4, "3\n", "3\n"},    {1, "evtend", 4, "1\n", "1\n"},
      {2, "mot", 2, "3\n", "3\n"},   {2, "motend", 7, "1\n", "1\n"}, {2, "evt", 4, "3\n", "3\n"},
      {2, "evtend", 7, "1\n", "1\n"}, {2, "norend", 7, "1\n", "1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " mode " + std::to_string(c.mode));
    appState.recordMode = c.mode;
    report("rec", c.value);
    EXPECT_EQ(live_->recordStatusOf(), c.status);
    EXPECT_EQ(node(nodes::kFrontLed), c.front);
    EXPECT_EQ(node(nodes::kRearLed), c.rear);
  }
  // The next refresh draws it: the state text and the ball.
  live_->recordStatusOf();
  report("rec", "evt");
  live_->refreshTimeOut();
  ASSERT_TRUE(waitUntil([&] { return live_->isIdle(); }));
  MMSWidget* text = live_->topWindowOf()->findWidget("live_view_state_1");
  MMSWidget* ball = live_->topWindowOf()->findWidget("rec_icon");
  EXPECT_EQ(text->getText(), "LIVEVIEW_EVT_RECORD");
  EXPECT_EQ(ball->getImage(MMSLOOK_NORMAL), "share/images/live/LIVE-yellow-ball.png");
}

TEST_F(LiveReports, LaneReportsDrawAndClearTheArrows) {
  MMSWidget* l = live_->bodyWindowOf()->findWidget("ldws_warn_left");
  MMSWidget* r = live_->bodyWindowOf()->findWidget("ldws_warn_right");
  struct Case {
    const char *status, *value, *left, *right;
  } cases[] = {
      {"ldwarning", "1", "share/images/live/live-ldws-p-l.png", ""},
      {"ldwarning", "2", "", "share/images/live/live-ldws-p-r.png"},
      {"ldwarning", "3", "", "share/images/live/live-ldws-p-r.png"},  // draws nothing new
      {"ldenable", "1", "", ""},
      {"ldwarning", "1", "share/images/live/live-ldws-p-l.png", ""},
      {"ldenable", "0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.value);
    live_->runRecordEvent(c.status, c.value);
    ASSERT_TRUE(waitUntil([&] { return live_->isIdle(); }));
    EXPECT_EQ(l->getImage(MMSLOOK_NORMAL), c.left);
    EXPECT_EQ(r->getImage(MMSLOOK_NORMAL), c.right);
  }
}

// Events recorded while parked are offered when driving resumes; the window
// holds every event file named in it, whether the file's name is of the
// report's second or of the second before.
TEST_F(LiveReports, ParkingEventsAreOfferedWithAWindowHoldingEveryFile) {
  const time_t t0 = 1798000000;  // 2026-12-23
  ASSERT_EQ(board::set_wall(t0), 0);
  appState.accOn = 0;
  appState.modeSwitchPending = 1;
  report("parking");
  EXPECT_EQ(appState.modeSwitchPending, 0);
  std::filesystem::create_directories(at("/mnt/SD0/Event"));
  auto fileAt = [&](time_t t) {
    char name[64];
    const struct tm tm = board::wall_tm_at(t);
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S_EVT_P1.AVI", &tm);
    writeHostFile(at(std::string("/mnt/SD0/Event/") + name), "x");
    return std::string(name);
  };
  // An event in the parking second is not counted (nor its file offered).
  report("rec", "evt");
  std::vector<std::string> want;
  for (time_t dt : {5, 9, 14}) {
    ASSERT_EQ(board::set_wall(t0 + dt), 0);
    report("rec", "evt");
    // The first file is named a second before its report.
    want.push_back(fileAt(t0 + dt - (dt == 5 ? 1 : 0)));
  }
  EXPECT_EQ(live_->parkingEventTimes().size(), 3u);
  // Driving: an event while driving never enters the list.
  ASSERT_EQ(board::set_wall(t0 + 20), 0);
  appState.accOn = 1;
  report("rec", "evt");
  appState.modeSwitchPending = 1;
  report("drive");
  EXPECT_EQ(appState.modeSwitchPending, 0);
  EXPECT_EQ(recnames::filesInWindow("/mnt/SD0/Event", live_->eventsFrom(), live_->eventsTo()), want);
  MMSWindow* offer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (offer = appContext.popupCtrl->currentWindow()) != nullptr; }));
  EXPECT_EQ(offer->getName(), "popup_event_count_window");
  // "Yes": the menu is asked for that window (the browser is not built, so
  // the live picture stays).
  live_->evtCountCallback(true);
  EXPECT_EQ(menu_->lastEventsFrom, live_->eventsFrom());
  EXPECT_EQ(menu_->lastEventsTo, live_->eventsTo());
  EXPECT_TRUE(live_->bodyWindowOf()->isShown());
}

TEST(RecordingNames, NameTimesAndTheBrowsersPattern) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"20261223-101520_EVT_P1.AVI", true}, {"20261223-101520_evt_p1.avi", true}, {"20261223-101520_NOR_D2.AVI", true},
      {"20261223-101520_EVT_P1.AVI.tmp", false}, {"2026122-101520_EVT_P1.AVI", false}, {"20261323-101520_EVT_P1.AVI", false},
      {"../../etc/passwd", false},
  };
  for (const Case& c : cases) {
    time_t t = 0;
    EXPECT_EQ(recnames::nameTime(c.name, &t), c.ok) << c.name;
  }
  time_t t = 0;
  ASSERT_TRUE(recnames::nameTime("20261223-101520_EVT_P1.AVI", &t));
  const struct tm tm = board::wall_tm_at(t);
  EXPECT_EQ(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec, 101520) << "the board clock's own base";
}

}  // namespace
