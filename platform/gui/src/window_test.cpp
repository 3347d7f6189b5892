// Windows, popups and widget states.
#include <atomic>

#include "common/tick.h"
#include "gui_fixture.h"

namespace {

// Drives windows, popups and widgets through the demo layouts and checks their state, geometry,
// signals and drawn scene, and also checks the command runner. Popups hide on a timer thread, so
// handlers share atomics with the test, which polls them up to a limit. Where the length of the
// delay is not the point, fire_popup_timer makes the popup expire at once. wait_idle comes before
// the scene is read, so that earlier changes have been worked off.
TEST_F(GuiTest, WidgetStatesAndHiddenGeometry) {
  MMSWindow* w = load("share/script/demo_main.xml");
  w->show();
  MMSWidget* ok = w->findWidget("demo_ok");
  // One row per flag: setter, getter and the value expected after loading. The loop flips each
  // flag and puts it back, so later checks start from the loaded state.
  struct Flag {
    void (MMSWidget::*set)(bool, bool);
    bool (MMSWidget::*is)() const;
    bool initial;
  } flags[] = {
      {&MMSWidget::setVisible, &MMSWidget::isVisible, true},
      {&MMSWidget::setPressed, &MMSWidget::isPressed, false},
      {&MMSWidget::setSelected, &MMSWidget::isSelected, false},
      {&MMSWidget::setActivated, &MMSWidget::isActivated, true},
      {&MMSWidget::setFocusable, &MMSWidget::isFocusable, true},
  };
  for (const auto& f : flags) {
    EXPECT_EQ(f.initial, (ok->*f.is)());
    (ok->*f.set)(!f.initial, true);
    EXPECT_EQ(!f.initial, (ok->*f.is)());
    (ok->*f.set)(f.initial, true);
  }
  // The look follows the state.
  struct Look {
    // Pressed wins over selected: the last row sets both and still expects button_p.
    bool pressed, selected;
    const char* image;
  } looks[] = {
      {false, false, "button_n"},
      {true, false, "button_p"},
      {false, true, "button_s"},
      {true, true, "button_p"},
  };
  for (const auto& l : looks) {
    // Both flags are set in every row, because the widget keeps its state from the row before.
    ok->setPressed(l.pressed);
    ok->setSelected(l.selected);
    EXPECT_NE(gui::testing::describe(ok).find(l.image), std::string::npos) << gui::testing::describe(ok);
  }
  ok->setPressed(false);
  ok->setSelected(false);
  // A hidden widget keeps its geometry and leaves the visible scene.
  ok->setVisible(false);
  EXPECT_EQ(MMSFBRectangle(60, 200, 120, 48), ok->getGeometry());
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(gui::testing::dump_scene().find("demo_ok"), std::string::npos);
  // Texts: a key without a translation shows as it stands; literal values too.
  MMSWidget* status = w->findWidget("demo_status");
  status->setText("NO_SUCH_KEY");
  EXPECT_EQ("NO_SUCH_KEY", status->getTranslatedText());
  status->setText("11.5V");
  EXPECT_EQ("11.5V", status->getTranslatedText());
  status->setBinData(42);
  EXPECT_EQ(42, status->getBinData());
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_NE(gui::testing::dump_scene().find("label demo_status 96,130 368x24 \"11.5V\""), std::string::npos)
      << gui::testing::dump_scene();
  delete w;
}

TEST_F(GuiTest, WindowGeometryAndWaits) {
  MMSWindow* w = load("share/script/demo_popup.xml");
  EXPECT_TRUE(w->setWidth("177px"));
  EXPECT_TRUE(w->setHeight("40"));
  // Refused texts must also leave the size alone: the geometry checked below still has the width
  // 177 from the first call.
  for (const char* bad : {"", "px", "12pt", "-3px", "abc"}) EXPECT_FALSE(w->setWidth(bad)) << bad;
  w->moveTo(10, 20);
  EXPECT_EQ(MMSFBRectangle(10, 20, 177, 40), w->getGeometry());
  EXPECT_FALSE(w->isShown());
  EXPECT_FALSE(w->waitUntilShown(50));  // not shown: no wait for ever
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(w->waitUntilShown());
  EXPECT_TRUE(w->isShown());
  const uint64_t t0 = dashcam::mono_ms();
  EXPECT_FALSE(w->waitUntilHidden(100));  // nobody hides it: bounded
  // Slightly under the 100 ms asked for, to leave room for the clock's rounding.
  EXPECT_GE(dashcam::mono_ms() - t0, 95u);
  // A plain int is enough here, as hide() is called on this thread and emits the signal before it
  // returns.
  int hides = 0;
  w->onHide.connect([&](MMSWindow* h) {
    EXPECT_EQ(w, h);
    // hide() clears the flag before it emits, so a handler already sees the window as hidden.
    EXPECT_FALSE(h->isShown());
    ++hides;
  });
  w->hide();
  w->hide();  // already hidden: no second signal
  EXPECT_TRUE(w->waitUntilHidden());
  EXPECT_EQ(1, hides);
  MMSFBColor c(1, 2, 3, 4);
  w->setBgColor(c);
  EXPECT_EQ(c, w->getBgColor());
  w->setBgImagePath("share/images/demo/logo.png");
  EXPECT_EQ("share/images/demo/logo.png", w->getBgImagePath());
  w->setModal(true);
  EXPECT_TRUE(w->getModal());
  delete w;
}

TEST_F(GuiTest, PopupHidesItselfAfterItsDurationAndSignals) {
  auto* p = dynamic_cast<MMSPopupWindow*>(load("share/script/demo_popup.xml"));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(MMSWINDOWTYPE_POPUPWINDOW, p->getType());
  std::atomic<int> hides{0};
  std::atomic<uint64_t> hidden_at{0};
  p->onHide.connect([&](MMSWindow*) {
    // Stored before the count goes up, so that once the loop below sees the count, the time is
    // there as well.
    hidden_at = dashcam::mono_ms();
    ++hides;
  });
  p->setDuration(1);
  // Taken before show(), so the measured span cannot come out shorter than the timer's own.
  const uint64_t t0 = dashcam::mono_ms();
  p->show();
  while (hides == 0 && dashcam::mono_ms() - t0 < 3000) msleep(5);
  ASSERT_EQ(1, hides);
  EXPECT_FALSE(p->isShown());
  EXPECT_GE(hidden_at - t0, 950u);
  EXPECT_LE(hidden_at - t0, 2000u);

  // Duration 0 (set after 1) cancels the self-hide; hidden by hand instead.
  p->setDuration(1);
  p->show();
  p->setDuration(0);
  // Longer than the 1000 ms the timer was started with, so a timer still running would have hidden
  // the popup by now.
  msleep(1300);
  EXPECT_TRUE(p->isShown());
  EXPECT_EQ(1, hides);
  p->hide();
  // No polling: called by hand, hide() runs the handlers before it returns.
  EXPECT_EQ(2, hides);

  // A ten-second popup made to expire now.
  p->setDuration(10);
  EXPECT_FALSE(gui::testing::fire_popup_timer(p));  // not shown yet
  p->show();
  ASSERT_TRUE(gui::testing::fire_popup_timer(p));
  // Expiry happens on another thread; 200 rounds of 5 ms allow it about a second.
  for (int i = 0; i < 200 && hides == 2; ++i) msleep(5);
  EXPECT_EQ(3, hides);
  EXPECT_FALSE(p->isShown());

  // A new time given while shown counts from then.
  p->setDuration(0);
  p->show();
  p->setDuration(10);
  // show() started no timer with duration 0, so the timer fired here is the one setDuration(10)
  // started.
  ASSERT_TRUE(gui::testing::fire_popup_timer(p));
  for (int i = 0; i < 200 && hides == 3; ++i) msleep(5);
  EXPECT_EQ(4, hides);

  // Hidden early, then shown again: the old deadline does not hide it.
  p->setDuration(1);
  p->show();
  msleep(600);
  p->hide();
  p->show();
  // The first show() would expire at 1000 ms and the second, made at about 600 ms, at about 1600
  // ms. The check at about 1200 ms lies between the two, so only a leftover first deadline could
  // have hidden the popup.
  msleep(600);
  EXPECT_TRUE(p->isShown());
  delete p;
}

TEST_F(GuiTest, PopupDeletedFromItsOwnHideSignal) {
  auto* p = dynamic_cast<MMSPopupWindow*>(load("share/script/demo_popup.xml"));
  ASSERT_NE(nullptr, p);
  MMSWindow* child = dm_.loadChildDialog("share/script/demo_child.xml", p);
  ASSERT_NE(nullptr, child);
  std::atomic<bool> gone{false};
  p->onHide.connect([&](MMSWindow* w) {
    delete w;  // on the popup's own timer thread
    // Set after the delete has returned, so the count of living windows below is read when the
    // destructor is done.
    gone = true;
  });
  p->setDuration(1);
  p->show();
  const uint64_t t0 = dashcam::mono_ms();
  while (!gone && dashcam::mono_ms() - t0 < 3000) msleep(5);
  ASSERT_TRUE(gone);
  // Zero, not one: the popup's destructor deletes its child dialog too.
  EXPECT_EQ(0u, gui::testing::windows_alive());
}

TEST_F(GuiTest, CommandRunnerReturnsThePid) {
  pid_t pid = 0;
  ASSERT_TRUE(executeCmd("/bin/sync", &pid));
  ASSERT_GT(pid, 0);
  int st = 0;
  // The child process is left for the caller to collect; waitpid returns its pid only if nobody
  // else has reaped it.
  ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_FALSE(executeCmd("/bin/no_such_program", &pid));
  // A line of blanks holds no program name and has to fail like a missing program.
  EXPECT_FALSE(executeCmd("   ", &pid));
}

}  // namespace

