// The settings screen frame with the tests' screen (cockpit/testing/
// test_screen.xml): showing, touch, back and home, the save and its errors.
#include "screens/SettingsScreen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "gui/testing.h"
#include "testing/screens.h"

namespace {

namespace fs = std::filesystem;
using cockpit::testing::readHostFile;

// Taps through a real dialog and checks the window, the SysInfo record, the settings file and the
// popup after each way out: back, time-out, home, a failed save and a failed init. FrameScreen is
// a small concrete screen whose counters tell the test thread what the input timer's thread has
// done. FrameTest puts a plain window below it on the screen stack, so closing has something to
// return to. A typical test opens the screen, taps an option, waits for own to rise and then taps
// back, because a tap sent while the previous one is being handled would be ignored.
const char* const kDialog = DASHCAM_SOURCE_DIR "/cockpit/testing/test_screen.xml";

class FrameScreen : public SettingsScreen {
 public:
  explicit FrameScreen(const std::string& dialog = kDialog) : SettingsScreen("FrameScreen", dialog) {}
  ~FrameScreen() override {
    // Leaves the list while it is still a whole FrameScreen; the erase in the base destructor then
    // finds nothing.
    auto& l = appContext.ctrlList;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
  }
  void getSysInfo() override {
    const SysInfo* r = getSysInfoRecord();
    setButtonsConnItemPos("ts-bright", r->lcdBright);
    setButtonsConnItemPos("ts-lcdoff", r->lcdOff);
  }
  // Atomic because the input timer's thread counts and the test thread polls.
  std::atomic<int> applied{0}, own{0};

 protected:
  bool registerWidgets() override {
    // The && stops at the first button that fails, which makes init fail as well.
    return setButtonsConnWidthLabel(screenWindow, "ts-bright", 4, "TS_LEVEL1", "", "TS_LEVEL2", "", "TS_LEVEL3", "",
                                    "TS_LEVEL4", "") &&
           setButtonsConnWidthLabel(screenWindow, "ts-lcdoff", 5, "TS_30S", "", "TS_1MIN", "", "TS_2MIN", "",
                                    "TS_3MIN", "", "TS_NEVER", "");
  }
  void onButton(const std::string&) override { ++own; }
  bool storeChanges(SysInfo* r) override {
    const int b = getButtonsConnItemPos("ts-bright"), o = getButtonsConnItemPos("ts-lcdoff");
    // Compared before the two writes below; afterwards both sides would be equal and no change
    // would be seen.
    const bool changed = b != r->lcdBright || o != r->lcdOff;
    r->lcdBright = b;
    r->lcdOff = o;
    return changed;
  }
  void applyChanges() override { ++applied; }
};

class FrameTest : public cockpit::testing::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // Comes after the base SetUp, which starts the GUI layer and clears the screen stack.
    below_ = new MMSWindow("below", MMSFBRectangle(0, 0, 480, 272));
    below_->show();
    appContext.screenStack.push_back({below_});
  }
  void TearDown() override {
    // The screen's destructor may still release a window, so it runs before the base TearDown
    // takes down the popups and the GUI layer.
    screen_.reset();
    delete below_;
    ScreensTest::TearDown();
  }
  // A tap, then until the screen has handled it; a popup the handling
  // shows is read and its time run out.
  std::string tapAndReadPopup(int x, int y) {
    const int before = handled();
    gui::testing::tap(x, y);
    std::string text;
    waitUntil([&] {
      appContext.popupCtrl->withCurrentWindow([&](MMSWindow* p) {
        // Once text is filled the popup is left alone, so its label is read and its timer fired a
        // single time.
        if (p && p->isShown() && text.empty()) {
          if (MMSWidget* l = p->findWidget("popup-l-x-1")) text = l->getText();
          gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
        }
      });
      return handled() > before;
    });
    return text;
  }
  // One number that grows with each handled tap: after one option tap it is 1, and after back has
  // released the window it is 1001.
  int handled() { return screen_->own + (screen_->window() == nullptr ? 1000 : 0) + homes_; }
  std::pair<int, int> of(const char* w) { return centre(screen_->window()->findWidget(w)); }
  void open() {
    screen_->showCurrWindows(true);
    ASSERT_TRUE(waitUntil([&] { return screen_->window() && screen_->window()->isShown(); }));
  }
  bool fileWritten() { return fs::exists(at(settings::kSysEnvPath)); }

  // Made before SetUp runs; that works because the dialog is not loaded until open().
  std::unique_ptr<FrameScreen> screen_ = std::make_unique<FrameScreen>();
  MMSWindow* below_ = nullptr;
  int homes_ = 0;
};

