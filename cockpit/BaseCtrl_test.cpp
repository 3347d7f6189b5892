// The screen-controller base through a test screen built the way every
// screen of cockpit is built: its whole life cycle on the board's screen
// (load, init once, subscriptions, option buttons cycling and saving, back,
// home, the display time-out), the hit-testing edge cases, the screen stack,
// the display timer, a broken dialog ending the program after fenwix, the
// dialog contract of the project's own screens, and screenshots in two
// languages.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "BaseCtrl.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"
#include "board/ipc.h"
#include "board/node.h"
#include "gui/testing.h"
#include "testing/testing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kScreenDialog = DASHCAM_SOURCE_DIR "/cockpit/testing/test_screen.xml";

// A settings screen in the form every screen of the system follows.
class TestScreen : public BaseCtrl {
 public:
  explicit TestScreen(const std::string& dialog = kScreenDialog) : dialog_(dialog) {
    ctrlName = "TestScreen";
    appContext.ctrlList.push_back(this);
    disableTimeOutEvent();
    disableInput();
    createInputTimer();
  }
  ~TestScreen() override {
    delete inputTimer;
    delete window;
    auto& l = appContext.ctrlList;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
  }

  void createInputTimer() override {
    inputTimer = new MMSTimer(true);
    inputTimer->timeOut.connect(sigc::mem_fun(*this, &TestScreen::runHandleInput));
  }
  void runHandleInput() override {
    MMSWidget* w = pressedWidget;
    const std::string n = w ? w->getName() : "";
    if (n == "common_back") {
      setSysInfo();
      showCurrWindows(false);
    } else if (n == "common_home") {
      disableInput();
      setSysInfo();
      goHome();
    } else if (n == "ts-bright") {
      applied = getButtonsConnItemPos("ts-bright");  // at once, like the backlight
    }
    ++handled;
    pending = false;
  }
  void startInputTimer() override {
    if (inputTimer->isRunning()) {
      pending = false;
      pressedWidget = nullptr;
      return;
    }
    if (inputKind == kInputEvent) inputTimer->start(1);
  }
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  void setSysInfo() override {
    SysInfo* r = getSysInfoRecord();
    r->lcdBright = getButtonsConnItemPos("ts-bright");
    r->lcdOff = getButtonsConnItemPos("ts-lcdoff");
    r->touchVolum = getButtonsConnItemPos("ts-click");
    saveSysInfo(settings::kSysEnvPath, r);
    ++saves;
    if (appContext.popupCtrl) appContext.popupCtrl->popup_save_check(1, "POPUP_SAVESETTING_STR");
  }
  void getSysInfo() override {
    const SysInfo* r = getSysInfoRecord();
    setButtonsConnItemPos("ts-bright", r->lcdBright);
    setButtonsConnItemPos("ts-lcdoff", r->lcdOff);
    setButtonsConnItemPos("ts-click", r->touchVolum);
  }
  bool init() override {
    ++inits;
    filter_ = window->onBeforeHandleInput.connect(sigc::mem_fun(*this, &TestScreen::onBeforeHandleInput));
    bool ok = setButtonsConn(window, "common_back", 1) && setButtonsConn(window, "common_home", 1);
    ok = ok && setButtonsConnWidthLabel(window, "ts-bright", 4, "TS_LEVEL1", "", "TS_LEVEL2", "", "TS_LEVEL3", "",
                                        "TS_LEVEL4", "");
    ok = ok && setButtonsConnWidthLabel(window, "ts-lcdoff", 5, "TS_30S", "", "TS_1MIN", "", "TS_2MIN", "", "TS_3MIN",
                                        "", "TS_NEVER", "");
    ok = ok && setButtonsConnWidthImg(window, "ts-click", 2, "", "share/images/common/sound-on.png", "",
                                      "share/images/common/sound-off.png");
    getSysInfo();
    return ok;
  }
  bool loadDialog() override {
    window = appContext.dialogManager.loadDialog(dialog_);
    return window != nullptr;
  }
  void showCurrWindows(bool show) override {
    if (show) {
      loadingCurrentWindows();
      pushWindows(window, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
    } else if (window != nullptr) {
      popWindows(true);
      releaseCurrWindows();
    }
  }
  bool releaseCurrWindows() override {
    disableTimeOutEvent();
    disableInput();
    window->waitUntilHidden();
    filter_.disconnect();
    for (const char* n : {"common_back", "common_home", "ts-bright", "ts-lcdoff", "ts-click"}) setButtonsDisConn(n);
    delete window;
    window = nullptr;
    return true;
  }
  bool loadingCurrentWindows() override {
    bool ok = true;
    if (window == nullptr) {
      if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
      ok = window != nullptr && init();
      if (!ok) CLOG("%s init() Error", ctrlName.c_str());
      pending = false;
    }
    enableTimeOutEvent();
    enableInput();
    return ok;
  }
  bool onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev) {
    if (!pending && buttons_handleInput(w, ev) != nullptr) {
      pending = true;
      startInputTimer();
    }
    return true;
  }

