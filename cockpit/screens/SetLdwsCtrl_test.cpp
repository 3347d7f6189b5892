// The lane-warning screen by injected touches on the simulated board: fenwix
// is the control queue read back on its side (mailbox 200), cockpit's own
// mailbox 2000 holds what the screen re-posts, and the lane finder is a
// scripted LaneResult written into segment 1588. Judged by widget and
// window state, sysenv.cfg read as bytes, tinyCfg's block in the board's
// NAND and the messages in their order.
#include "screens/SetLdwsCtrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "AudioPlayCtrl.h"
#include "DeviceUtil.h"
#include "gui/testing.h"
#include "testing/screens.h"

namespace {

using cockpit::testing::readHostFile;
using Messages = std::vector<std::pair<int32_t, int32_t>>;
using Words = std::vector<std::pair<int, int32_t>>;  // (SysInfo word, value)
namespace M = dashcam;

// These are indices of 32-bit words in SysInfo, shared by store(), which writes the record in
// memory, and word(), which reads the same word from the saved file. kTop = 33, for instance, is
// byte 4 + 4 * 33 = 136 of sysenv.cfg, because the file has four bytes ahead of the record.
constexpr int kAlarm = 30, kCalib = 31, kOnSwitch = 32, kTop = 33, kBottom = 34, kLTire = 35, kRTire = 36,
              kLOff = 37, kROff = 38;
const char* const kDir = SetLdwsCtrl::kImageDir;
std::string image(const char* n) { return std::string(kDir) + n; }

// Picks out the seven messages of a save. MSG_LDWS_SET_CALIBRATION and MSG_LDWS_SET_ENABLE are
// left out on purpose: they start or stop the search and switch the warning on, so a test
// filtering with this sees only whether the geometry was sent.
bool isLaneMessage(int32_t code) {
  switch (code) {
    case M::MSG_LDWS_SET_LEFT_OFFSET: case M::MSG_LDWS_SET_RIGHT_OFFSET: case M::MSG_LDWS_SET_TOP_LINE:
    case M::MSG_LDWS_SET_BOTTOM_LINE: case M::MSG_LDWS_SET_LEFT_TIRE: case M::MSG_LDWS_SET_RIGHT_TIRE:
    case M::MSG_LDWS_SET_APPLY:
      return true;
    default:
      return false;
  }
}

// The seven messages of a save, in their order.
Messages laneMessages(int32_t lOff, int32_t rOff, int32_t top, int32_t bottom, int32_t lTire, int32_t rTire) {
  // The right tire here is the stored position, which is 30 more than the x of its mark: the
  // default 300 goes with a mark at 270. MSG_LDWS_SET_APPLY comes last, after all six values, and
  // carries 0.
  return {{M::MSG_LDWS_SET_LEFT_OFFSET, lOff}, {M::MSG_LDWS_SET_RIGHT_OFFSET, rOff}, {M::MSG_LDWS_SET_TOP_LINE, top},
          {M::MSG_LDWS_SET_BOTTOM_LINE, bottom}, {M::MSG_LDWS_SET_LEFT_TIRE, lTire},
          {M::MSG_LDWS_SET_RIGHT_TIRE, rTire}, {M::MSG_LDWS_SET_APPLY, 0}};
}

// Runs the real screen over a plain window and plays the parts around it: the finger, the reader
// of popups, the lane finder and the event router. Popups are answered only while
// untilReadingPopups() runs, so a step that may raise one has to be waited for through it or a
// helper built on it.
class LdwsTest : public cockpit::testing::ScreensTest {
 protected:
  // Settings, flash copy, prompt player and lane segment are put in place before the screen is
  // constructed. The window below_ goes onto the screen stack first, so that closing the screen
  // has something to pop back to, and the tests can check that it is shown again.
  void SetUp() override {
    ScreensTest::SetUp();
    *BaseCtrl::getSysInfoRecord() = settings::default_sysinfo();
    appState.tinyCfg = settings::default_tinycfg();
    ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1) << "as at start-up: the flash copy's scratch file";
    audio_ = std::make_unique<AudioPlayCtrl>();
    appContext.audioPlayCtrl = audio_.get();
    appContext.ldwsShm = get_shm(M::SHM_LANE_KEY, M::SHM_LANE_SIZE);
    ASSERT_NE(appContext.ldwsShm, nullptr);
    appState.accOn = 1;
    below_ = new MMSWindow("below", MMSFBRectangle(0, 0, 480, 272));
    below_->show();
    appContext.screenStack.push_back({below_});
    screen_ = std::make_unique<SetLdwsCtrl>();
  }
  // The screen goes first, while the lane segment and the prompt player it was given through
  // appContext still exist. The context pointers are cleared before the base class tears down the
  // rest, so nothing there is left pointing at a closed segment or a deleted player.
  void TearDown() override {
    screen_.reset();
    close_shm(appContext.ldwsShm);
    appContext.ldwsShm = nullptr;
    appContext.audioPlayCtrl = nullptr;
    audio_.reset();
    delete below_;
    ScreensTest::TearDown();
  }

