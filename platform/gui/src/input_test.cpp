// Touch: the before-input filter, the layer's own button handling, the
// press/release rule, the touch controller switch, the touch device, and
// windows deleted from their own handlers.
#include <fcntl.h>
#include <linux/input.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "board/node.h"
#include "gui_fixture.h"

namespace {

struct Seen {
  std::string window;
  int type;
  int x, y;
};

std::vector<Seen> g_seen;

sigc::connection record(MMSWindow* w, bool consume) {
  return w->onBeforeHandleInput.connect([consume](MMSWindow* win, MMSInputEvent* ev) {
    g_seen.push_back(Seen{win->getName(), ev->type, ev->posx, ev->posy});
    return consume;
  });
}

class InputTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    g_seen.clear();
  }
};

TEST_F(InputTest, FilterConsumesOrFallsThroughToButtons) {
  MMSWindow* w = load("share/script/demo_main.xml");
  w->show();
  MMSWidget* ok = w->findWidget("demo_ok");
  int clicks = 0;
  ok->onClick.connect([&](MMSWidget* b) {
    EXPECT_EQ(ok, b);
    ++clicks;
  });
  bool consume = true;
  w->onBeforeHandleInput.connect([&](MMSWindow*, MMSInputEvent*) { return consume; });

  // Consumed: the button never sees it.
  gui::testing::inject_touch(100, 220, true);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_FALSE(ok->isPressed());
  gui::testing::inject_touch(100, 220, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(0, clicks);

  // Not consumed: pressed while held, a click on release inside.
  consume = false;
  gui::testing::inject_touch(100, 220, true);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_TRUE(ok->isPressed());
  const std::string d = gui::testing::describe(ok);
  EXPECT_NE(d.find(" pressed "), std::string::npos) << d;
  EXPECT_NE(d.find("image=share/images/demo/button_p.png"), std::string::npos) << d;
  gui::testing::inject_touch(100, 220, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_FALSE(ok->isPressed());
  EXPECT_EQ(1, clicks);

  // Released outside: no click, and the button is no longer pressed.
  gui::testing::inject_touch(100, 220, true);
  gui::testing::inject_touch(300, 100, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_FALSE(ok->isPressed());
  EXPECT_EQ(1, clicks);

  // Pressed elsewhere, released on it: no click either.
  gui::testing::inject_touch(300, 100, true);
  gui::testing::inject_touch(100, 220, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(1, clicks);

  // A deactivated button takes no clicks.
  ok->setActivated(false);
  gui::testing::tap(100, 220);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(1, clicks);
  delete w;
}

TEST_F(InputTest, ReleaseGoesToTheWindowThatGotThePress) {
  MMSWindow* back = new MMSWindow("back", MMSFBRectangle(0, 0, 480, 272));
  MMSWindow* small = new MMSWindow("small", MMSFBRectangle(100, 50, 200, 100));
  back->show();
  small->show();
  record(back, true);
  record(small, true);

  gui::testing::inject_touch(150, 60, true);  // inside small
  gui::testing::inject_touch(20, 200, false);  // over back
  gui::testing::tap(20, 200);                  // wholly on back
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_EQ(4u, g_seen.size());
  EXPECT_EQ("small", g_seen[0].window);
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, g_seen[0].type);
  EXPECT_EQ(50, g_seen[0].x);
  EXPECT_EQ(10, g_seen[0].y);
  // Window coordinates, signed: left of and below the window.
  EXPECT_EQ("small", g_seen[1].window);
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONRELEASE, g_seen[1].type);
  EXPECT_EQ(-80, g_seen[1].x);
  EXPECT_EQ(150, g_seen[1].y);
  EXPECT_EQ("back", g_seen[2].window);
  EXPECT_EQ("back", g_seen[3].window);
  delete small;
  delete back;
}

// A press that found no window owns its release too: a window shown in
// between (a popup) never sees a release without its press.
TEST_F(InputTest, ReleaseOfAPressThatHitNoWindowGoesNowhere) {
  MMSWindow* popup = new MMSWindow("popup", MMSFBRectangle(100, 50, 200, 100));
  record(popup, false);
  gui::testing::inject_touch(150, 60, true);  // nothing shown there yet
  ASSERT_TRUE(gui::testing::wait_idle());
  popup->show();
  gui::testing::inject_touch(150, 60, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_TRUE(g_seen.empty()) << g_seen.size() << " stray event(s), first to " << g_seen[0].window;
  gui::testing::tap(150, 60);  // a whole touch still arrives
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, g_seen[0].type);
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONRELEASE, g_seen[1].type);
  delete popup;
}

TEST_F(InputTest, TopmostShownWindowModalAndFocus) {
  MMSWindow* a = new MMSWindow("a", MMSFBRectangle(0, 0, 480, 272));
  MMSWindow* b = new MMSWindow("b", MMSFBRectangle(0, 0, 480, 272));
  record(a, true);
  record(b, true);
  struct Step {
    std::function<void()> act;
    const char* expect;
  } steps[] = {
      {[&] { b->show(); a->show(); }, "a"},  // shown last is on top
      {[&] { b->raiseToTop(); }, "b"},
      {[&] { b->hide(); }, "a"},
      {[&] { b->lowerToBottom(); b->setStaticZOrder(true); b->show(); }, "a"},  // static: no raise on show
      {[&] { a->setFocusable(false); }, "b"},              // a takes no input
      {[&] { a->setFocusable(true); MMSWindowManager::instance()->setToplevelWindow(b); a->raiseToTop(); }, "b"},
      {[&] { MMSWindowManager::instance()->setToplevelWindow(nullptr); }, "a"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    g_seen.clear();
    steps[i].act();
    gui::testing::tap(10, 10);
    ASSERT_TRUE(gui::testing::wait_idle());
    ASSERT_EQ(2u, g_seen.size()) << i;
    EXPECT_EQ(steps[i].expect, g_seen[0].window) << "step " << i;
  }
  // A shown modal window takes touches outside its area too.
  MMSWindow* m = dm_.loadDialog("share/script/demo_popup.xml");
  ASSERT_NE(nullptr, m);
  record(m, true);
  m->show();
  g_seen.clear();
  gui::testing::tap(5, 5);
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ("demo_popup", g_seen[0].window);
  EXPECT_EQ(5 - 90, g_seen[0].x);
  delete m;
  delete b;
  delete a;
}

TEST_F(InputTest, TouchesDroppedWhileControllerOff) {
  MMSWindow* w = new MMSWindow("w", MMSFBRectangle(0, 0, 480, 272));
  w->show();
  record(w, true);
  for (const char* off : {"d\n", "s\n"}) {
    ASSERT_EQ(0, board::write_node("/proc/ak4184", off));
    gui::testing::tap(10, 10);
    ASSERT_TRUE(gui::testing::wait_idle());
  }
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(4u, gui::testing::touches_dropped());
  for (const char* on : {"i\n", "r\n"}) {
    ASSERT_EQ(0, board::write_node("/proc/ak4184", on));
    gui::testing::tap(10, 10);
    ASSERT_TRUE(gui::testing::wait_idle());
  }
  EXPECT_EQ(4u, g_seen.size());
  delete w;
}

void put_event(std::vector<input_event>* v, int type, int code, int value) {
  input_event e{};
  e.type = static_cast<uint16_t>(type);
  e.code = static_cast<uint16_t>(code);
  e.value = value;
  v->push_back(e);
}

TEST_F(InputTest, TouchDeviceEventsArriveInOrder) {
  MMSWindow* w = new MMSWindow("w", MMSFBRectangle(40, 20, 400, 200));
  w->show();
  record(w, true);
  std::vector<input_event> ev;
  put_event(&ev, EV_ABS, ABS_X, 140);
  put_event(&ev, EV_ABS, ABS_Y, 70);
  put_event(&ev, EV_KEY, BTN_TOUCH, 1);
  put_event(&ev, EV_SYN, SYN_REPORT, 0);
  put_event(&ev, EV_ABS, ABS_X, 150);  // a move while held is not a new press
  put_event(&ev, EV_SYN, SYN_REPORT, 0);
  put_event(&ev, EV_KEY, BTN_TOUCH, 0);
  put_event(&ev, EV_SYN, SYN_REPORT, 0);
  put_event(&ev, EV_ABS, ABS_MT_POSITION_X, 240);
  put_event(&ev, EV_ABS, ABS_MT_POSITION_Y, 120);
  put_event(&ev, EV_KEY, BTN_TOUCH, 1);
  put_event(&ev, EV_SYN, SYN_REPORT, 0);
  int fd = ::open(at("/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Split mid-record: the reader must put partial records together.
  const char* bytes = reinterpret_cast<const char*>(ev.data());
  const size_t total = ev.size() * sizeof(input_event), cut = sizeof(input_event) * 3 + 5;
  ASSERT_EQ(static_cast<ssize_t>(cut), ::write(fd, bytes, cut));
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_EQ(static_cast<ssize_t>(total - cut), ::write(fd, bytes + cut, total - cut));
  ::close(fd);
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_EQ(3u, g_seen.size());
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, g_seen[0].type);
  EXPECT_EQ(100, g_seen[0].x);
  EXPECT_EQ(50, g_seen[0].y);
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONRELEASE, g_seen[1].type);
  EXPECT_EQ(110, g_seen[1].x);
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, g_seen[2].type);
  EXPECT_EQ(200, g_seen[2].x);
  EXPECT_EQ(100, g_seen[2].y);
  delete w;
}

TEST_F(InputTest, BoardsimTouchReachesTheWindow) {
  MMSWindow* w = new MMSWindow("w", MMSFBRectangle(0, 0, 480, 272));
  w->show();
  record(w, true);
  const std::string boardsim = board::testing::bin_dir() + "/boardsim";
  int st = 0;
  run_tool({boardsim, "touch", board_.root(), "300", "200"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  run_tool({boardsim, "touch", board_.root(), "12", "34", "press"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  run_tool({boardsim, "touch", board_.root(), "x", "34"}, &st);
  EXPECT_EQ(2, WEXITSTATUS(st));
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_EQ(3u, g_seen.size());
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, g_seen[0].type);
  EXPECT_EQ(300, g_seen[0].x);
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONRELEASE, g_seen[1].type);
  EXPECT_EQ(200, g_seen[1].y);
  EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, g_seen[2].type);
  EXPECT_EQ(34, g_seen[2].y);
  delete w;
}

// The controller switched off for a moment (a screen change): when it comes
// on again the finger is reported as it is then. A tap begun or ended in
// that moment clicks; a tap wholly inside it is lost, as on the panel.
TEST_F(InputTest, ATouchAcrossTheControllerOffIsReportedWhenItComesOn) {
  std::unique_ptr<MMSWindow> owner(load("share/script/demo_main.xml"));
  MMSWindow* w = owner.get();
  ASSERT_NE(nullptr, w);
  w->show();
  int clicks = 0;
  w->findWidget("demo_ok")->onClick.connect([&](MMSWidget*) { ++clicks; });
  record(w, false);
  // Steps: 'd'/'i' the controller off/on, 'p'/'r' a press/release on the button.
  const struct {
    const char* steps;
    int seen, clicks;
  } cases[] = {
      {"dpri", 0, 0},   // wholly inside: lost
      {"dpir", 2, 1},   // begun inside: the press when it comes on
      {"pdri", 2, 1},   // ended inside: the release when it comes on
      {"dprpi", 1, 0},  // a second press still held: one press, no click yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    g_seen.clear();
    clicks = 0;
    for (const char* k = c.steps; *k; ++k) {
      if (*k == 'd' || *k == 'i') ASSERT_EQ(0, board::write_node("/proc/ak4184", *k == 'd' ? "d\n" : "i\n"));
      if (*k == 'p' || *k == 'r') gui::testing::inject_touch(100, 220, *k == 'p');
      ASSERT_TRUE(gui::testing::wait_idle());
    }
    EXPECT_EQ(size_t(c.seen), g_seen.size());
    EXPECT_EQ(c.clicks, clicks);
    if (!g_seen.empty()) EXPECT_EQ(MMSINPUTEVENTTYPE_BUTTONPRESS, g_seen[0].type);
    gui::testing::inject_touch(100, 220, false);  // the finger lifted before the next case
    ASSERT_TRUE(gui::testing::wait_idle());
  }
}

// Taps from many writers at once, each opening the device, writing one tap
// and closing it, then taps written the moment the layer has started again:
// every one arrives. With no layer running a writer fails at once.
TEST_F(InputTest, TouchDeviceTakesEveryTapBetweenWritersAndAfterARestart) {
  const std::string dev = at("/dev/input/event0");
  std::vector<input_event> tap;
  put_event(&tap, EV_ABS, ABS_X, 10);
  put_event(&tap, EV_ABS, ABS_Y, 10);
  put_event(&tap, EV_KEY, BTN_TOUCH, 1);
  put_event(&tap, EV_SYN, SYN_REPORT, 0);
  put_event(&tap, EV_KEY, BTN_TOUCH, 0);
  put_event(&tap, EV_SYN, SYN_REPORT, 0);
  const ssize_t len = static_cast<ssize_t>(tap.size() * sizeof(input_event));
  auto write_taps = [&](int n, std::atomic<int>* failed) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::open(dev.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0 || ::write(fd, tap.data(), static_cast<size_t>(len)) != len) ++*failed;
      if (fd >= 0) ::close(fd);
    }
  };
  auto presses = [] {
    return std::count_if(g_seen.begin(), g_seen.end(),
                         [](const Seen& e) { return e.type == MMSINPUTEVENTTYPE_BUTTONPRESS; });
  };
  const std::string boardsim = board::testing::bin_dir() + "/boardsim";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto w = std::make_unique<MMSWindow>("w", MMSFBRectangle(0, 0, 480, 272));
    w->show();
    record(w.get(), true);
    g_seen.clear();
    std::atomic<int> failed{0};
    {
      std::vector<std::thread> writers;
      for (int k = 0; k < 4; ++k) writers.emplace_back(write_taps, 50, &failed);
      for (auto& t : writers) t.join();
    }
    // And a writer of another process after them. (Not among them: its tap
    // holds the press 100 ms, and taps of others inside that hold are one
    // finger on a single-touch panel, not taps of their own.)
    int st = 0;
    run_tool({boardsim, "touch", board_.root(), "10", "10"}, &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(gui::testing::wait_idle());
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(201, presses());
    EXPECT_EQ(402u, g_seen.size());
    w.reset();
    // The layer stops: no reader, a writer is told so at once.
    mmsRelease();
    EXPECT_LT(::open(dev.c_str(), O_WRONLY | O_NONBLOCK), 0);
    EXPECT_EQ(ENXIO, errno);
    run_tool({boardsim, "touch", board_.root(), "10", "10"}, &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    ASSERT_TRUE(mmsInit(0x33D, 0, nullptr, "./etc/diskorc_arm.xml", "Norvelle", "VONK Solution"));
  }
}

TEST_F(InputTest, WindowDeletedFromItsOwnHandlers) {
  // From the before-input filter, on the press; the release then has no
  // window to go to.
  MMSWindow* w = load("share/script/demo_main.xml");
  w->show();
  w->onBeforeHandleInput.connect([&](MMSWindow* win, MMSInputEvent*) {
    delete win;
    w = nullptr;
    return false;  // the layer must not go on with the deleted window
  });
  gui::testing::tap(100, 220);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(nullptr, w);
  EXPECT_EQ(0u, gui::testing::windows_alive());

  // From a button's click handler.
  MMSWindow* v = load("share/script/demo_main.xml");
  v->show();
  v->findWidget("demo_ok")->onClick.connect([&](MMSWidget* b) {
    delete b->getRootWindow();
    v = nullptr;
  });
  gui::testing::tap(100, 220);
  gui::testing::tap(100, 220);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(0u, gui::testing::windows_alive());
}

TEST_F(InputTest, WindowDeletedOnAnotherThreadWhileItsFilterRuns) {
  MMSWindow* w = new MMSWindow("w", MMSFBRectangle(0, 0, 480, 272));
  w->show();
  std::atomic<bool> in_filter{false};
  w->onBeforeHandleInput.connect([&](MMSWindow*, MMSInputEvent*) {
    in_filter = true;
    msleep(100);
    return false;
  });
  gui::testing::inject_touch(10, 10, true);
  while (!in_filter) msleep(1);
  delete w;  // waits for the filter, then the layer drops the window
  gui::testing::inject_touch(10, 10, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(0u, gui::testing::windows_alive());
}

}  // namespace