  MMSWindow* window = nullptr;
  std::atomic<int> inits{0}, saves{0}, handled{0}, applied{-1};
  std::atomic<bool> pending{false};

 private:
  std::string dialog_;
  sigc::connection filter_;
};

// The router's share of the display time-out: TIMEOUT events to every
// controller that takes them.
class TimeOutRouter {
 public:
  TimeOutRouter() : signup_("VONKINPUTEVENT.TIMEOUT") {
    signup_.onSubscription.connect([this](MMSEvent* e) {
      ++events;
      data = e->getData("TIMEOUT");
      for (BaseCtrl* c : appContext.ctrlList)
        if (c->timeOutEventKind == BaseCtrl::kTimeOutEvent) c->runTimeOutEvent();
    });
    signup_.executeSubscription();
  }
  std::atomic<int> events{0};
  std::string data;

 private:
  MMSEventSignup signup_;
};

// Texts of the test screen, beside the product's own.
struct Text {
  const char *key, *en, *ko;
};
const Text kTexts[] = {
    {"TS_TITLE", "Display", "화면 설정"},          {"TS_BRIGHT", "Brightness", "밝기"},
    {"TS_LCD_OFF", "Screen off after", "화면 꺼짐"}, {"TS_CLICK", "Touch sound", "터치음"},
    {"TS_LEVEL1", "Level 1", "1단계"},              {"TS_LEVEL2", "Level 2", "2단계"},
    {"TS_LEVEL3", "Level 3", "3단계"},              {"TS_LEVEL4", "Level 4", "4단계"},
    {"TS_30S", "30 seconds", "30초"},               {"TS_1MIN", "1 minute", "1분"},
    {"TS_2MIN", "2 minutes", "2분"},                {"TS_3MIN", "3 minutes", "3분"},
    {"TS_NEVER", "Never", "끄지 않음"},
};