  // Treats the record as an array of words, which is why the rows can name settings by index. It
  // changes only the words listed, in order, so a later call overrides an earlier one and
  // everything else keeps its value from the row before unless the test restores the defaults.
  void store(const Words& words) {
    for (auto [i, v] : words) reinterpret_cast<int32_t*>(BaseCtrl::getSysInfoRecord())[i] = v;
  }
  // Opens as the menu does (on another thread: the guide popup blocks it),
  // reading every popup shown meanwhile.
  void open() {
    // Set on the opening thread and polled on the test's thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread t([&] {
      screen_->showCurrWindows(true);
      done = true;
    });
    // The guide popup shown on an uncalibrated unit holds showCurrWindows() until it goes away.
    // This loop makes it go away, so it must run before the join; joining first would wait for a
    // popup that nobody answers.
    untilReadingPopups([&] { return done.load(); });
    t.join();
    ASSERT_TRUE(screen_->isOpen());
  }
  // Polls until done() holds, and in the meantime notes and dismisses each popup. Reaching the
  // time limit is not reported here, so callers check the resulting state themselves.
  template <class F>
  void untilReadingPopups(F done, unsigned ms = 5000) {
    // Remembers across polls that the popup now showing has been noted. One popup may stay up for
    // several polls, and without this its text would be pushed several times and the exact
    // comparisons of popups_ would fail. It is reset once a poll finds no popup.
    bool seen = false;
    waitUntil(
        [&] {
          appContext.popupCtrl->withCurrentWindow([&](MMSWindow* p) {
            // The loading window is passed over: it is not a message to the driver, and the tests
            // that close by time-out look for it and take it down themselves.
            if (p && p->isShown() && p->getName() != "popup_loading_window") {
              if (!seen) {
                MMSWidget* l = p->findWidget("popup-l-x-1");
                // Not every popup layout has the first label, so the text box is tried as well. A
                // popup with neither is still dismissed but leaves no entry in popups_.
                if (l == nullptr) l = p->findWidget("popup-tb");
                if (l) popups_.push_back(l->getText());
              }
              seen = true;
              // Fires the popup's own timer instead of waiting out its display time. This is
              // repeated on every poll while the popup is up, so a firing that comes too early is
              // made good by the next.
              gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
            } else {
              seen = false;
            }
          });
          return done();
        },
        ms);
  }
  // Looks through the four windows that hold widgets and returns the first match. Once the screen
  // has closed, its window pointers are null and the result is nullptr, so a test that needs a
  // position after or during a close must take it beforehand.
  MMSWidget* widget(const std::string& name) {
    for (MMSWindow* w : {screen_->topWindowOf(), screen_->bodyWindowOf(), screen_->mainBarOf(),
                         screen_->calibrationBarOf()})
      if (MMSWidget* x = w ? w->findWidget(name) : nullptr) return x;
    return nullptr;
  }
  // Each press is carried through to its end before the next one, so a count such as {"up", 14}
  // means fourteen handled presses. The widget is looked up again every time because a press may
  // change the windows.
  void tap(const std::string& name, int times = 1) {
    for (int i = 0; i < times; ++i) {
      MMSWidget* w = widget(name);
      ASSERT_NE(nullptr, w) << name;
      auto [x, y] = centre(w);
      gui::testing::tap(x, y);
      gui::testing::wait_idle();
      // The touch is handled on the input timer's thread, so isIdle() may still hold just after
      // the injection. The short pause lets the handling begin before the wait for its end.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      untilReadingPopups([&] { return screen_->isIdle(); });
    }
  }
  // The router's time-out: the screen closes behind the 5 s loading
  // window, which the test then takes away.
  void timeOut() {
    screen_->runTimeOutEvent();
    appContext.popupCtrl->showWindow(false, true);
    gui::testing::wait_idle();
  }
  std::string description() { return widget("description")->getText(); }
  int markX(MMSWindow* w) { return w->getGeometry().x; }

  // What cockpit's own mailbox holds (the screen's re-posts).
  Messages reposted() {
    // Reading takes the messages out of the queue, so a second call returns only what was posted
    // since. Tests with several rows depend on this to start each row with an empty mailbox.
    Messages out;
    dashcam::ControlMessage m;
    while (appContext.systemMsgQ->recvQ(&m, dashcam::MBOX_UI, true) > 0) out.emplace_back(m.code, m.value);
    return out;
  }
  static Messages only(const Messages& all, std::function<bool(int32_t)> keep) {
    Messages out;
    for (const auto& p : all)
      if (keep(p.first)) out.push_back(p);
    return out;
  }
  std::string sysenv() { return readHostFile(at(settings::kSysEnvPath)); }
  // Reads one settings word behind the file's four leading bytes. There is no bounds check, so the
  // tests assert the file's size before they first use it. The memcpy avoids reading an int32_t
  // from an address that may not be aligned.
  static int32_t word(const std::string& bytes, int i) {
    int32_t v;
    std::memcpy(&v, bytes.data() + 4 + 4 * i, 4);
    return v;
  }
  // Decodes the settings block straight from the simulated NAND, so it shows what was really
  // written and not what appState holds. If the device file is too short for the block, the result
  // is all zeros, which the comparisons with 1 or with real positions then reject.
  TinyCfg nandTiny() {
    const std::string all = readHostFile(at(settings::kNandDevice));
    TinyCfg t{};
    if (all.size() >= static_cast<size_t>(settings::kTinyNandOffset) + settings::kNandRecordBytes)
      settings::decode_tiny(reinterpret_cast<const uint8_t*>(all.data()) + settings::kTinyNandOffset, &t);
    return t;
  }
  // The four words are written one after another without a lock. The tests therefore call this
  // only while the poll timer is not running, or a poll could see a new state beside old
  // positions.
  void lane(int32_t lines, int32_t state, int32_t leftX, int32_t rightX) {
    auto* w = static_cast<int32_t*>(appContext.ldwsShm);
    w[SetLdwsCtrl::kWordLines] = lines;
    w[SetLdwsCtrl::kWordState] = state;
    w[SetLdwsCtrl::kWordLeftX] = leftX;
    w[SetLdwsCtrl::kWordRightX] = rightX;
  }
  // One poll now, handled to its end.
  void poll() {
    // Runs the poll on the test's thread. A completing poll also saves, which shows a popup and
    // goes on beyond this call, so the wait has to answer popups as well.
    screen_->findLaneTimeOut();
    untilReadingPopups([&] { return screen_->isIdle(); });
  }

  // TearDown resets the screen before the player explicitly. Left to the members' own destruction
  // the order would be the reverse, since audio_ is declared later and would go first.
  std::unique_ptr<SetLdwsCtrl> screen_;
  std::unique_ptr<AudioPlayCtrl> audio_;
  MMSWindow* below_ = nullptr;
  // Texts of the popups in the order they were shown. The list grows over the whole test, so a
  // test that compares it row by row clears it before each opening.
  std::vector<std::string> popups_;
};

// ---- Opening -------------------------------------------------------------------

