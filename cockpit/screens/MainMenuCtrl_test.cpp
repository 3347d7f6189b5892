// The main menu and the live view through injected touches, their reports
// and the display time-out, read back through the GUI layer's test hooks
// and the control queue on fenwix's side.
#include "screens/MainMenuCtrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "board/clock.h"
#include "gui/testing.h"
#include "mmswindowmanager.h"
#include "screens/SetBrowseCtrl.h"
#include "screens/SetLiveCtrl.h"
#include "screens/SetLdwsCtrl.h"
#include "testing/screens.h"

namespace {

namespace fs = std::filesystem;
namespace M = dashcam;
using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;

class MenuTest : public cockpit::testing::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    startMenu("drive");
  }
  // Taps a widget and waits until its screen has handled it.
  void tap(MMSWidget* w) {
    ASSERT_NE(nullptr, w);
    auto [x, y] = centre(w);
    // Not while the live view runs a command of its own (its refresh): a
    // touch then waits 50 ms at most and is dropped.
    auto idle = [&] {
      return live_->isIdle() && !menu_->inputTimer->isRunning() && !menu_->commandTimerOf()->isRunning();
    };
    ASSERT_TRUE(waitUntil(idle));
    gui::testing::tap(x, y);
    // Once the touch is handled its command is under way (busy until done).
    ASSERT_TRUE(gui::testing::wait_idle());
    ASSERT_TRUE(waitUntil(idle));
  }
  MMSWidget* liveButton(const char* n) { return live_->bottomWindowOf()->findWidget(n); }
  MMSWidget* menuButton(const char* n) { return menu_->window()->findWidget(n); }
  std::string look(MMSWidget* w) { return w->getImage(MMSLOOK_NORMAL); }
  SysInfo storedSettings() {
    SysInfo r{};
    const std::string bytes = readHostFile(at(settings::kSysEnvPath));
    if (bytes.size() >= 4 + sizeof r) std::memcpy(&r, bytes.data() + 4, sizeof r);
    return r;
  }
};

TEST_F(MenuTest, TheTreeIsBuiltInItsOrderAndTheLiveViewTakesOver) {
  std::vector<std::string> names;
  for (BaseCtrl* c : appContext.ctrlList) names.push_back(c->ctrlName);
  EXPECT_EQ(names, (std::vector<std::string>{"MainMenuCtrl", "SetLiveCtrl", "SetCamMenuCtrl", "SetVoiceCtrl",
                                             "SetMemoryCtrl", "SetSystemCtrl", "SetSystemCtrl2", "SetClockCtrl",
                                             "SetLEDCtrl", "SetLCDCtrl", "SetTouchCtrl", "SetBrowseCtrl", "SetPlayerCtrl",
                                             "ImgViewerCtrl", "SetInfoCtrl", "SetLdwsCtrl"}));
  EXPECT_EQ(appContext.liveCtrl.load(), live_);
  EXPECT_EQ(appContext.menuCtrl.load(), menu_);
  EXPECT_FALSE(menu_->window()->isShown()) << "the live view has the display";
  for (MMSWindow* w : {live_->topWindowOf(), live_->bodyWindowOf(), live_->bottomWindowOf()}) EXPECT_TRUE(w->isShown());
  EXPECT_EQ(live_->bodyWindowOf()->getBgImagePath(), "") << "the live picture shows through";
}