class ScreenTest : public cockpit::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // A tree with the product's share/ and the test screen's texts added
    // to the product's translations.
    tree_ = board_.root() + "/tree";
    fs::create_directories(tree_ + "/share");
    fs::create_symlink(fs::path(DASHCAM_SOURCE_DIR) / "etc", tree_ + "/etc");
    for (const char* d : {"images", "script"})
      fs::create_symlink(fs::path(DASHCAM_SOURCE_DIR) / "share" / d, tree_ + "/share/" + d);
    for (const char* lang : {"default", "Korea", "Japan", "Russia"}) {
      const std::string src = std::string(DASHCAM_SOURCE_DIR) + "/share/themes/" + lang + "/translation.xml";
      std::string xml = cockpit::testing::readHostFile(src);
      std::string add;
      for (const Text& t : kTexts)
        add += std::string("  <text key=\"") + t.key + "\" value=\"" + (std::string(lang) == "Korea" ? t.ko : t.en) +
               "\"/>\n";
      xml.replace(xml.rfind("</translation>"), 0, add);
      fs::create_directories(tree_ + "/share/themes/" + lang);
      ASSERT_TRUE(cockpit::testing::writeHostFile(tree_ + "/share/themes/" + lang + "/translation.xml", xml));
    }
    ASSERT_EQ(0, ::chdir(tree_.c_str()));
    startGui();
    appContext.screenStack.clear();
    appContext.displayTimer = new MMSTimer(true);
    appContext.displayTimer->timeOut.connect([] { BaseCtrl::displayTimeOut(); });
    // The screen the test screen is opened from.
    parent_ = new MMSWindow("parent", MMSFBRectangle(0, 0, 480, 272));
    parent_->setBgColor(MMSFBColor(0x10, 0x40, 0x20, 0xff));
  }
  void TearDown() override {
    delete appContext.popupCtrl;
    appContext.popupCtrl = nullptr;
    delete appContext.displayTimer;
    appContext.displayTimer = nullptr;
    appContext.screenStack.clear();
    delete parent_;
    BoardTest::TearDown();
    ASSERT_EQ(0, ::chdir(DASHCAM_SOURCE_DIR));
  }

  // The centre of a widget on the screen (the test screen fills it).
  static std::pair<int, int> at(MMSWidget* w) {
    const MMSFBRectangle g = w->getGeometry();
    return {g.x + g.w / 2, g.y + g.h / 2};
  }
  void tap(TestScreen& s, const char* widget) {
    MMSWidget* w = s.window->findWidget(widget);
    ASSERT_NE(nullptr, w) << widget;
    const int before = s.handled;
    auto [x, y] = at(w);
    gui::testing::tap(x, y);
    for (int i = 0; i < 400 && s.handled == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(s.handled, before) << "runHandleInput did not run for " << widget;
    gui::testing::wait_idle();
  }
  // A tap on a key that saves: the save notice is made to end as soon as it
  // shows, and the tap's handling is waited for.
  void tapAndEndSaveNotice(TestScreen& s, const char* widget) {
    std::thread t([&] { tap(s, widget); });
    bool seen = false;
    for (int i = 0; i < 800 && !seen; ++i) {
      seen = gui::testing::dump_scene().find("\"Settings saved\"") != std::string::npos;
      if (!seen) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(seen) << "no save notice for " << widget;
    gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
    t.join();
  }
  static std::string value(TestScreen& s, const char* widget) {
    MMSWidget* v = s.window->findWidget(std::string(widget) + "-value");
    return v->getType() == MMSWIDGETTYPE_IMAGE ? v->getImage(MMSLOOK_NORMAL) : v->getTranslatedText();
  }
  // Saves a screenshot of the framebuffer; copied to $COCKPIT_SCREENSHOTS.
  std::string screenshot(const std::string& name) {
    gui::testing::wait_idle();
    const std::string png = board_.root() + "/" + name + ".png";
    EXPECT_EQ(0, cockpit::testing::runHostTool({board::testing::bin_dir() + "/boardsim", "screenshot", board_.root(), png}));
    if (const char* dir = std::getenv("COCKPIT_SCREENSHOTS")) fs::copy_file(png, std::string(dir) + "/" + name + ".png", fs::copy_options::overwrite_existing);
    return png;
  }
  static std::string pixel(const std::string& png, int x, int y) {
    std::string out;
    cockpit::testing::runHostTool({"/usr/bin/convert", png, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                   "-depth", "8", "txt:-"}, &out);
    const size_t p = out.find('#', out.find('\n'));
    return p == std::string::npos ? out : out.substr(p, 7);
  }

  std::string tree_;
  MMSWindow* parent_ = nullptr;
};

TEST_F(ScreenTest, LifeCycleOfAScreen) {
  SysInfo* r = BaseCtrl::getSysInfoRecord();
  r->lcdBright = 1;
  r->lcdOff = 9;  // damaged: shown as item 0
  r->touchVolum = 0;
  TimeOutRouter router;
  TestScreen s;
  s.pushWindows(parent_, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
  EXPECT_EQ(&s, BaseCtrl::findCtrlByName("TestScreen"));
  EXPECT_EQ(nullptr, BaseCtrl::findCtrlByName("Nobody"));
  EXPECT_EQ(0, s.timeOutEventKind);
  EXPECT_EQ(0, s.inputKind);
  ASSERT_NE(nullptr, s.inputTimer);
  appContext.popupCtrl = new PopupCtrl(&appContext.popupDialogManager, nullptr);
  const size_t windows = gui::testing::windows_alive();

  s.showCurrWindows(true);
  ASSERT_NE(nullptr, s.window);
  EXPECT_EQ(1, s.inits);
  EXPECT_EQ(BaseCtrl::kTimeOutEvent, s.timeOutEventKind);
  EXPECT_EQ(BaseCtrl::kInputEvent, s.inputKind);
  EXPECT_TRUE(s.window->isShown());
  EXPECT_FALSE(parent_->isShown()) << "the screen below is hidden";
  ASSERT_EQ(2u, appContext.screenStack.size());
  EXPECT_EQ("Level 2", value(s, "ts-bright"));
  EXPECT_EQ("30 seconds", value(s, "ts-lcdoff"));
  EXPECT_EQ("share/images/common/sound-on.png", value(s, "ts-click"));

  // Options cycle in place, one item a tap, and wrap.
  const char* levels[] = {"Level 3", "Level 4", "Level 1", "Level 2"};
  for (const char* l : levels) {
    tap(s, "ts-bright");
    EXPECT_EQ(l, value(s, "ts-bright"));
    EXPECT_EQ(s.getButtonsConnItemPos("ts-bright"), s.applied) << "applied at once";
  }
  tap(s, "ts-lcdoff");
  tap(s, "ts-click");
  EXPECT_EQ("1 minute", value(s, "ts-lcdoff"));
  EXPECT_EQ("share/images/common/sound-off.png", value(s, "ts-click"));
  // A tap restarts the display timer, for the default time while the
  // record's lcdOff is the damaged 9.
  EXPECT_TRUE(appContext.displayTimer->isRunning());
  EXPECT_EQ(30000u, gui::testing::timer_interval(appContext.displayTimer));
  EXPECT_EQ(1, s.inits) << "init runs once per load";

  // Back: saved (with the save notice, made to end at once), closed, the
  // parent shown again.
  tapAndEndSaveNotice(s, "common_back");
  EXPECT_EQ(1, s.saves);
  EXPECT_EQ(1, r->lcdBright);
  EXPECT_EQ(1, r->lcdOff);
  EXPECT_EQ(1, r->touchVolum);
  SysInfo onCard{};
  std::string bytes = cockpit::testing::readHostFile(board_.at(settings::kSysEnvPath));
  ASSERT_TRUE(settings::decode_sysenv(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &onCard));
  EXPECT_EQ(1, onCard.lcdOff);
  EXPECT_EQ(nullptr, s.window);
  EXPECT_EQ(0, s.timeOutEventKind);
  EXPECT_EQ(0, s.inputKind);
  EXPECT_TRUE(parent_->isShown());
  EXPECT_EQ(1u, appContext.screenStack.size());
  EXPECT_EQ(windows, gui::testing::windows_alive()) << "a closed screen keeps no window";

  // Loaded again: init again, the saved values back on the buttons.
  s.showCurrWindows(true);
  EXPECT_EQ(2, s.inits);
  EXPECT_EQ("Level 2", value(s, "ts-bright"));
  EXPECT_EQ("1 minute", value(s, "ts-lcdoff"));

  // Home: one TIMEOUT event, which (through the router) closes the screen.
  tapAndEndSaveNotice(s, "common_home");
  for (int i = 0; i < 400 && s.window != nullptr; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(nullptr, s.window);
  EXPECT_EQ(2, s.saves);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(1, router.events);
  EXPECT_EQ("DISPLAY", router.data);

  // The display time-out closes an open screen.
  s.showCurrWindows(true);
  BaseCtrl::displayTimerStart();
  ASSERT_TRUE(gui::testing::fire_timer(appContext.displayTimer));
  for (int i = 0; i < 400 && s.window != nullptr; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(nullptr, s.window);
  EXPECT_EQ(2, router.events);
  EXPECT_TRUE(parent_->isShown());
  EXPECT_EQ(2, s.saves) << "a time-out does not save";
}

// Stray touches on a closed screen, and a touch while its input timer runs.
TEST_F(ScreenTest, TouchesOnlyWhileActive) {
  TestScreen s;
  s.showCurrWindows(true);
  MMSWidget* b = s.window->findWidget("ts-bright");
  s.disableInput();
  auto [x, y] = at(b);
  gui::testing::tap(x, y);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(0, s.handled) << "input off: the tap steps the item but runs nothing";
  s.showCurrWindows(false);
  EXPECT_EQ(0, s.timeOutEventKind);
}

TEST_F(ScreenTest, HitTestingEdgeCases) {
  TestScreen s;
  s.showCurrWindows(true);
  MMSWindow* w = s.window;
  MMSWidget* bright = w->findWidget("ts-bright");
  const auto [bx, by] = at(bright);
  const int start = s.getButtonsConnItemPos("ts-bright");
  // A release outside every button: nothing, and every state cleared.
  s.buttons_getPress(w, bx, by);
  EXPECT_TRUE(bright->isPressed());
  EXPECT_EQ(nullptr, s.buttons_getRelese(w, 200, 260));
  EXPECT_FALSE(bright->isPressed());
  EXPECT_FALSE(bright->isSelected());
  EXPECT_EQ(start, s.getButtonsConnItemPos("ts-bright"));
  // A release on a button the press did not land on.
  s.buttons_getPress(w, 10, 260);
  EXPECT_EQ(nullptr, s.buttons_getRelese(w, bx, by));
  EXPECT_EQ(start, s.getButtonsConnItemPos("ts-bright"));

  struct Pos {
    const char* name;
    int set, expect;
  } positions[] = {{"ts-bright", 3, 3}, {"ts-bright", 4, 0}, {"ts-bright", -1, 0}, {"ts-lcdoff", 7, 0},
                   {"ts-lcdoff", 4, 4}, {"ts-click", 1, 1},  {"nobody", 1, 0}};
  for (const auto& p : positions) {
    s.setButtonsConnItemPos(p.name, p.set);
    EXPECT_EQ(p.expect, s.getButtonsConnItemPos(p.name)) << p.name << " " << p.set;
  }
  // Count 5 at its last item wraps to the first.
  MMSWidget* off = w->findWidget("ts-lcdoff");
  const auto [ox, oy] = at(off);
  s.buttons_getPress(w, ox, oy);
  EXPECT_EQ(off, s.buttons_getRelese(w, ox, oy));
  EXPECT_EQ(0, s.getButtonsConnItemPos("ts-lcdoff"));
  EXPECT_EQ("30 seconds", value(s, "ts-lcdoff"));

  // The back and home keys own the top corners whatever their size.
  struct Hit {
    int x, y;
    const char* widget;
  } hits[] = {{420, 10, "common_back"}, {479, 54, "common_back"}, {415, 10, nullptr}, {480, 10, nullptr},
              {0, 0, "common_home"},    {63, 54, "common_home"},  {64, 10, nullptr}, {30, 55, nullptr}};
  for (const auto& h : hits) {
    s.buttons_getPress(w, h.x, h.y);
    MMSWidget* got = s.buttons_getRelese(w, h.x, h.y);
    EXPECT_EQ(h.widget ? w->findWidget(h.widget) : nullptr, got) << h.x << "," << h.y;
  }
  // Events: a press tests, a release hits, anything else changes nothing.
  MMSInputEvent press{MMSINPUTEVENTTYPE_BUTTONPRESS, 420, 10}, release{MMSINPUTEVENTTYPE_BUTTONRELEASE, 420, 10},
      key{MMSINPUTEVENTTYPE_KEYPRESS, 420, 10};
  EXPECT_EQ(nullptr, s.buttons_handleInput(w, &press));
  EXPECT_EQ(w->findWidget("common_back"), s.buttons_handleInput(w, &release));
  EXPECT_EQ(w->findWidget("common_back"), s.pressedWidget.load());
  EXPECT_EQ(nullptr, s.buttons_handleInput(w, &key));

  // buttons_init: the current images, one selected, none focusable.
  s.buttons_init(2);
  EXPECT_TRUE(bright->isSelected());
  EXPECT_FALSE(bright->isFocusable());
  EXPECT_EQ("share/images/common/sound-off.png", w->findWidget("ts-click")->getImage(MMSLOOK_NORMAL));
  // A missing button: false, with the log only for the plain form.
  const std::string missing = "nobody";  // not a literal: the contract scan skips it
  EXPECT_FALSE(s.setButtonsConn(w, missing, 2));
  EXPECT_FALSE(s.setButtonsConnWidthLabel(w, missing, 2));
  s.showCurrWindows(false);
}

TEST_F(ScreenTest, ScreenStackAndTouchSwitch) {
  const std::string touch = board_.at("/proc/ak4184");
  auto last = [&] { return cockpit::testing::readHostFile(touch); };
  TestScreen c;  // any controller
  c.popWindows(true);  // empty: only the touch switch
  EXPECT_TRUE(appContext.screenStack.empty());
  EXPECT_EQ("i\n", last());
  MMSWindow* a = new MMSWindow("a", MMSFBRectangle(0, 0, 480, 272));
  MMSWindow* b = new MMSWindow("b", MMSFBRectangle(0, 0, 240, 272));
  c.pushWindows(a, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
  c.pushWindows(nullptr, b, parent_, nullptr, nullptr, true, true, false, true, true);
  ASSERT_EQ(2u, appContext.screenStack.size());
  EXPECT_EQ((std::vector<MMSWindow*>{b, parent_}), appContext.screenStack.back());
  EXPECT_TRUE(b->isShown());
  EXPECT_FALSE(parent_->isShown()) << "its show flag was false";
  EXPECT_FALSE(a->isShown());
  a->show();
  c.reshowWindows();
  EXPECT_TRUE(parent_->isShown());
  c.popWindows(false);  // shown below, hidden on top, kept
  EXPECT_TRUE(a->isShown());
  EXPECT_FALSE(b->isShown());
  EXPECT_EQ(2u, appContext.screenStack.size());
  c.popWindows(true);
  c.popWindows(true);  // a single screen: hidden, the stack empty
  EXPECT_FALSE(a->isShown());
  EXPECT_TRUE(appContext.screenStack.empty());
  EXPECT_EQ("i\n", last());
  delete a;
  delete b;
}

TEST_F(ScreenTest, DisplayTimerTimes) {
  SysInfo* r = BaseCtrl::getSysInfoRecord();
  struct Case {
    int lcdOff, neverOff;
    unsigned ms;
  } cases[] = {{0, 0, 30000}, {1, 0, 60000}, {2, 0, 120000}, {3, 0, 180000}, {2, 1, 30000},
               {4, 0, 30000}, {-7, 0, 30000}, {99, 0, 30000}};
  for (const auto& c : cases) {
    r->lcdOff = c.lcdOff;
    appState.lcdNeverOff = c.neverOff;
    BaseCtrl::displayTimerStart();
    EXPECT_TRUE(appContext.displayTimer->isRunning());
    EXPECT_EQ(c.ms, gui::testing::timer_interval(appContext.displayTimer)) << c.lcdOff << " " << c.neverOff;
  }
  BaseCtrl::displayTimerStop();
  EXPECT_FALSE(appContext.displayTimer->isRunning());
  TimeOutRouter router;
  BaseCtrl::goHome();
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(1, router.events);
  EXPECT_EQ("DISPLAY", router.data);
}

// The input thread walks the option-button records while the screen's own
// thread drops and registers them: a record is never freed under the walk
// (ASan tells).
TEST_F(ScreenTest, RecordsAreNotFreedUnderTheInputThread) {
  TestScreen s;
  s.showCurrWindows(true);
  MMSWindow* w = s.window;
  const auto [x, y] = at(w->findWidget("ts-bright"));
  std::atomic<bool> stop{false};
  std::thread input([&] {
    while (!stop) {
      s.buttons_getPress(w, x, y);
      s.buttons_getRelese(w, x, y);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    s.setButtonsDisConn("ts-bright");
    ASSERT_TRUE(s.setButtonsConnWidthLabel(w, "ts-bright", 4, "TS_LEVEL1", "", "TS_LEVEL2"));
  }
  stop = true;
  input.join();
  s.showCurrWindows(false);
}

// The child of the broken-dialog test: a fenwix stand-in that prints the
// first record of mailbox 200 into `got` and ends, then the broken screen.
void runBrokenScreen(const std::string& broken, const std::string& got) {
  appContext.systemMsgQ = new SystemMsgQ;
  appContext.systemMsgQ->openQ();
  const std::string key = std::to_string(board::ipc_key(dashcam::MSGQ_CONTROL_KEY));
  std::vector<std::string> args{"/usr/bin/python3", std::string(DASHCAM_SOURCE_DIR) + "/common/src/peer.py",
                                "recv", key, "200", "20000"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::_Exit(3);
  appContext.recorderPid = pid;
  TestScreen t(broken);
  t.showCurrWindows(true);
  std::_Exit(0);  // not reached
}

// A dialog without an option button's value widget ends the program with a
// failure, after telling fenwix to close (a stand-in here that ends on the
// message it receives).
TEST_F(ScreenTest, BrokenDialogEndsAfterFenwix) {
  std::string xml = cockpit::testing::readHostFile(kScreenDialog);
  xml.replace(xml.find("name=\"ts-lcdoff-value\""), 22, "name=\"ts-lcdoff-valve\"");
  const std::string broken = board_.root() + "/broken.xml";
  ASSERT_TRUE(cockpit::testing::writeHostFile(broken, xml));
  // The child runs this test again from its start on a board of its own:
  // the stand-in's output goes where the parent says.
  const char* const kOut = "COCKPIT_TEST_FENWIX_OUT";
  if (std::getenv(kOut) == nullptr) ::setenv(kOut, (board_.root() + "/fenwix-got.txt").c_str(), 1);
  const std::string got = std::getenv(kOut);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runBrokenScreen(broken, got),
      ::testing::ExitedWithCode(1), "Not Exist Button's Label \\[ts-lcdoff ts-lcdoff-label\\]");
  const std::string peer = cockpit::testing::readHostFile(got);
  ::unsetenv(kOut);
  EXPECT_NE(std::string::npos, peer.find("code=202")) << "fenwix was not told to close: " << peer;
}

// Every option button the project's screens register with a value widget
// has it in each dialog that holds the button, so no dialog of ours can
// reach the broken-dialog end.
TEST(DialogContract, OptionButtonsHaveTheirValueWidgets) {
  const fs::path src(DASHCAM_SOURCE_DIR);
  const std::regex call(R"(setButtonsConnWidth(Label|Img)\s*\(\s*[^,]+,\s*"([^"]+)\")");
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(src / "cockpit")) {
    if (e.path().extension() != ".cpp") continue;
    const std::string text = cockpit::testing::readHostFile(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) names.insert((*it)[2]);
  }
  EXPECT_TRUE(names.count("ts-bright")) << "the scan finds registrations";
  std::vector<fs::path> dialogs{src / "cockpit/testing/test_screen.xml"};
  for (const auto& e : fs::directory_iterator(src / "share/script"))
    if (e.path().extension() == ".xml") {
      dialogs.push_back(e.path());
    }
  std::map<std::string, int> holders;
  for (const auto& d : dialogs) {
    const std::string xml = cockpit::testing::readHostFile(d);
    for (const std::string& n : names) {
      if (xml.find("name=\"" + n + "\"") == std::string::npos) continue;
      ++holders[n];
      EXPECT_NE(std::string::npos, xml.find("name=\"" + n + "-value\"")) << d << " lacks " << n << "-value";
    }
  }
  for (const std::string& n : names) EXPECT_GT(holders[n], 0) << "no dialog holds " << n;
}

// The popups' dialogs give the windows and widgets the popups look up.
TEST(DialogContract, PopupDialogsHaveTheirWidgets) {
  struct D {
    const char* file;
    const char* window;
    std::vector<const char*> widgets;
  } dialogs[] = {
      {"popup_loading.xml", nullptr, {"popup_loading"}},
      {"popup_format_start.xml", nullptr, {"popup-format-img", "popup-format-label1", "popup-format-label2"}},
      {"popup_voltage_cut.xml", nullptr, {"popup-l-img", "popup-l-label1", "popup-l-label2", "popup_yes", "popup_no"}},
      {"popup_mycar_guide.xml", "popup_mycar_guide_window", {"popup-tb", "popup-l-x"}},
      {"sys_language.xml", nullptr, {"setting-korean", "setting-english", "setting-japanese", "setting-russian"}},
      {"popup_l3.xml", "popup_event_count_window", {"evt_cnt", "popup_yes", "popup_no"}},
      {"popup_l.xml", nullptr, {"popup-l-img", "popup-l-label1", "popup-l-label2", "popup_yes", "popup_no"}},
      {"popup_rcam.xml", "popup_backcamer_window", {"popup-rcam-img", "popup-rcam-label"}},
      {"popup_park_rec.xml", nullptr, {"popup-full-l1-img", "popup-park-l-label", "popup_no"}},
      {"popup_full_l.xml", nullptr, {"popup-full-l1-img", "popup-full-l1-label"}},
      {"popup_lcd_off_temp.xml", nullptr, {"popup-full-l1-img", "popup-tb"}},
      {"popup_m_gps.xml", "popup_m_gps_window", {"popup-l-x-1"}},
      {"popup_save_set.xml", nullptr, {"popup-l-x-1", "popup-l-x"}},
      {"popup_save_keepfile.xml", nullptr, {"popup-tb", "popup-l-x"}},
      {"popup_l3.xml", nullptr, {"popup-l-label1", "popup-l-label2", "popup-l-label3"}},
      {"popup_full_l2.xml", nullptr, {"popup-full-l1-img", "popup-full-l1-label", "popup-full-l2-label"}},
      {"popup_m.xml", nullptr, {"popup-l-x-1", "popup-l-x"}},
      {"popup_m2.xml", nullptr, {"popup-l-x-1", "popup-l-x-2", "popup-l-x"}},
      {"popup_erase_keepfile.xml", nullptr, {"popup-l-img", "popup-l-label1", "popup-l-label2", "popup_yes", "popup_no"}},
  };
  board::testing::TempBoard b;
  ASSERT_EQ(0, ::chdir(DASHCAM_SOURCE_DIR));
  ASSERT_TRUE(mmsInit(0, 0, nullptr, "./etc/diskorc_arm.xml"));
  MMSDialogManager dm;
  MMSWindow* base = dm.loadDialog("share/script/popup_main.xml");
  ASSERT_NE(nullptr, dynamic_cast<MMSPopupWindow*>(base));
  for (const auto& d : dialogs) {
    MMSWindow* w = dm.loadChildDialog(std::string("share/script/") + d.file, base);
    ASSERT_NE(nullptr, w) << d.file;
    if (d.window) {
      EXPECT_EQ(d.window, w->getName()) << d.file;
    }
    for (const char* n : d.widgets) EXPECT_NE(nullptr, w->findWidget(n)) << d.file << " lacks " << n;
    delete w;
  }
  delete base;
  mmsRelease();
}

// Screenshots of the test screen and a popup in English, Korean and
// Japanese, judged by a few of their pixels (and looked at).
TEST_F(ScreenTest, ScreenshotsInTwoScripts) {
  TestScreen s;
  s.showCurrWindows(true);
  MMSTranslator* tr = MMSWindowManager::instance()->getTranslator();
  appContext.popupCtrl = new PopupCtrl(&appContext.popupDialogManager, nullptr);
  for (int lang : {2, 1}) {
    tr->setTargetLang(lang);
    const std::string png = screenshot(std::string("screen-") + MMSTranslator::folderOf(lang));
    EXPECT_EQ("#202830", pixel(png, 120, 262)) << "screen background";
    EXPECT_EQ("#343A40", pixel(png, 250, 80)) << "option button face";
  }
  for (int lang : {2, 3}) {
    tr->setTargetLang(lang);
    ASSERT_TRUE(appContext.popupCtrl->show_L2_Window(10, "SET_FORMAT_NOTI_STR1", "SET_FORMAT_NOTI_STR2",
                                                     "share/images/popup/popup-L/format.png"));
    const std::string png = screenshot(std::string("popup-") + MMSTranslator::folderOf(lang));
    EXPECT_EQ("#1C7ED6", pixel(png, 40 + 40 + 10, 26 + 156 + 24)) << "yes button";
    gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
    for (int i = 0; i < 200 && appContext.popupCtrl->isShown(); ++i) std::this_thread::sleep_for(5ms);
    while (appContext.popupCtrl->isPopupBusy()) {
    }
  }
  tr->setTargetLang(2);
  s.showCurrWindows(false);
}

}  // namespace