TEST_F(LdwsTest, OpeningCalibratedAndUncalibrated) {
  struct Row {
    const char* what;
    int32_t calibrated;
    int32_t displayMode;
    bool mainBar;
    std::vector<std::string> popups;
    Messages messages;
  } rows[] = {
      {"uncalibrated: calibration bar, only bonnet pictured, the guide", 0, 0, false, {"SET_MYCAR_GUIDE"},
       {{M::MSG_UI_SET_LIVE_LAYOUT, 2}, {M::MSG_UI_SET_COLORKEY, 0}, {M::MSG_UI_SET_BLEND, 1}}},
      {"calibrated: main bar, no popup", 1, 0, true, {},
       {{M::MSG_UI_SET_LIVE_LAYOUT, 2}, {M::MSG_UI_SET_COLORKEY, 0}, {M::MSG_UI_SET_BLEND, 1}}},
      {"front camera alone already: no layout either way", 1, 2, true, {},
       {{M::MSG_UI_SET_COLORKEY, 0}, {M::MSG_UI_SET_BLEND, 1}}},
  };
  // Every row opens, is inspected and is closed by the time-out, all on the same screen object, so
  // the rows also show that the screen can be opened again after a close.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    store({{kCalib, r.calibrated}, {kAlarm, 2}});
    appState.displayMode = r.displayMode;
    // The time-out close below is expected to send back nothing but the layout. Resetting the
    // cached blend state lets every row start alike and expect the same colour key and blend
    // messages.
    appState.blendCache = 0;
    popups_.clear();
    open();
    EXPECT_EQ(popups_, r.popups);
    // The layout message is expected only when the display was in another mode: displayMode 0 asks
    // for layout 2, while displayMode 2 is already there and needs no change.
    EXPECT_EQ(sent(), r.messages);
    EXPECT_EQ(screen_->currentBarOf(), r.mainBar ? screen_->mainBarOf() : screen_->calibrationBarOf());
    EXPECT_EQ(screen_->mainBarOf()->isShown(), r.mainBar);
    EXPECT_EQ(screen_->calibrationBarOf()->isShown(), !r.mainBar);
    EXPECT_TRUE(screen_->topWindowOf()->isShown());
    EXPECT_TRUE(screen_->bodyWindowOf()->isShown());
    EXPECT_FALSE(below_->isShown());
    EXPECT_EQ(appState.ldwsScreenOpen, 1);
    EXPECT_EQ(widget("bonnet")->getImage(MMSLOOK_NORMAL), image("bline_n.png"));
    // On an uncalibrated unit the other four step buttons have no picture; with calibration stored
    // all four have one. The comparison covers both cases: empty must equal "not calibrated".
    for (const char* b : {"vanish", "tire", "ltire", "rtire"})
      EXPECT_EQ(widget(b)->getImage(MMSLOOK_NORMAL).empty(), r.calibrated == 0) << b;
    EXPECT_EQ(widget("sound")->getImage(MMSLOOK_NORMAL), image("sound2_n.png"));
    for (const char* b : {"up", "down", "left", "right", "function"}) EXPECT_FALSE(widget(b)->isVisible()) << b;
    for (MMSWindow* g : {screen_->horizonWindowOf(), screen_->bonnetWindowOf(), screen_->leftTireWindowOf(),
                         screen_->rightTireWindowOf()})
      EXPECT_FALSE(g->isShown());
    // Called directly instead of through timeOut(), because that helper takes the loading window
    // down at once and its presence and 5 s duration are to be checked first.
    screen_->runTimeOutEvent();
    EXPECT_TRUE(waitUntil([] { return appContext.popupCtrl->loadingWindow()->isShown(); }))
        << "the display time-out closes behind the loading window";
    EXPECT_EQ(appContext.popupCtrl->baseWindow()->getDuration(), 5u);
    appContext.popupCtrl->showWindow(false, true);
    EXPECT_FALSE(screen_->isOpen());
    EXPECT_EQ(screen_->topWindowOf(), nullptr);
    EXPECT_TRUE(below_->isShown()) << "the screen below is back";
    // Only a layout that was changed on opening is given back, and with the mode that was active
    // before: 0 in the first two rows, nothing at all when it was already 2.
    Messages back = r.displayMode == 2 ? Messages{} : Messages{{M::MSG_UI_SET_LIVE_LAYOUT, r.displayMode}};
    EXPECT_EQ(sent(), back) << "the layout given back, nothing saved";
    EXPECT_TRUE(sysenv().empty());
  }
}

// ---- Back in every bar state ------------------------------------------------------

