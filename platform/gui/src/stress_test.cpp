// Eight threads at once: widget updates, timers whose handlers change
// widgets, events posted and handled, touches, windows shown, hidden,
// created and deleted, and language switches; run under the sanitizers.
#include <atomic>
#include <random>
#include <thread>

#include "common/tick.h"
#include "gui_fixture.h"

namespace {

// Loads the demo window, wires an event signup, a button and two timers to handlers that change
// its widgets, and then lets eight threads work on the same objects for 1.5 seconds. The threads
// share only the atomics and the widget pointers, so the window is deleted last. Afterwards the
// order matters: raise the flag, join the threads, stop the timers, wait until queues and drawing
// are quiet, and only then compare the counters.
TEST_F(GuiTest, EightThreadsOfUpdatesTimersAndPosts) {
  MMSWindow* w = load("share/script/demo_main.xml");
  w->show();
  MMSWidget* title = w->findWidget("demo_title");
  MMSWidget* ok = w->findWidget("demo_ok");
  MMSWidget* status = w->findWidget("demo_status");
  auto* menu = dynamic_cast<MMSMenuWidget*>(w->findWidget("demo_items"));
  ASSERT_TRUE(title && ok && status && menu);

  // Declared before the signup and the timers whose handlers write them, so they are destroyed
  // after them.
  std::atomic<bool> stop{false};
  std::atomic<int> handled{0}, posted{0}, timer_hits{0}, clicks{0};
  MMSEventSignup su("STRESS.");
  su.onSubscription.connect([&](MMSEvent* e) {
    status->setText(e->getData("n"));
    ++handled;
  });
  su.executeSubscription();
  ok->onClick.connect([&](MMSWidget*) { ++clicks; });
  MMSTimer periodic(false), single(true);
  periodic.timeOut.connect([&] {
    ok->setSelected(!ok->isSelected());
    ++timer_hits;
  });
  single.timeOut.connect([&] {
    title->setText(title->getText() == "DEMO_TITLE" ? "DEMO_OK" : "DEMO_TITLE");
    ++timer_hits;
  });
  periodic.start(1);

  std::vector<std::thread> ts;
  auto until_stopped = [&](auto body) {
    // The body is captured by copy because the parameter is gone once until_stopped returns, while
    // the thread still runs.
    return std::thread([&, body] {
      std::mt19937 rng(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
      while (!stop) body(rng);
    });
  };
  // 1-2: widget updates.
  for (int i = 0; i < 2; ++i)
    ts.push_back(until_stopped([&](std::mt19937& r) {
      ok->setPressed(r() & 1);
      status->setVisible(r() & 1);
      title->setColor(MMSFBColor(r() & 255, 128, 64));
      (void)ok->getGeometry();
      (void)status->getTranslatedText();
    }));
  // 3: the menu grows and is cleared.
  ts.push_back(until_stopped([&](std::mt19937& r) {
    // The size is checked before growing, so the menu is emptied when it holds seven items. No
    // other thread clears it, so the new item's pointer stays valid for the setText.
    if (menu->getSize() > 6) menu->clear();
    if (MMSWidget* it = menu->newItem()) it->findWidget("prefix")->setText(std::to_string(r() % 100));
  }));
  // 4: restarts of the single-shot timer and of the periodic one.
  ts.push_back(until_stopped([&](std::mt19937& r) {
    single.start(1 + r() % 3);
    if (r() % 50 == 0) periodic.start(1);
    msleep(1);
  }));
  // 5-6: events.
  for (int i = 0; i < 2; ++i)
    ts.push_back(until_stopped([&](std::mt19937&) {
      MMSEvent e("STRESS.UPDATE");
      e.setData("n", std::to_string(posted.load()));
      // Only accepted events are counted, which lets the count be compared with the handled ones
      // at the end.
      if (e.send()) ++posted;
      if (posted % 16 == 0) msleep(1);
    }));
  // 7: touches.
  ts.push_back(until_stopped([&](std::mt19937& r) {
    gui::testing::tap(60 + static_cast<int>(r() % 120), 200 + static_cast<int>(r() % 48));
    msleep(1);
  }));
  // 8: windows come and go over the demo window, languages switch.
  ts.push_back(until_stopped([&](std::mt19937& r) {
    MMSWindow* p = dm_.loadDialog("share/script/demo_popup.xml");
    MMSWindow* c = dm_.loadChildDialog("share/script/demo_child.xml", p);
    p->show();
    c->show();
    // About half the time the child is left for its parent's deletion; the final count of one
    // living window proves that it went too.
    if (r() & 1) delete c;
    p->hide();
    delete p;
    MMSWindowManager::instance()->getTranslator()->setTargetLang((r() & 1) ? 1 : 2);
  }));
  ASSERT_EQ(8u, ts.size());
  msleep(1500);
  stop = true;
  for (auto& t : ts) t.join();
  // A running periodic timer would keep flipping the button and so keep the screen changing while
  // wait_idle looks for a quiet moment.
  periodic.stop();
  single.stop();
  ASSERT_TRUE(gui::testing::wait_idle(20000));
  EXPECT_EQ(posted.load(), handled.load());
  EXPECT_GT(handled.load(), 100);
  EXPECT_GT(timer_hits.load(), 10);
  EXPECT_GT(gui::testing::frames_drawn(), 10u);
  EXPECT_EQ(1u, gui::testing::windows_alive());
  delete w;
}

}  // namespace
