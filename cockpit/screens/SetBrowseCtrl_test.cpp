// The recordings browser on a fixture card: what each tab lists, the pages,
// the event window, touches on the simulated board and the messages fenwix
// reads, and the player's next/previous requests at the list's ends.
#include "screens/SetBrowseCtrl.h"
#include "screens/ImgViewerCtrl.h"
#include "screens/SetPlayerCtrl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "AppState.h"
#include "board/clock.h"
#include "gui/testing.h"
#include "mmswindowmanager.h"
#include "testing/screens.h"

namespace {

namespace fs = std::filesystem;
namespace M = dashcam;
using cockpit::testing::writeHostFile;

class BrowseTest : public cockpit::testing::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    for (const char* d : {"Driving", "Event", "Parking", "Keeping", "Images"})
      fs::create_directories(at(std::string("/mnt/SD0/") + d));
    browser_ = new SetBrowseCtrl();
  }
  void TearDown() override {
    delete browser_;
    appContext.ctrlList.clear();
    ScreensTest::TearDown();
  }
  void put(const std::string& rel) { ASSERT_TRUE(writeHostFile(at("/mnt/SD0/" + rel), "data")); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const std::string& p : browser_->files()) out.push_back(fs::path(p).filename().string());
    return out;
  }
  std::string label() { return browser_->window()->findWidget("files")->getText(); }
  MMSMenuWidget* items() { return dynamic_cast<MMSMenuWidget*>(browser_->window()->findWidget("file_items")); }
  // The times shown by the page's items, in order.
  std::vector<std::string> shownTimes() {
    std::vector<std::string> out;
    for (unsigned i = 0; i < items()->getSize(); ++i) out.push_back(items()->getItem(i)->findWidget("surfix")->getText());
    return out;
  }
  void tapWidget(MMSWidget* w) {
    ASSERT_NE(nullptr, w);
    auto [x, y] = centre(w);
    gui::testing::tap(x, y);
    ASSERT_TRUE(gui::testing::wait_idle());
    ASSERT_TRUE(waitUntil([&] { return !browser_->inputTimer->isRunning(); }));
  }
  // n driving files a minute apart from 12:00.
  void driving(int n) {
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Driving/20261223-12%02d00_NOR_D1.avi", i);
      put(name);
    }
  }
  SetBrowseCtrl* browser_ = nullptr;
};