// One table over the live view's buttons, the menu's buttons and the display
// time-out stages: each step a touch (or a time-out) and what must hold
// after it.
TEST_F(MenuTest, EveryButtonAndTimeOutStageThroughInjectedTouches) {
  struct Step {
    const char* what;
    std::function<void()> act;
    std::function<void()> check;
  };
  std::vector<std::pair<int32_t, int32_t>> msgs;
  auto after = [&](const char* what) { msgs = sent(); (void)what; };
  int ldwsRequests = 0;
  live_->ldwsSettingSignal.connect([&] { ++ldwsRequests; });
  const Step steps[] = {
      {"defog on", [&] { tap(liveButton("live-defog")); },
       [&] {
         EXPECT_EQ(appState.defogOn, 1);
         EXPECT_EQ(look(liveButton("live-defog")), "share/images/live/defog-on-n.png");
         EXPECT_TRUE(live_->timerOf("defog")->isRunning());
         EXPECT_EQ(gui::testing::timer_interval(live_->timerOf("defog")), 3600u * 1000);
       }},
      {"defog off", [&] { tap(liveButton("live-defog")); },
       [&] {
         EXPECT_EQ(appState.defogOn, 0);
         EXPECT_EQ(look(liveButton("live-defog")), "share/images/live/defog-off-n.png");
         EXPECT_FALSE(live_->timerOf("defog")->isRunning());
       }},
      {"layout with the rear camera", [&] { tap(liveButton("live-pip")); },
       [&] {
         EXPECT_EQ(appState.displayMode, 1);
         EXPECT_TRUE(has(msgs, M::MSG_UI_SET_LIVE_LAYOUT, 1));
       }},
      {"layout without a rear camera is ignored",
       [&] {
         appState.rearCamConnected = 0;
         tap(liveButton("live-pip"));
       },
       [&] {
         EXPECT_EQ(appState.displayMode, 1);
         EXPECT_EQ(count(msgs, M::MSG_UI_SET_LIVE_LAYOUT), 0);
         appState.rearCamConnected = 1;
       }},
      {"parking record while driving: front and rear -> system off", [&] { tap(liveButton("live-park-rec")); },
       [&] {
         EXPECT_EQ(BaseCtrl::getSysInfoRecord()->parkRecSet, 2);
         EXPECT_TRUE(has(msgs, M::MSG_UI_SET_PARK_REC, 2));
         EXPECT_EQ(look(liveButton("live-park-rec")), "share/images/live/off-p-n.png");
         EXPECT_EQ(storedSettings().parkRecSet, 2) << "saved";
         EXPECT_FALSE(live_->timerOf("sysoff")->isRunning()) << "no shut-down while driving";
       }},
      {"lane warning calibrated: mode 0 -> 1",
       [&] {
         appState.calibrationDone = 1;
         tap(liveButton("live-ldws"));
       },
       [&] {
         EXPECT_EQ(BaseCtrl::getSysInfoRecord()->ldwsOnSwitch, 1);
         EXPECT_TRUE(has(msgs, M::MSG_LDWS_SET_ENABLE, 1));
         EXPECT_EQ(look(liveButton("live-ldws")), "share/images/live/ldws1_n.png");
         EXPECT_EQ(storedSettings().ldwsOnSwitch, 1);
       }},
      {"tap on the picture hides the bars", [&] { gui::testing::tap(240, 120); waitUntil([&] { return live_->isIdle(); }); },
       [&] {
         EXPECT_FALSE(live_->bottomWindowOf()->isShown());
         EXPECT_FALSE(live_->topWindowOf()->isShown());
         EXPECT_TRUE(live_->bodyWindowOf()->isShown());
       }},
      {"and shows them again", [&] { gui::testing::tap(240, 120); waitUntil([&] { return live_->isIdle(); }); },
       [&] { EXPECT_TRUE(live_->bottomWindowOf()->isShown()); }},
      {"menu button: the menu comes back", [&] { tap(liveButton("live-home")); },
       [&] {
         EXPECT_TRUE(menu_->window()->isShown());
         EXPECT_FALSE(live_->bodyWindowOf()->isShown());
         EXPECT_EQ(appState.liveVideoShown, 0);
         EXPECT_EQ(appState.timeOutStage, 1);
       }},
      {"the lane-warning tile with ACC off: nothing, the menu stays, recording goes on",
       [&] {
         appState.accOn = 0;
         tap(menuButton("setLdws"));
       },
       [&] {
         EXPECT_TRUE(menu_->window()->isShown());
         EXPECT_EQ(count(msgs, M::MSG_UI_REC_STOP), 0);
         EXPECT_EQ(menu_->recordEventKind, BaseCtrl::kRecordEvent) << "the events stay with the menu";
         EXPECT_FALSE(menuButton("setLdws")->isSelected()) << "the tile is un-highlighted";
         appState.accOn = 1;
       }},
      {"display time-out, stage 1: the full live picture",
       [&] { timeOut(live_); waitUntil([&] { return live_->isIdle(); }); },
       [&] {
         EXPECT_TRUE(live_->bodyWindowOf()->isShown());
         EXPECT_FALSE(menu_->window()->isShown());
         EXPECT_EQ(appState.timeOutStage, 2);
         EXPECT_EQ(appState.liveVideoShown, 1);
         EXPECT_TRUE(appContext.displayTimer->isRunning());
         EXPECT_EQ(appState.lcdOn, 1);
       }},
      {"display time-out, stage 2: the backlight goes off",
       [&] { timeOut(live_); },
       [&] {
         EXPECT_EQ(appState.lcdOn, 0);
         EXPECT_FALSE(appContext.displayTimer->isRunning());
       }},
      {"a tap with the display off only lights it",
       [&] { gui::testing::tap(240, 120); waitUntil([&] { return live_->isIdle(); }); },
       [&] {
         EXPECT_EQ(appState.lcdOn, 1);
         EXPECT_TRUE(live_->bottomWindowOf()->isShown()) << "the bars did not toggle";
         EXPECT_EQ(appState.timeOutStage, 2);
       }},
      {"stage 2 with the display never off and ACC on: the backlight stays",
       [&] {
         appState.lcdNeverOff = 1;
         timeOut(live_);
       },
       [&] {
         EXPECT_EQ(appState.lcdOn, 1);
         EXPECT_FALSE(appContext.displayTimer->isRunning());
         appState.lcdNeverOff = 0;
       }},
      {"lane warning uncalibrated with ACC on: the live view opens the lane settings, back closes them",
       [&] {
         appState.calibrationDone = 0;
         BaseCtrl::getSysInfoRecord()->SetCalibration = 0;
         auto* ldws = static_cast<SetLdwsCtrl*>(menu_->screen(MainMenuCtrl::kLdws));
         auto [x, y] = centre(liveButton("live-ldws"));
         gui::testing::tap(x, y);
         // The guide popup holds the live view's handler until it goes.
         ASSERT_TRUE(waitUntil([&] {
           gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
           return ldws->isOpen() && live_->isIdle();
         }));
         EXPECT_TRUE(ldws->calibrationBarOf()->isShown());
         EXPECT_EQ(appState.ldwsScreenOpen, 1);
         EXPECT_EQ(menu_->recordEventKind, 0) << "the screen holds the recorder's reports";
         auto [bx, by] = centre(ldws->topWindowOf()->findWidget("common_back"));
         gui::testing::tap(bx, by);
         ASSERT_TRUE(waitUntil([&] { return !ldws->isOpen() && ldws->isIdle(); }));
       },
       [&] {
         EXPECT_EQ(ldwsRequests, 1);
         EXPECT_EQ(BaseCtrl::getSysInfoRecord()->ldwsOnSwitch, 1) << "the mode is not stepped";
         EXPECT_TRUE(menu_->window()->isShown());
         EXPECT_EQ(menu_->recordEventKind, BaseCtrl::kRecordEvent) << "given back";
         EXPECT_EQ(live_->recordEventKind, BaseCtrl::kRecordEvent);
         BaseCtrl::getSysInfoRecord()->SetCalibration = 1;
       }},
      {"live-view tile while recording: the live view again", [&] { tap(menuButton("setLiveCtrl")); },
       [&] {
         EXPECT_TRUE(live_->bodyWindowOf()->isShown());
         EXPECT_FALSE(menu_->window()->isShown());
         EXPECT_EQ(appState.liveVideoShown, 1);
         EXPECT_EQ(count(msgs, M::MSG_UI_REC_RESTART), 0) << "recording already runs";
       }},
      {"live-view tile while stopped: recording restarts, the view waits for the report",
       [&] {
         tap(liveButton("live-home"));
         appState.recording = 0;
         tap(menuButton("setLiveCtrl"));
       },
       [&] {
         EXPECT_TRUE(has(msgs, M::MSG_UI_REC_RESTART, 0));
         EXPECT_TRUE(menu_->window()->isShown());
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    after(s.what);
    s.check();
  }
}

// The restart command for each parking setting, ACC state and rear camera.
TEST_F(MenuTest, RestartCommandFollowsParkingSettingAccAndRearCamera) {
  struct Case {
    int park, acc, rear;
    std::vector<int32_t> codes;  // in order
  } cases[] = {
      {0, 0, 1, {M::MSG_UI_SET_LIVE_LAYOUT, M::MSG_UI_SWITCH_RECMODE_PARK_RESTART}},
      {0, 0, 0, {M::MSG_UI_REC_RESTART}},
      {0, 1, 1, {M::MSG_UI_REC_RESTART}},
      {1, 0, 1, {M::MSG_UI_REC_RESTART}},
      {1, 1, 1, {M::MSG_UI_REC_RESTART}},
      {2, 0, 1, {M::MSG_UI_REC_RESTART}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("park " + std::to_string(c.park) + " acc " + std::to_string(c.acc) + " rear " + std::to_string(c.rear));
    BaseCtrl::getSysInfoRecord()->parkRecSet = c.park;
    appState.accOn = c.acc;
    appState.rearCamConnected = c.rear;
    appState.recording = 0;
    appContext.popupCtrl->showWindow(false, true);
    menu_->selectRecordMode(false);
    ASSERT_TRUE(waitUntil([&] { return !menu_->commandTimerOf()->isRunning(); }, 5000));
    std::vector<int32_t> codes;
    int32_t restartValue = -1;
    for (const auto& [code, value] : sent()) {
      if (code == M::MSG_UI_SET_BLEND) continue;
      codes.push_back(code);
      if (code == M::MSG_UI_REC_RESTART) restartValue = value;
    }
    EXPECT_EQ(codes, c.codes);
    if (c.park == 1 && c.acc == 0) {
      EXPECT_EQ(restartValue, 1) << "the camera count is re-read";
    } else if (restartValue >= 0) {
      EXPECT_EQ(restartValue, 0);
    }
  }
  // Recording: nothing at all, not even liveVideoShown.
  appState.recording = 1;
  appState.liveVideoShown = 0;
  menu_->selectRecordMode(true);
  EXPECT_TRUE(sent(30).empty());
  EXPECT_EQ(appState.liveVideoShown, 0);
}

// A restart asked for while another command is being carried out runs after
// it; the same command asked for again meanwhile is not doubled.
TEST_F(MenuTest, ACommandArrivingDuringARunIsNotLost) {
  BaseCtrl::getSysInfoRecord()->parkRecSet = 0;
  appState.accOn = 0;
  appState.rearCamConnected = 1;
  menu_->scheduleCommand(2);  // its run pauses 150 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  menu_->scheduleCommand(2);  // the same, during the run: dropped
  menu_->scheduleCommand(4);  // another: after the run
  ASSERT_TRUE(waitUntil([&] { return !menu_->commandTimerOf()->isRunning(); }, 5000));
  const auto msgs = sent();
  EXPECT_EQ(count(msgs, M::MSG_UI_SWITCH_RECMODE_PARK_RESTART), 1);
  EXPECT_EQ(count(msgs, M::MSG_UI_REC_RESTART), 1);
  EXPECT_EQ(menu_->pending(), 0);
}

// The parking-record change while parked and recording: the stop through the
// menu, the new setting, the bounded wait, the restart; touch comes back
// even when the recorder never confirms the stop.
TEST_F(MenuTest, ParkingRecordChangeWhileParkedRestartsAndNeverLeavesTouchOff) {
  appState.accOn = 0;
  BaseCtrl::getSysInfoRecord()->parkRecSet = 1;
  live_->setVisible(true);
  std::atomic<int> stops{0}, restarts{0};
  std::atomic<bool> confirm{true};
  std::thread recorder;
  // Ahead of the menu's stop, which waits for the recorder's "stopcfm": the
  // recorder stops 100 ms later and the system controller closes the popup.
  live_->stopRecordSignal.slots().push_front([&](bool) {
    ++stops;
    const bool c = confirm;
    recorder = std::thread([c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (c) {
        appState.recording = 0;
        appContext.popupCtrl->showWindow(false, true);
      } else {
        // No "stopcfm" ever: the loading popup's own time runs out.
        gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
      }
    });
  });
  live_->restartRecordSignal.connect([&](bool) { ++restarts; });
  // 1 -> 2 (system off while parked): no message, the 30 s timer.
  tap(liveButton("live-park-rec"));
  auto msgs = sent();
  EXPECT_EQ(count(msgs, M::MSG_UI_SET_PARK_REC), 0);
  EXPECT_TRUE(live_->timerOf("sysoff")->isRunning());
  EXPECT_EQ(gui::testing::timer_interval(live_->timerOf("sysoff")), 30000u);
  // 2 -> 0 (front only): stop, setting, restart; the timer is cancelled.
  tap(liveButton("live-park-rec"));
  msgs = sent();
  EXPECT_FALSE(live_->timerOf("sysoff")->isRunning());
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(has(msgs, M::MSG_UI_SET_PARK_REC, 0));
  EXPECT_EQ(storedSettings().parkRecSet, 0);
  EXPECT_EQ(readHostFile(at("/proc/ak4184")), "i\n") << "touch is on again";
  // A recorder that never confirms: the wait ends, touch comes back and the
  // restart goes on.
  recorder.join();
  // The restart's loading popup goes when the recorder reports its mode.
  appContext.popupCtrl->showWindow(false, true);
  live_->stopWaitMs = 300;
  appState.recording = 1;
  confirm = false;
  tap(liveButton("live-park-rec"));  // 0 -> 1
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(readHostFile(at("/proc/ak4184")), "i\n");
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->parkRecSet, 1);
  recorder.join();
}

// The browser tile opens the recordings browser over the menu; its home
// button brings the menu back.
TEST_F(MenuTest, TheBrowserTileOpensTheBrowserAndHomeReturns) {
  tap(liveButton("live-home"));
  ASSERT_TRUE(menu_->window()->isShown());
  appState.recording = 0;  // nothing to stop: the browser opens at once
  fs::create_directories(at("/mnt/SD0/Driving"));
  writeHostFile(at("/mnt/SD0/Driving/20261223-120000_NOR_D1.avi"), "x");
  tap(menuButton("setBrowseCtrl"));
  auto* browser = dynamic_cast<SetBrowseCtrl*>(menu_->screen(MainMenuCtrl::kBrowser));
  ASSERT_NE(nullptr, browser);
  // The window is shown before its list is read: wait for the page label.
  ASSERT_TRUE(waitUntil([&] {
    return browser->window() && browser->window()->isShown() &&
           browser->window()->findWidget("files")->getText() == "1/1";
  }));
  EXPECT_FALSE(menu_->window()->isShown());
  EXPECT_TRUE(has(sent(), M::MSG_UI_PLAYER_READY, 0));
  MMSWidget* home = browser->window()->findWidget("common_home");
  auto [x, y] = centre(home);
  gui::testing::tap(x, y);
  ASSERT_TRUE(waitUntil([&] { return browser->window() == nullptr && menu_->window()->isShown(); }));
}

}  // namespace