TEST_F(FrameTest, BackWithoutChangeWritesNothingAndShowsNoPopup) {
  open();
  EXPECT_EQ(screen_->timeOutEventKind, BaseCtrl::kTimeOutEvent);
  EXPECT_EQ(screen_->inputKind, BaseCtrl::kInputEvent);
  EXPECT_EQ(tapAndReadPopup(440, 20), "");
  EXPECT_EQ(screen_->window(), nullptr) << "closed and released";
  EXPECT_FALSE(fileWritten());
  EXPECT_EQ(screen_->applied, 0);
  EXPECT_TRUE(below_->isShown()) << "the screen below is back";
  EXPECT_EQ(screen_->timeOutEventKind, 0);
}

TEST_F(FrameTest, AChangeIsStoredAppliedSavedAndConfirmed) {
  open();
  auto [x, y] = of("ts-bright");
  gui::testing::tap(x, y);  // 1 -> 2
  waitUntil([&] { return screen_->own == 1; });
  EXPECT_EQ(tapAndReadPopup(440, 20), "POPUP_SAVESETTING_STR");
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->lcdBright, 2);
  EXPECT_EQ(screen_->applied, 1);
  ASSERT_TRUE(fileWritten());
  SysInfo stored{};
  const std::string bytes = readHostFile(at(settings::kSysEnvPath));
  // The record starts 4 bytes into the file, so the file must hold at least that much plus one
  // SysInfo.
  ASSERT_GE(bytes.size(), 4 + sizeof stored);
  std::memcpy(&stored, bytes.data() + 4, sizeof stored);
  EXPECT_EQ(stored.lcdBright, 2);
}

TEST_F(FrameTest, AFailedSaveSaysSoAndNotSaved) {
  // The settings folder is a file: sysenv.cfg cannot be written.
  fs::remove_all(at("/mnt/SD0/Configs"));
  // With a plain file in the folder's place, no path below it can be created.
  ASSERT_TRUE(cockpit::testing::writeHostFile(at("/mnt/SD0/Configs"), "x"));
  open();
  auto [x, y] = of("ts-lcdoff");
  gui::testing::tap(x, y);
  waitUntil([&] { return screen_->own == 1; });
  EXPECT_EQ(tapAndReadPopup(440, 20), kSaveFailedText);
}

TEST_F(FrameTest, AScreenWhoseInitFailedStoresNothing) {
  // A dialog without the second option button: init fails at it.
  std::string xml = readHostFile(kDialog);
  // This local hides the fixture's at() for the rest of the test, hence board_.root() for the path
  // below.
  const size_t at = xml.find("<button name=\"ts-lcdoff\"");
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, std::string("<button name=\"ts-lcdoff\"").size(), "<button name=\"ts-lcdoff-gone\"");
  const std::string broken = board_.root() + "/broken_screen.xml";
  ASSERT_TRUE(cockpit::testing::writeHostFile(broken, xml));
  screen_ = std::make_unique<FrameScreen>(broken);
  // A marker value: init fails before getSysInfo, so the button positions do not match the record,
  // and a store from them would overwrite the 3.
  BaseCtrl::getSysInfoRecord()->lcdBright = 3;
  open();
  EXPECT_FALSE(screen_->initSucceeded());
  // Back still works here because init registers common_back and common_home ahead of the screen's
  // own buttons.
  EXPECT_EQ(tapAndReadPopup(440, 20), "") << "no save, no popup";
  EXPECT_FALSE(fileWritten());
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->lcdBright, 3);
  EXPECT_EQ(screen_->applied, 0);
}

TEST_F(FrameTest, TheTimeOutClosesWithoutSavingAndTheNextShowingShowsTheStoredValue) {
  open();
  auto [x, y] = of("ts-bright");
  gui::testing::tap(x, y);
  waitUntil([&] { return screen_->own == 1; });
  // Called directly, as the router would. The tap moved the button and not the record, so closing
  // drops the choice.
  screen_->runTimeOutEvent();
  EXPECT_EQ(screen_->window(), nullptr);
  EXPECT_FALSE(fileWritten());
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->lcdBright, 1);
  open();
  // Items count from 0, so the stored 1 shows the second label.
  EXPECT_EQ(screen_->window()->findWidget("ts-bright-value")->getText(), "TS_LEVEL2") << "item 1 of the stored value";
}

TEST_F(FrameTest, HomeAndBackReactOnlyInTheirFixedBoxes) {
  open();
  // Inside the widgets but outside the fixed boxes (y 55 and below): nothing.
  gui::testing::tap(440, 60);
  gui::testing::tap(20, 60);
  gui::testing::wait_idle();
  // A tap that must do nothing gives no condition to wait for, so the input timer gets time to
  // run.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_NE(screen_->window(), nullptr);
  // Home: input off, the display time-out posted (the router closes screens).
  cockpit::testing::EventLog events("VONKINPUTEVENT.TIMEOUT");
  gui::testing::tap(10, 50);
  // Input is switched off before the event is posted, so inputKind can be checked as soon as the
  // event arrives. The window stays until runTimeOutEvent closes it.
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(screen_->inputKind, 0);
  screen_->runTimeOutEvent();
  EXPECT_EQ(screen_->window(), nullptr);
}

}  // namespace