TEST_F(BrowseTest, EachTabListsItsRegularRecordingsOnly) {
  put("Driving/20261223-120000_NOR_D1.avi");
  put("Driving/20261223-120100_NNN_D1.avi");   // still being written
  put("Driving/20261223-120200_EVT_D1.avi");   // not the driving tab's key
  put("Driving/20261223-120300_NOR_D1$avi");  // the pattern's "." is any character
  put("Driving/notes.txt");
  put("Driving/2026122-120000_NOR_D1.avi");
  put("Driving/20261223-120400_NOR_D1.avi; rm -rf x");
  fs::create_directories(at("/mnt/SD0/Driving/20261223-120500_NOR_D1.avi"));  // a folder
  fs::create_symlink(at("/mnt/SD0/Driving/20261223-120000_NOR_D1.avi"), at("/mnt/SD0/Driving/20261223-120600_NOR_D1.avi"));
  put("Event/20261223-115900_EVT_D1.avi");
  put("Parking/20261223-115800_MOT_P1.avi");
  put("Keeping/20261223-120000_KEP_D1.avi");
  put("Images/20261223-120000_IMG_C1.jpg");
  browser_->showCurrWindows(true);
  ASSERT_NE(nullptr, browser_->window());
  struct Case {
    const char* tab;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"play_list_n", {"20261223-120000_NOR_D1.avi", "20261223-120300_NOR_D1$avi"}},
      {"play_list_e", {"20261223-115900_EVT_D1.avi"}},
      {"play_list_m", {"20261223-115800_MOT_P1.avi"}},
      {"play_list_c", {"20261223-120000_KEP_D1.avi"}},
      // All folders by name time; at one start time by tag.
      {"play_list_a",
       {"20261223-115800_MOT_P1.avi", "20261223-115900_EVT_D1.avi", "20261223-120000_IMG_C1.jpg",
        "20261223-120000_KEP_D1.avi", "20261223-120000_NOR_D1.avi", "20261223-120100_NNN_D1.avi",
        "20261223-120200_EVT_D1.avi", "20261223-120300_NOR_D1$avi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    MMSWidget* tab = browser_->window()->findWidget(c.tab);
    tapWidget(tab);
    EXPECT_EQ(names(), c.want);
    EXPECT_TRUE(tab->isPressed());
    for (const char* other : {"play_list_a", "play_list_n", "play_list_e", "play_list_m", "play_list_c"})
      if (std::string(other) != c.tab) {
        EXPECT_FALSE(browser_->window()->findWidget(other)->isPressed()) << other;
      }
  }
  // The all tab's last page: entries 4 to 7, with their icons.
  EXPECT_EQ(label(), "2/2");
  EXPECT_EQ(shownTimes(), (std::vector<std::string>{"12:00:00", "12:01:00", "12:02:00", "12:03:00"}));
  EXPECT_EQ(items()->getItem(0)->findWidget("type")->getImage(MMSLOOK_NORMAL), "share/images/Playlist/image-drive-n.png");
  EXPECT_EQ(items()->getItem(2)->findWidget("type")->getImage(MMSLOOK_NORMAL), "share/images/Playlist/image-event-n.png");
  EXPECT_EQ(items()->getItem(0)->findWidget("prefix")->getText(), "2026/12/23");
  EXPECT_EQ(items()->getItem(3)->getData(), "7");
}

TEST_F(BrowseTest, PagesAndTheirWrap) {
  struct Case {
    int n;
    const char* first;  // label shown first
    size_t firstItems;
    const char* afterNext;
    const char* afterNextPrev;
  };
  const Case cases[] = {{0, "0/0", 0, "0/0", "0/0"}, {4, "1/1", 4, "1/1", "1/1"},
                        {5, "2/2", 1, "1/2", "2/2"}, {8, "2/2", 4, "1/2", "2/2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    fs::remove_all(at("/mnt/SD0/Driving"));
    fs::create_directories(at("/mnt/SD0/Driving"));
    driving(c.n);
    browser_->showCurrWindows(true);
    EXPECT_EQ(label(), c.first);
    EXPECT_EQ(items()->getSize(), c.firstItems);
    if (c.n == 5) {
      EXPECT_EQ(shownTimes(), std::vector<std::string>{"12:04:00"});
    }
    if (c.n == 8) {
      EXPECT_EQ(items()->getItem(0)->getData(), "4");
    }
    tapWidget(browser_->window()->findWidget("next_page"));
    EXPECT_EQ(label(), c.afterNext);
    tapWidget(browser_->window()->findWidget("front_page"));
    EXPECT_EQ(label(), c.afterNextPrev);
    // And previous from the first page wraps to the last.
    if (c.n == 5) {
      browser_->nextPage();
      browser_->prevPage();
      EXPECT_EQ(label(), "2/2");
    }
    browser_->showCurrWindows(false);
  }
}

TEST_F(BrowseTest, TheEventWindowHoldsBothBoundsOnTheBoardsLocalTime) {
  // The host's zone must not shift the names' times.
  setenv("TZ", "America/New_York", 1);
  tzset();
  for (const char* n : {"115959", "120000", "120300", "120500", "120501"})
    put(std::string("Event/20261223-") + n + "_EVT_D1.avi");
  put("Event/20261223-120100_NOR_D1.avi");
  struct tm t = {};
  t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 23, t.tm_hour = 12;
  const time_t from = timegm(&t);
  browser_->showEvtFileLists(from, from + 300);
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(names(), (std::vector<std::string>{"20261223-120000_EVT_D1.avi", "20261223-120300_EVT_D1.avi",
                                               "20261223-120500_EVT_D1.avi"}));
  EXPECT_EQ(label(), "1/1");
  for (const char* tab : {"play_list_a", "play_list_n", "play_list_e", "play_list_m", "play_list_c"})
    EXPECT_FALSE(browser_->window()->findWidget(tab)->isPressed()) << tab;
}

TEST_F(BrowseTest, OpeningChoosingAndClosingSendTheirMessagesInOrder) {
  put("Driving/20261223-120000_NOR_D1.avi");
  put("Images/20261223-120100_IMG_C1.jpg");
  put("Images/20261223-120200_IMG_C2.jpg");
  appState.displayMode = 2;
  browser_->showCurrWindows(true);
  EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{{M::MSG_UI_PLAYER_READY, 0}, {M::MSG_UI_SET_ZOOM, 0}}));
  EXPECT_EQ(appContext.screenStack.size(), 1u);
  EXPECT_EQ(browser_->timeOutEventKind, BaseCtrl::kTimeOutEvent);
  EXPECT_EQ(browser_->playerEventKind, BaseCtrl::kPlayerEvent);
  // A tap on an item chooses its entry: a video for the player, a
  // capture for the viewer at its camera's size.
  tapWidget(items()->getItem(0));
  EXPECT_EQ(browser_->lastPlayed, "/mnt/SD0/Driving/20261223-120000_NOR_D1.avi");
  ASSERT_NE(browser_->playerOf()->topWindowOf(), nullptr);
  EXPECT_EQ(browser_->playerOf()->playPathOf(), browser_->lastPlayed);
  EXPECT_EQ(appContext.screenStack.size(), 2u);
  browser_->playerOf()->showCurrWindows(false);
  EXPECT_EQ(appContext.screenStack.size(), 1u);
  appContext.popupCtrl->showWindow(false, false);  // no engine here: no "fps" takes the loading popup away
  // The fixture's pictures are no JPEGs: the viewer refuses them and the
  // browser stays.
  tapWidget(items()->getItem(1));
  EXPECT_EQ(browser_->lastShownImage, "/mnt/SD0/Images/20261223-120100_IMG_C1.jpg");
  EXPECT_EQ(std::make_pair(browser_->lastImageW, browser_->lastImageH), std::make_pair(1920, 1080));
  EXPECT_FALSE(browser_->playerOf()->viewer()->isLoaded());
  appContext.popupCtrl->showWindow(false, false);  // a refused picture leaves its loading popup to its time
  tapWidget(items()->getItem(2));
  EXPECT_EQ(std::make_pair(browser_->lastImageW, browser_->lastImageH), std::make_pair(1280, 720));
  EXPECT_EQ(browser_->playPos(), 2);
  appContext.popupCtrl->showWindow(false, false);
  // A press on one item released on another chooses nothing.
  const std::string before = browser_->lastShownImage;
  auto [x0, y0] = centre(items()->getItem(0));
  auto [x1, y1] = centre(items()->getItem(1));
  gui::testing::inject_touch(x0, y0, true);
  gui::testing::inject_touch(x1, y1, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(browser_->playPos(), 2);
  sent(0);
  tapWidget(browser_->window()->findWidget("common_home"));
  EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{
                        {M::MSG_UI_PLAYER_QUIT, 0}, {M::MSG_UI_SET_LIVE_LAYOUT, 2}, {M::MSG_UI_PLAYER_QUIT, 0}}));
  EXPECT_EQ(browser_->window(), nullptr);
  EXPECT_TRUE(appContext.screenStack.empty());
  EXPECT_EQ(browser_->timeOutEventKind, 0);
  // The display time-out closes it the same way.
  browser_->showCurrWindows(true);
  sent(0);
  timeOut(nullptr);
  EXPECT_EQ(count(sent(), M::MSG_UI_PLAYER_QUIT), 2);
  EXPECT_EQ(browser_->window(), nullptr);
}

