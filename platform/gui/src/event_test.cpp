// Events: prefix subscription, order under concurrent posts, one at a time.
#include <atomic>
#include <mutex>
#include <thread>

#include "gui_fixture.h"

namespace {

// Posts events from the test, from several threads and from inside a handler, and checks which
// arrive and in what order. Handlers run on the delivery thread and write to the tests' local
// variables, so results are read only after wait_idle(). The signups must register with
// executeSubscription() before the first post, since earlier events would not reach them.
TEST_F(GuiTest, EventsByHeadingPrefixWithData) {
  MMSEventSignup su("VONKINPUTEVENT");
  std::vector<std::string> got;
  su.onSubscription.connect([&](MMSEvent* e) { got.push_back(e->getHeading() + "/" + e->getData("status")); });
  su.executeSubscription();
  MMSEvent a("VONKINPUTEVENT.RECORDER");
  a.setData("status", "rec");
  a.setData("value", "1");
  EXPECT_TRUE(a.send());
  MMSEvent("OTHER.RECORDER").send();
  MMSEvent("VONKINPUT").send();  // shorter than the prefix
  MMSEvent("VONKINPUTEVENT.SHUTDOWN").send();
  ASSERT_TRUE(gui::testing::wait_idle());
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("VONKINPUTEVENT.RECORDER/rec", got[0]);
  EXPECT_EQ("VONKINPUTEVENT.SHUTDOWN/", got[1]);
}

// Six threads post 400 events each, 2400 in all. How the threads interleave is left open; only the
// order within each thread is checked.
TEST_F(GuiTest, EventOrderUnderConcurrentPosts) {
  constexpr int kThreads = 6, kEach = 400;
  MMSEventSignup su("T.");
  // Starting at -1 makes sequence 0 the expected first event of each thread. Plain ints are
  // enough, as only the handler touches them.
  std::vector<int> last(kThreads, -1);
  std::atomic<int> inside{0}, overlap{0}, count{0}, out_of_order{0};
  std::thread::id handler_thread;
  std::atomic<int> other_thread{0};
  su.onSubscription.connect([&](MMSEvent* e) {
    // inside goes from 0 to 1 unless another handler call is still running, so any other result
    // counts as an overlap.
    if (++inside != 1) ++overlap;
    if (count == 0) handler_thread = std::this_thread::get_id();
    else if (handler_thread != std::this_thread::get_id()) ++other_thread;
    const int t = std::stoi(e->getData("thread")), seq = std::stoi(e->getData("seq"));
    if (seq != last[t] + 1) ++out_of_order;
    last[t] = seq;
    ++count;
    --inside;
  });
  su.executeSubscription();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        MMSEvent e("T.X");
        e.setData("thread", std::to_string(t));
        e.setData("seq", std::to_string(i));
        e.send();
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(gui::testing::wait_idle(10000));
  EXPECT_EQ(kThreads * kEach, count);
  EXPECT_EQ(0, overlap);
  EXPECT_EQ(0, out_of_order);
  EXPECT_EQ(0, other_thread);
}

// The ">" and "<" marks bracket each handler call. If send() delivered at once, "E.3>" would
// appear before the first "<".
TEST_F(GuiTest, EventPostedFromAHandlerComesAfterTheCurrentOne) {
  MMSEventSignup su("E.");
  std::vector<std::string> got;
  std::atomic<bool> second_posted{false};
  su.onSubscription.connect([&](MMSEvent* e) {
    got.push_back(e->getHeading() + ">");
    if (e->getHeading() == "E.1") {
      // E.3 must be posted after E.2, or "posting order" would put it first.
      for (int i = 0; i < 2000 && !second_posted; ++i) usleep(1000);
      MMSEvent("E.3").send();
    }
    got.push_back("<");
  });
  su.executeSubscription();
  MMSEvent("E.1").send();
  MMSEvent("E.2").send();
  second_posted = true;
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ((std::vector<std::string>{"E.1>", "<", "E.2>", "<", "E.3>", "<"}), got);
}

// The first event deletes the signup from within its own handler. The second then finds nobody
// registered, so n stays 1.
TEST_F(GuiTest, SignupRemovedFromItsOwnHandler) {
  auto* su = new MMSEventSignup("D.");
  int n = 0;
  su->onSubscription.connect([&](MMSEvent*) {
    ++n;
    delete su;
  });
  su->executeSubscription();
  MMSEvent("D.1").send();
  MMSEvent("D.2").send();
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_EQ(1, n);
}

// Uses no fixture, so delivery is not running and send() returns false without queueing.
TEST(EventNoLayerTest, PostWithoutTheLayerIsRefused) { EXPECT_FALSE(MMSEvent("X.Y").send()); }

}  // namespace