namespace {

// The shape of a popup controller: a modal base window whose filter lets
// touches through, a child dialog with yes and no, the answer hiding the
// base, and the hide signal releasing the child on a timer of its own.
TEST_F(GuiTest, PopupAnsweredThroughItsChildButtons) {
  auto* base = dynamic_cast<MMSPopupWindow*>(load("share/script/demo_popup.xml"));
  ASSERT_NE(nullptr, base);
  MMSWindow* child = dm_.loadChildDialog("share/script/demo_child.xml", base);
  ASSERT_NE(nullptr, child);
  std::vector<std::string> log;
  base->onBeforeHandleInput.connect([&](MMSWindow*, MMSInputEvent* ev) {
    log.push_back("filter " + std::to_string(ev->type) + " " + std::to_string(ev->posx) + "," +
                  std::to_string(ev->posy));
    return false;
  });
  std::atomic<int> yes{0}, no{0};
  child->findWidget("popup_yes")->onClick.connect([&](MMSWidget*) {
    ++yes;
    // Hiding the base emits its hide signal from within the button's click handler.
    base->hide();
  });
  child->findWidget("popup_no")->onClick.connect([&](MMSWidget*) { ++no; });
  MMSTimer release(true);
  std::atomic<bool> released{false};
  release.timeOut.connect([&] {
    // The button belongs to this dialog, so deleting it straight from the click would destroy the
    // widget whose handler is still running. The timer moves the delete out of that call.
    delete child;
    child = nullptr;
    // Set last, so the waiting loop goes on only when the child is gone and its pointer cleared.
    released = true;
  });
  base->onHide.connect([&](MMSWindow*) {
    if (!release.isRunning()) release.start(1);
  });
  base->setDuration(10);
  base->show();
  child->show();
  MMSWindowManager::instance()->setToplevelWindow(base);
  // popup_yes: base (90,60) + child (20,60) + button (0,10).
  gui::testing::inject_touch(125, 140, true);
  // Press and release are worked off separately, so the pressed state between them can be checked.
  // The button starts at (110,130), which puts the touch 15,10 inside it.
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_TRUE(child->findWidget("popup_yes")->isPressed());
  gui::testing::inject_touch(125, 140, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  for (int i = 0; i < 400 && !released; ++i) msleep(5);
  ASSERT_TRUE(released);
  EXPECT_EQ(1, yes);
  EXPECT_EQ(0, no);
  EXPECT_FALSE(base->isShown());
  // The child's destructor took it out of the base's list.
  EXPECT_TRUE(base->getChildWindows().empty());
  // The filter gets positions relative to the base window: 125-90 is 35 and 140-60 is 80. The
  // press arrives as type 3 and the release as type 4.
  EXPECT_EQ((std::vector<std::string>{"filter 3 35,80", "filter 4 35,80"}), log);
  EXPECT_EQ(1u, gui::testing::windows_alive());
  delete base;
  // The window's destructor clears the manager's pointer when it was the toplevel window.
  EXPECT_EQ(nullptr, MMSWindowManager::instance()->getToplevelWindow());
}

}  // namespace