TEST_F(BrowseTest, ThePlayersNextAndPreviousAtBothEndsAndOnAnEmptiedList) {
  put("Driving/20261223-120000_NOR_D1.avi");
  put("Driving/20261223-120100_NOR_D1.avi");
  put("Images/20261223-120200_IMG_C1.jpg");
  browser_->showCurrWindows(true);
  tapWidget(items()->getItem(0));
  ASSERT_EQ(browser_->playPos(), 0);
  appContext.popupCtrl->showWindow(false, false);
  browser_->onPlayNextOrPrevFile(false);  // previous at 0 plays 0 again
  EXPECT_EQ(browser_->playPos(), 0);
  browser_->lastPlayed.clear();
  browser_->onPlayNextOrPrevFile(true);
  EXPECT_EQ(browser_->lastPlayed, "/mnt/SD0/Driving/20261223-120100_NOR_D1.avi");
  browser_->lastPlayed.clear();
  browser_->onPlayNextOrPrevFile(true);  // onto the capture: the player closes
  EXPECT_EQ(browser_->lastPlayed, "");
  browser_->onPlayNextOrPrevImgFile(true);  // past the end
  EXPECT_EQ(browser_->playPos(), 2);
  browser_->onPlayNextOrPrevFile(true);
  EXPECT_EQ(browser_->playPos(), 2);
  // The card emptied under the player: every request is refused.
  fs::remove_all(at("/mnt/SD0/Driving"));
  fs::remove_all(at("/mnt/SD0/Images"));
  appContext.popupCtrl->showWindow(false, false);
  tapWidget(browser_->window()->findWidget("play_list_a"));
  ASSERT_TRUE(browser_->files().empty());
  EXPECT_EQ(label(), "0/0");
  for (bool next : {true, false}) {
    browser_->onPlayNextOrPrevFile(next);
    browser_->onPlayNextOrPrevImgFile(next);
  }
  EXPECT_EQ(browser_->lastPlayed, "");
  tapWidget(browser_->window()->findWidget("next_page"));
  EXPECT_EQ(label(), "0/0");
}