TEST_F(LdwsTest, BackInEveryBarState) {
  // The taps bring the screen into one state, then a single press of back is judged. Back leaves
  // one level at a time: a step returns to the calibration bar, that bar or a search returns to
  // the main bar, and only the outermost bar closes the screen. For an uncalibrated unit the
  // calibration bar is the outermost one.
  struct Row {
    const char* what;
    int32_t calibrated;
    std::vector<const char*> taps;  // before back
    bool closed;                    // after back
    const char* bar;                // shown bar after back ("" none)
    const char* text;               // "description" after back
    Messages messages;              // sent by back
  } rows[] = {
      {"uncalibrated, calibration bar: closes, nothing stored", 0, {}, true, "", "",
       {{M::MSG_UI_SET_COLORKEY, 1}, {M::MSG_UI_SET_BLEND, 0}, {M::MSG_UI_SET_LIVE_LAYOUT, 0}}},
      {"calibrated, main bar unchanged: closes, nothing to save", 1, {}, true, "", "",
       {{M::MSG_UI_SET_COLORKEY, 1}, {M::MSG_UI_SET_BLEND, 0}, {M::MSG_UI_SET_LIVE_LAYOUT, 0}}},
      {"calibrated, calibration bar: the main bar again", 1, {"manual"}, false, "main", "SET_LDWS_CAR", {}},
      {"inside the bonnet step: the calibration bar again", 1, {"manual", "bonnet"}, false, "sub",
       "SET_SAFEDRIVE_MANUALSETTING", {}},
      {"inside the tire step in width mode: position mode again", 1, {"manual", "tire", "function"}, false, "sub",
       "SET_SAFEDRIVE_MANUALSETTING", {}},
      {"during the search: cancelled, the main bar again", 1, {"auto"}, false, "main", "SET_LDWS_CAR",
       {{M::MSG_LDWS_SET_CALIBRATION, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    store({{kCalib, r.calibrated}});
    appState.blendCache = 0;
    open();
    for (const char* t : r.taps) tap(t);
    // Discards what the opening and the taps sent, so that the next comparison holds only the
    // messages of back itself. The search row needs this, since starting it sends a calibration
    // message too.
    sent();
    tap("common_back");
    EXPECT_EQ(sent(), r.messages);
    EXPECT_EQ(!screen_->isOpen(), r.closed);
    EXPECT_TRUE(sysenv().empty()) << "nothing written";
    if (!r.closed) {
      EXPECT_EQ(screen_->mainBarOf()->isShown(), std::string(r.bar) == "main");
      EXPECT_EQ(screen_->calibrationBarOf()->isShown(), std::string(r.bar) == "sub");
      EXPECT_EQ(description(), r.text);
      // The row that pressed "function" was in width mode. Leaving the step must put back the
      // mode, its caption and the arrow picture together, or the next tire step would show one
      // mode and act in the other.
      EXPECT_EQ(screen_->tireMode(), 0);
      EXPECT_EQ(widget("function-value")->getText(), "SET_TIRE_POS");
      EXPECT_EQ(widget("left")->getImage(MMSLOOK_NORMAL), image("left_n.png"));
      EXPECT_FALSE(screen_->isAutoCalibrating());
      EXPECT_FALSE(screen_->findLaneTimerOf()->isRunning());
      for (const char* b : {"up", "down", "left", "right", "function"}) EXPECT_FALSE(widget(b)->isVisible()) << b;
      for (MMSWindow* g : {screen_->horizonWindowOf(), screen_->bonnetWindowOf(), screen_->leftTireWindowOf(),
                           screen_->rightTireWindowOf()})
        EXPECT_FALSE(g->isShown());
      // Back left the screen open in this row, so it is closed here before the next row opens it
      // again.
      timeOut();
      sent();
    }
    EXPECT_FALSE(screen_->isOpen());
  }
}

// ---- Every arrow in every step and mode against the limits ----------------------------

TEST_F(LdwsTest, ArrowsMoveTheGuidesWithinTheirLimits) {
  using V = SetLdwsCtrl::Values;
  // Limits are reached either by clamping or by refusing. The bonnet line goes from 200 by 5 a
  // press to 140 and 135, and the last is held at 136. A pair of tire marks moves together or not
  // at all: from 25 and 170, three presses left give 10 and 155, and the fourth and fifth move
  // neither.
  struct Row {
    const char* what;
    // Words laid over the defaults before opening. The right tire is given as stored, 30 more than
    // its mark, so 460 starts the mark at x 430 and two presses right bring it to the limit of
    // 440.
    Words stored;
    std::vector<std::pair<const char*, int>> taps;
    // Offsets count from a neutral 5, and each unit shifts the shown mark by 5 pixels while the
    // base position stays. A left offset of 10 at base 180 shows the mark at 180 - 5 * 5 = 155.
    // The tire step folds offsets into the positions: 3 and 7 turn 180 and 270 into 190 and 280,
    // and both offsets become 5.
    V want;
    // Shown guides' windows: horizon y, bonnet y, left mark x, right mark x (-1: hidden)
    int horizonY, bonnetY, leftX, rightX;
    const char* text;
  } rows[] = {
      {"bonnet up: 5 a press", {}, {{"bonnet", 1}, {"up", 2}}, {130, 190, 180, 270, 5, 5}, -1, 190, -1, -1,
       "SET_SAFEDRIVE_BONNET"},
      {"bonnet up to its floor 136", {}, {{"bonnet", 1}, {"up", 14}}, {130, 136, 180, 270, 5, 5}, -1, 136, -1, -1,
       "SET_SAFEDRIVE_BONNET"},
      {"bonnet down to 252", {}, {{"bonnet", 1}, {"down", 12}}, {130, 252, 180, 270, 5, 5}, -1, 252, -1, -1,
       "SET_SAFEDRIVE_BONNET"},
      {"bonnet above a low horizon stays below it", {{kTop, 180}}, {{"bonnet", 1}, {"up", 6}},
       {180, 185, 180, 270, 5, 5}, -1, 185, -1, -1, "SET_SAFEDRIVE_BONNET"},
      {"horizon up to 56", {}, {{"vanish", 1}, {"up", 16}}, {56, 200, 180, 270, 5, 5}, 56, -1, -1, -1,
       "SET_SAFEDRIVE_HORIZON"},
      {"horizon down stops above the bonnet", {}, {{"vanish", 1}, {"down", 16}}, {195, 200, 180, 270, 5, 5}, 195, -1,
       -1, -1, "SET_SAFEDRIVE_HORIZON"},
      {"both tires left to x 10", {{kLTire, 25}, {kRTire, 200}}, {{"tire", 1}, {"left", 5}},
       {130, 200, 10, 155, 5, 5}, -1, 200, 10, 155, "SET_SAFEDRIVE_TIRE"},
      {"both tires right to 440", {{kLTire, 300}, {kRTire, 460}}, {{"tire", 1}, {"right", 5}},
       {130, 200, 310, 440, 5, 5}, -1, 200, 310, 440, "SET_SAFEDRIVE_TIRE"},
      {"width: narrowing stops 40 apart", {}, {{"tire", 1}, {"function", 1}, {"right", 9}},
       {130, 200, 205, 245, 5, 5}, -1, 200, 205, 245, "SET_SAFEDRIVE_TIRE"},
      {"width: widening stops at x 10", {{kLTire, 20}}, {{"tire", 1}, {"function", 1}, {"left", 4}},
       {130, 200, 10, 280, 5, 5}, -1, 200, 10, 280, "SET_SAFEDRIVE_TIRE"},
      {"width: widening stops at 440", {{kRTire, 460}}, {{"tire", 1}, {"function", 1}, {"left", 4}},
       {130, 200, 170, 440, 5, 5}, -1, 200, 170, 440, "SET_SAFEDRIVE_TIRE"},
      {"function twice: position again", {}, {{"tire", 1}, {"function", 2}, {"left", 1}},
       {130, 200, 175, 265, 5, 5}, -1, 200, 175, 265, "SET_SAFEDRIVE_TIRE"},
      {"the tire step folds the offsets", {{kLOff, 3}, {kROff, 7}}, {{"tire", 1}},
       {130, 200, 190, 280, 5, 5}, -1, 200, 190, 280, "SET_SAFEDRIVE_TIRE"},
      {"left offset up to 10", {}, {{"ltire", 1}, {"left", 7}}, {130, 200, 180, 270, 10, 5}, -1, 200, 155, -1,
       "SET_SAFEDRIVE_LEFT_TIRE"},
      {"left offset down to 0", {}, {{"ltire", 1}, {"right", 7}}, {130, 200, 180, 270, 0, 5}, -1, 200, 205, -1,
       "SET_SAFEDRIVE_LEFT_TIRE"},
      {"left offset refused near the edge", {{kLTire, 10}}, {{"ltire", 1}, {"left", 3}}, {130, 200, 10, 270, 6, 5},
       -1, 200, 5, -1, "SET_SAFEDRIVE_LEFT_TIRE"},
      {"right offset up to 10", {}, {{"rtire", 1}, {"right", 7}}, {130, 200, 180, 270, 5, 10}, -1, 200, -1, 295,
       "SET_SAFEDRIVE_RIGHT_TIRE"},
      {"right offset down to 0", {}, {{"rtire", 1}, {"left", 7}}, {130, 200, 180, 270, 5, 0}, -1, 200, -1, 245,
       "SET_SAFEDRIVE_RIGHT_TIRE"},
      {"right offset refused near 445", {{kRTire, 470}}, {{"rtire", 1}, {"right", 3}}, {130, 200, 180, 440, 5, 6},
       -1, 200, -1, 445, "SET_SAFEDRIVE_RIGHT_TIRE"},
      {"arrows of another step do nothing", {}, {{"bonnet", 1}, {"left", 2}, {"function", 1}},
       {130, 200, 180, 270, 5, 5}, -1, 200, -1, -1, "SET_SAFEDRIVE_BONNET"},
      {"marks stay on the screen under a low bonnet line", {{kBottom, 250}}, {{"tire", 1}},
       {130, 250, 180, 270, 5, 5}, -1, 250, 180, 270, "SET_SAFEDRIVE_TIRE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    *BaseCtrl::getSysInfoRecord() = settings::default_sysinfo();
    // Calibration must be stored as done, since otherwise only the bonnet button reacts and most
    // rows could not enter their step.
    store({{kCalib, 1}});
    store(r.stored);
    open();
    tap("manual");
    for (auto [b, n] : r.taps) tap(b, n);
    // Reads the working values inside the step, before anything is saved. They must be taken
    // before the time-out, which drops them.
    const V v = screen_->values();
    EXPECT_EQ((std::vector<int>{v.top, v.bottom, v.leftX, v.rightMarkX, v.leftOffset, v.rightOffset}),
              (std::vector<int>{r.want.top, r.want.bottom, r.want.leftX, r.want.rightMarkX, r.want.leftOffset,
                                r.want.rightOffset}));
    EXPECT_EQ(description(), r.text);
    auto shownY = [](MMSWindow* w) { return w->isShown() ? w->getGeometry().y : -1; };
    auto shownX = [](MMSWindow* w) { return w->isShown() ? w->getGeometry().x : -1; };
    EXPECT_EQ(shownY(screen_->horizonWindowOf()), r.horizonY);
    EXPECT_EQ(shownY(screen_->bonnetWindowOf()), r.bonnetY);
    EXPECT_EQ(shownX(screen_->leftTireWindowOf()), r.leftX);
    EXPECT_EQ(shownX(screen_->rightTireWindowOf()), r.rightX);
    // The marks sit on the bonnet line but never lower than 227, so that they stay fully visible.
    // With the line at 250 they are expected at 227, with the line at 190 at 190.
    for (MMSWindow* m : {screen_->leftTireWindowOf(), screen_->rightTireWindowOf()})
      if (m->isShown()) EXPECT_EQ(m->getGeometry().y, std::min(v.bottom, 227));
    if (screen_->leftTireWindowOf()->isShown()) {
      char want[64];
      // The picture's number is the offset padded to two digits: offset 5 uses tire05_n.png and
      // offset 10 uses tire10_n.png.
      std::snprintf(want, sizeof want, "%stire%02d_n.png", kDir, v.leftOffset);
      EXPECT_EQ(screen_->leftTireWindowOf()->getBgImagePath(), want);
    }
    EXPECT_FALSE(screen_->calibrationBarOf()->isShown()) << "the bar hides inside a step";
    EXPECT_EQ(widget("left")->getImage(MMSLOOK_NORMAL),
              image(screen_->tireMode() == 1 ? "wide-n.png" : "left_n.png"));
    timeOut();
    EXPECT_TRUE(sysenv().empty()) << "a time-out saves nothing";
    sent();
  }
}

// ---- Saves -------------------------------------------------------------------

TEST_F(LdwsTest, SavesWriteTheCardTheFlashAndTellFenwixInOrder) {
  // Each row changes something from the main bar and then leaves by back or home. Limits broken by
  // the stored words are repaired on the way, and the repair counts as a change: the last row
  // presses nothing, yet top -5, offsets 12 and -3 and alarm 9 are saved as 130, 10, 0 and 0.
  struct Row {
    const char* what;
    Words stored;
    // In the geometry row two presses move the bonnet line from 200 to 190, one moves the horizon
    // from 130 to 135, and one moves the tires from 180 and 300 to 185 and 305. The final double
    // back leaves first the step and then the calibration bar, so that the row ends on the main
    // bar.
    std::vector<std::pair<const char*, int>> taps;  // from the main bar, ending on it
    bool home;
    Words file;  // empty: no sysenv.cfg written
    // A pair that is inverted, or would be after clamping, is replaced as a whole by its defaults,
    // 130 and 200 or 180 and 300. Keeping one half could leave the horizon below the bonnet or the
    // tires crossed.
    Messages lane;
    int ldwsVolume;  // the prompt player's lane level afterwards (-1: untouched)
  } rows[] = {
      {"sound only, by back", {}, {{"sound", 1}}, false,
       {{kAlarm, 4}, {kTop, 130}, {kBottom, 200}, {kLTire, 180}, {kRTire, 300}, {kLOff, 5}, {kROff, 5}},
       laneMessages(5, 5, 130, 200, 180, 300), 4},
      {"sound round to 0, by home", {}, {{"sound", 3}}, true, {{kAlarm, 0}}, laneMessages(5, 5, 130, 200, 180, 300), 0},
      {"geometry: bonnet up, horizon down, tires right", {},
       {{"manual", 1}, {"bonnet", 1}, {"up", 2}, {"common_back", 1}, {"vanish", 1}, {"down", 1}, {"common_back", 1},
        {"tire", 1}, {"right", 1}, {"common_back", 2}},
       false, {{kAlarm, 3}, {kTop, 135}, {kBottom, 190}, {kLTire, 185}, {kRTire, 305}},
       laneMessages(5, 5, 135, 190, 185, 305), -1},
      {"single offsets kept as offsets", {}, {{"manual", 1}, {"ltire", 1}, {"left", 2}, {"common_back", 1},
                                              {"rtire", 1}, {"left", 1}, {"common_back", 2}},
       false, {{kLOff, 7}, {kROff, 4}, {kLTire, 180}, {kRTire, 300}}, laneMessages(7, 4, 130, 200, 180, 300), -1},
      {"nothing changed: nothing written or sent", {}, {}, false, {}, {}, -1},
      {"nothing changed, manual visited: still nothing", {}, {{"manual", 1}, {"common_back", 1}}, true, {}, {}, -1},
      {"inverted lines from the card: 130 / 200", {{kTop, 250}, {kBottom, 240}}, {{"sound", 1}}, false,
       {{kTop, 130}, {kBottom, 200}}, laneMessages(5, 5, 130, 200, 180, 300), 4},
      {"clamps that would invert: top 250, bottom 300 stores 130 / 200", {{kTop, 250}, {kBottom, 300}},
       {{"sound", 1}}, false, {{kTop, 130}, {kBottom, 200}}, laneMessages(5, 5, 130, 200, 180, 300), 4},
      {"inverted tires: 180 / 300", {{kLTire, 290}, {kRTire, 300}}, {{"sound", 1}}, false,
       {{kLTire, 180}, {kRTire, 300}}, laneMessages(5, 5, 130, 200, 180, 300), 4},
      {"clamps that would invert the tires: 400 and 490 store 180 / 300", {{kLTire, 400}, {kRTire, 490}},
       {{"sound", 1}}, false, {{kLTire, 180}, {kRTire, 300}}, laneMessages(5, 5, 130, 200, 180, 300), 4},
      {"out-of-range words: top -5, offsets 12 and -3, alarm 9", {{kTop, -5}, {kLOff, 12}, {kROff, -3}, {kAlarm, 9}},
       {}, false, {{kAlarm, 0}, {kTop, 130}, {kBottom, 200}, {kLOff, 10}, {kROff, 0}},
       laneMessages(10, 0, 130, 200, 180, 300), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    *BaseCtrl::getSysInfoRecord() = settings::default_sysinfo();
    store({{kCalib, 1}, {kOnSwitch, 1}});
    store(r.stored);
    // Removes the file left by the row before; otherwise a row that must write nothing would find
    // the old contents and could not tell.
    std::remove(at(settings::kSysEnvPath).c_str());
    // A level of -1 is no sound setting, so if it is still there afterwards, the save did not
    // touch the player.
    audio_->setLdwsVolume(-1);
    popups_.clear();
    open();
    sent();
    for (auto [b, n] : r.taps) tap(b, n);
    if (r.home) {
      tap("common_home");
      EXPECT_EQ(screen_->recordEventKind, 0) << "the events go back before home";
      // Home in the screen saves and gives the events back but leaves the closing to the router,
      // which the test plays here.
      timeOut();  // the router's part of home
    } else {
      tap("common_back");
    }
    EXPECT_FALSE(screen_->isOpen());
    const Messages all = sent();
    // Closing also sends layout, colour key and blend messages, so only the lane messages are
    // compared, in their exact order.
    EXPECT_EQ(only(all, isLaneMessage), r.lane);
    const std::string bytes = sysenv();
    EXPECT_EQ(audio_->getLdwsVolume(), r.ldwsVolume);
    // An unchanged row ends here: no file, no popup and no flash write to look at.
    if (r.file.empty()) {
      EXPECT_TRUE(bytes.empty());
      EXPECT_TRUE(popups_.empty());
      continue;
    }
    EXPECT_EQ(popups_, std::vector<std::string>{"POPUP_SAVE_MYCAR_STR"});
    ASSERT_EQ(bytes.size(), settings::kSysEnvBytes);
    for (auto [i, v] : r.file) EXPECT_EQ(word(bytes, i), v) << "word " << i;
    const TinyCfg t = nandTiny();
    // The record in memory ties the two copies together: the flash block is compared with it field
    // by field, and the file through the row's words and the check of the top line below.
    const SysInfo* si = BaseCtrl::getSysInfoRecord();
    EXPECT_EQ(t.SetCalibration, 1);
    EXPECT_EQ((std::vector<int>{t.TopHLineYPoint, t.BottomHLineYPoint, t.lTireXPoint, t.rTireXPoint, t.lTireXOffset,
                                t.rTireXOffset}),
              (std::vector<int>{si->TopHLineYPoint, si->BottomHLineYPoint, si->lTireXPoint, si->rTireXPoint,
                                si->lTireXOffset, si->rTireXOffset}))
        << "the flash holds what the card holds";
    EXPECT_EQ(word(bytes, kTop), si->TopHLineYPoint);
  }
}

// The first press of "bonnet" on an uncalibrated unit is stored at once and
// switches the warning on in fenwix; it stays stored after home.
TEST_F(LdwsTest, FirstCalibrationIsStoredAtOnceAndSwitchesTheWarningOn) {
  open();
  // The guide popup of an uncalibrated opening has been noted by now. It is dropped so that the
  // later check proves that the first calibration itself shows no popup.
  popups_.clear();
  sent();
  tap("vanish");
  EXPECT_EQ(description(), "SET_SAFEDRIVE_MANUALSETTING") << "uncalibrated: only bonnet reacts";
  EXPECT_TRUE(screen_->calibrationBarOf()->isShown());
  tap("bonnet");
  EXPECT_EQ(description(), "SET_SAFEDRIVE_BONNET");
  const std::string bytes = sysenv();
  ASSERT_EQ(bytes.size(), settings::kSysEnvBytes);
  EXPECT_EQ(word(bytes, kCalib), 1);
  EXPECT_EQ(word(bytes, kOnSwitch), 1);
  EXPECT_EQ(appState.calibrationDone, 1);
  // Exactly one message: the warning is enabled, but the geometry is not sent yet, as entering the
  // step has not changed it.
  EXPECT_EQ(sent(), (Messages{{M::MSG_LDWS_SET_ENABLE, 1}}));
  EXPECT_TRUE(popups_.empty());
  for (const char* b : {"vanish", "tire", "ltire", "rtire"})
    EXPECT_FALSE(widget(b)->getImage(MMSLOOK_NORMAL).empty()) << b;
  tap("common_home");
  timeOut();
  EXPECT_EQ(word(sysenv(), kCalib), 1);
}

// ---- Reports while open ----------------------------------------------------------

TEST_F(LdwsTest, ReportsAreEchoedAtOnceAndTheLastModeIsGivenBack) {
  // Each report is echoed when it arrives, but what is given back on closing is condensed: at most
  // one ready, followed by the last mode only. For "ready", "drive", "drive" that means two echoes
  // of drive while open and one ready and one drive afterwards.
  struct Row {
    const char* what;
    std::vector<const char*> reports;
    Messages echoes;
    Messages reposted;
  } rows[] = {
      {"parking then drive re-posts drive", {"parking", "drive"},
       {{M::MSG_UI_SWITCH_PARK_CFM, 0}, {M::MSG_UI_SWITCH_NOR_CFM, 0}}, {{M::MSG_UI_SWITCH_NOR_CFM, 0}}},
      {"drive then parking re-posts parking", {"drive", "parking"},
       {{M::MSG_UI_SWITCH_NOR_CFM, 0}, {M::MSG_UI_SWITCH_PARK_CFM, 0}}, {{M::MSG_UI_SWITCH_PARK_CFM, 0}}},
      {"a second ready while open, then drive twice: ready and drive, once each", {"ready", "drive", "drive"},
       {{M::MSG_UI_SWITCH_NOR_CFM, 0}, {M::MSG_UI_SWITCH_NOR_CFM, 0}},
       {{M::MSG_UI_REC_READY, 0}, {M::MSG_UI_SWITCH_NOR_CFM, 0}}},
      {"rec reports only light the LEDs", {"rec"}, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    store({{kCalib, 1}});
    open();
    sent();
    // The window's address serves as its identity. A repeated "ready" that loaded the windows
    // again would replace it and throw away the driver's place in the settings.
    MMSWindow* top = screen_->topWindowOf();
    for (const char* rep : r.reports) {
      report(rep, std::string(rep) == "rec" ? "nor" : "");
      EXPECT_EQ(screen_->topWindowOf(), top) << "the windows are not loaded again";
    }
    EXPECT_EQ(sent(), r.echoes) << "echoed at once";
    // This read also empties the mailbox, so everything found after the time-out was posted by the
    // close.
    EXPECT_TRUE(reposted().empty()) << "nothing given back while open";
    EXPECT_TRUE(screen_->mainBarOf()->isShown());
    timeOut();
    EXPECT_EQ(reposted(), r.reposted);
    sent();
  }
}

// The menu asked for the screen while recording was stopped: the restart's
// "ready" opens it (that ready is the opening's own, not given back).
TEST_F(LdwsTest, TheRestartsReadyOpensTheScreen) {
  store({{kCalib, 1}});
  screen_->enableRecordEvent();  // the menu's moveRecordEvents
  report("ready");
  // The opening runs on another thread, so the bar may not be loaded yet when the screen already
  // counts as open; hence the null test before isShown().
  ASSERT_TRUE(waitUntil([&] { return screen_->isOpen() && screen_->mainBarOf() && screen_->mainBarOf()->isShown(); }));
  report("drive");
  EXPECT_EQ(only(sent(), [](int32_t c) { return c == M::MSG_UI_SWITCH_NOR_CFM; }),
            (Messages{{M::MSG_UI_SWITCH_NOR_CFM, 0}}));
  timeOut();
  EXPECT_EQ(reposted(), (Messages{{M::MSG_UI_SWITCH_NOR_CFM, 0}}));
  EXPECT_EQ(screen_->recordEventKind, 0);
}

// Back on the input thread and the time-out on the event thread close at
// once: the screen below is shown once, the reports re-posted once.
TEST_F(LdwsTest, ADoubleCloseClosesOnce) {
  auto* other = new MMSWindow("other", MMSFBRectangle(0, 0, 480, 272));
  // Which of the two closes comes first depends on the scheduling, so the race is run several
  // times. The expected result is the same whichever wins.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    store({{kCalib, 1}});
    open();
    report("drive");
    sent();
    ASSERT_EQ(appContext.screenStack.size(), 2u);
    // The position is taken before the other thread starts, because once the close has run,
    // widget() finds no windows to search.
    auto [x, y] = centre(widget("common_back"));
    std::thread t([&] { screen_->runTimeOutEvent(); });
    gui::testing::tap(x, y);
    t.join();
    untilReadingPopups([&] { return screen_->isIdle(); });
    appContext.popupCtrl->showWindow(false, true);
    EXPECT_FALSE(screen_->isOpen());
    EXPECT_EQ(appContext.screenStack.size(), 1u) << "popped once";
    EXPECT_EQ(reposted(), (Messages{{M::MSG_UI_SWITCH_NOR_CFM, 0}}));
    sent();
  }
  delete other;
}

// ---- The automatic calibration against scripted LaneResult records ----------------

TEST_F(LdwsTest, SearchFollowsTheLanesAndCompletesOnBothLines) {
  store({{kCalib, 1}});
  open();
  sent();
  // Clears the lane words before the search starts, so the first marks come from the screen's own
  // starting positions and not from lanes already found.
  lane(0, 0, 0, 0);
  tap("auto");
  EXPECT_EQ(sent(), (Messages{{M::MSG_LDWS_SET_CALIBRATION, 1}}));
  EXPECT_TRUE(screen_->isAutoCalibrating());
  EXPECT_TRUE(screen_->findLaneTimerOf()->isRunning());
  EXPECT_EQ(gui::testing::timer_interval(screen_->findLaneTimerOf()), 100u);
  EXPECT_FALSE(screen_->mainBarOf()->isShown());
  EXPECT_TRUE(screen_->bonnetWindowOf()->isShown());
  // The first marks: the horizon window's x and width, one step left.
  const MMSFBRectangle h = screen_->horizonWindowOf()->getGeometry();
  // Before any lane is found the marks start at the two ends of the horizon window, moved 5 to the
  // left. On the right another 30 is taken off, the same distance that separates a stored right
  // position from its mark.
  EXPECT_EQ(markX(screen_->leftTireWindowOf()), h.x - 5);
  EXPECT_EQ(markX(screen_->rightTireWindowOf()), h.x + h.w - 30 - 5);
  screen_->findLaneTimerOf()->stop();  // the polls below are driven by hand

  // The left mark goes to l + 15 and the right one to r - 25 - 30: lanes at 120 and 380 give marks
  // at 135 and 325. A step without both lines leaves the marks where they were, even with state
  // 240, and only 240 with both lines ends the search.
  struct Step {
    const char* what;
    int32_t lines, state, l, r;
    int wantLeft, wantRight;  // mark windows' x afterwards
    bool done;
  } steps[] = {
      {"nothing yet", 0, 0, 0, 0, h.x - 5, h.x + h.w - 35, false},
      {"176 with one line: the marks stay", 1, 176, 100, 0, h.x - 5, h.x + h.w - 35, false},
      {"176 with both: the marks on the lanes", 4, 176, 120, 380, 135, 325, false},
      {"240 with one line: not complete", 2, 240, 0, 390, 135, 325, false},
      {"240 with both: complete", 4, 240, 110, 400, 125, 345, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    lane(s.lines, s.state, s.l, s.r);
    poll();
    // The last step has completed and hidden the marks, but their windows keep their geometry, so
    // the final positions can still be compared.
    EXPECT_EQ(markX(screen_->leftTireWindowOf()), s.wantLeft) << "left mark";
    EXPECT_EQ(markX(screen_->rightTireWindowOf()), s.wantRight) << "right mark";
    if (s.state == 176) EXPECT_EQ(description(), "SET_SAFEDRIVE_FINDLANE");
    EXPECT_EQ(screen_->isAutoCalibrating(), !s.done);
  }
  const Messages all = sent();
  // The finder is told to stop before the new geometry is sent, and the save follows with all
  // seven messages even though only the tires changed.
  Messages want{{M::MSG_LDWS_SET_CALIBRATION, 0}};
  for (const auto& m : laneMessages(5, 5, 130, 200, 125, 375)) want.push_back(m);
  EXPECT_EQ(all, want) << "L + 15 = 125 and R - 25 = 375";
  EXPECT_EQ(popups_, std::vector<std::string>{"POPUP_SAVE_MYCAR_STR"});
  const std::string bytes = sysenv();
  ASSERT_EQ(bytes.size(), settings::kSysEnvBytes);
  EXPECT_EQ(word(bytes, kLTire), 125);
  EXPECT_EQ(word(bytes, kRTire), 375);
  EXPECT_EQ(nandTiny().lTireXPoint, 125);
  EXPECT_EQ(description(), "SET_LDWS_CAR");
  EXPECT_TRUE(screen_->mainBarOf()->isShown());
  EXPECT_FALSE(screen_->leftTireWindowOf()->isShown());
  EXPECT_FALSE(screen_->bonnetWindowOf()->isShown());
  EXPECT_FALSE(screen_->findLaneTimerOf()->isRunning());
  // Different lanes together with the completing state: if the late poll were still acted on, it
  // would move the marks and save a second time.
  lane(4, 240, 0, 300);
  poll();
  EXPECT_TRUE(sent().empty()) << "a late poll after completion does nothing";
  tap("common_back");
  EXPECT_TRUE(only(sent(), isLaneMessage).empty()) << "saved already";
}

// The poll timer itself drives the search to its end.
TEST_F(LdwsTest, ThePollTimerCompletesTheSearch) {
  store({{kCalib, 1}});
  open();
  lane(4, 240, 150, 350);
  tap("auto");
  // All three conditions are needed. The search flag falls while the save may still be running on
  // the input thread, and the popup proves that the save has been reached; only then are the
  // stored positions read.
  untilReadingPopups([&] { return !screen_->isAutoCalibrating() && screen_->isIdle() && !popups_.empty(); });
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->lTireXPoint, 165);
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->rTireXPoint, 325);
  EXPECT_TRUE(screen_->mainBarOf()->isShown());
  timeOut();
}

// A time-out (a rear-camera report, say) during the search or inside a step
// stops the poll, tells fenwix to stop calibrating and saves nothing.
TEST_F(LdwsTest, ATimeOutDuringTheSearchStopsItInFenwixToo) {
  for (bool home : {false, true}) {
    SCOPED_TRACE(home ? "home" : "time-out");
    store({{kCalib, 1}});
    open();
    // Both lines with state 176 make the marks follow the lanes without completing, so there are
    // found positions that the close has to drop.
    lane(4, 176, 120, 380);
    tap("auto");
    sent();
    // The pointer is kept so that the same timer can be checked after the close has cleared the
    // screen's windows.
    MMSTimer* timer = screen_->findLaneTimerOf();
    ASSERT_TRUE(timer->isRunning());
    // Polls keep running on their thread while the screen closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (home) {
      tap("common_home");
      timeOut();
    } else {
      timeOut();
    }
    EXPECT_FALSE(timer->isRunning());
    EXPECT_FALSE(screen_->isAutoCalibrating());
    // Exactly one stop message is expected, also in the home round, where both the home button and
    // the router's time-out pass through the closing path.
    EXPECT_EQ(only(sent(), [](int32_t c) { return c == M::MSG_LDWS_SET_CALIBRATION; }),
              (Messages{{M::MSG_LDWS_SET_CALIBRATION, 0}}));
    EXPECT_TRUE(sysenv().empty()) << "the found positions are dropped";
    // A completed result is waiting when the poll comes, so the empty queue afterwards shows that
    // the poll was turned away by the closed screen and not for lack of lanes.
    lane(4, 240, 120, 380);
    screen_->findLaneTimeOut();  // a poll after the close touches nothing
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(LdwsTest, ATimeOutInsideAStepClosesCleanly) {
  store({{kCalib, 1}});
  open();
  tap("manual");
  tap("tire");
  // The touches go straight to the GUI and not through tap(), which would wait for each to be
  // finished. The time-out is meant to arrive while some of them may still be in hand.
  auto [x, y] = centre(widget("left"));
  // Touches arrive while the event thread closes the screen.
  for (int i = 0; i < 3; ++i) gui::testing::tap(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  timeOut();
  gui::testing::wait_idle();
  // Closing and input handling run on different threads, so the input side is given time to let go
  // before the windows are checked. The null window afterwards shows that no late touch brought
  // the step back.
  waitUntil([&] { return screen_->isIdle(); });
  EXPECT_FALSE(screen_->isOpen());
  EXPECT_EQ(screen_->leftTireWindowOf(), nullptr);
  EXPECT_TRUE(sysenv().empty());
}

}  // namespace