// The all tab with every icon and the page label, in English and Korean:
// the panel as the driver sees it, judged by ImageMagick (the page label's
// white text on the dark ground) and kept under $SCREENSHOT_DIR for a look.
TEST_F(BrowseTest, ScreenshotsOfTheAllTabInTwoLanguages) {
  put("Driving/20261223-120000_NOR_D1.avi");
  put("Event/20261223-120100_EVT_D1.avi");
  put("Parking/20261223-120200_MOT_P1.avi");
  put("Keeping/20261223-120300_KEP_D1.avi");
  put("Images/20261223-120400_IMG_C1.jpg");
  const char* dir = std::getenv("SCREENSHOT_DIR");
  for (const auto& [code, name] : {std::pair<int, const char*>{2, "en"}, {1, "ko"}}) {
    MMSWindowManager::instance()->getTranslator()->setTargetLang(code);
    browser_->showCurrWindows(true);
    browser_->prevPage();  // the first page: four items of four kinds
    ASSERT_TRUE(gui::testing::wait_idle());
    const std::string out = (dir ? std::string(dir) : at("/tmp")) + "/browser-all-" + name + ".png";
    fs::create_directories(fs::path(out).parent_path());
    ASSERT_EQ(cockpit::testing::runBoardsim("screenshot", {out}), 0);
    std::string mean;
    ASSERT_EQ(cockpit::testing::runHostTool({"/usr/bin/convert", out, "-crop", "60x46+226+222", "-colorspace", "Gray",
                                             "-format", "%[fx:mean]", "info:"},
                                            &mean),
              0);
    EXPECT_GT(std::stod(mean), 0.08) << "the page label is drawn";
    browser_->showCurrWindows(false);
  }
  MMSWindowManager::instance()->getTranslator()->setTargetLang(2);
}

}  // namespace
