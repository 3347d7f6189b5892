// Timers and threads: single-shot running until its handler returns,
// restart, stop and delete from the handler, firing an hour-long timer now,
// threads with the quit flag and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/tick.h"
#include "gui/testing.h"
#include "mms.h"

namespace {

bool wait_for(const std::function<bool()>& cond, unsigned ms = 3000) {
  const uint64_t end = dashcam::mono_ms() + ms;
  while (!cond()) {
    if (dashcam::mono_ms() > end) return false;
    msleep(1);
  }
  return true;
}

TEST(TimerTest, SingleShotRunsUntilItsHandlerReturns) {
  MMSTimer t(true);
  std::atomic<int> fired{0};
  std::atomic<bool> running_inside{false};
  std::atomic<bool> release{false};
  t.timeOut.connect([&] {
    running_inside = t.isRunning();
    ++fired;
    while (!release) msleep(1);
  });
  EXPECT_FALSE(t.isRunning());
  ASSERT_TRUE(t.start(1));
  ASSERT_TRUE(wait_for([&] { return fired == 1; }));
  EXPECT_TRUE(running_inside);
  EXPECT_TRUE(t.isRunning());  // the handler has not returned yet
  release = true;
  ASSERT_TRUE(wait_for([&] { return !t.isRunning(); }));
  msleep(20);
  EXPECT_EQ(1, fired);
}

TEST(TimerTest, StartOnARunningTimerRestartsIt) {
  MMSTimer t(true);
  std::atomic<int> fired{0};
  std::atomic<uint64_t> at{0};
  t.timeOut.connect([&] {
    at = dashcam::mono_ms();
    ++fired;
  });
  // The second start replaces the first expiry: the fire comes a full
  // interval after the restart, and the first expiry never fires at all.
  const uint64_t t0 = dashcam::mono_ms();
  t.start(2000);
  const uint64_t restarted = dashcam::mono_ms();
  t.start(300);
  ASSERT_TRUE(wait_for([&] { return fired == 1; }));
  EXPECT_GE(at - restarted, 300u);
  while (dashcam::mono_ms() < t0 + 2200) msleep(20);
  EXPECT_EQ(1, fired) << "the first start's expiry fired too";
  EXPECT_FALSE(t.isRunning());
}

TEST(TimerTest, PeriodicWithFirstDelayStoppedFromItsHandler) {
  MMSTimer t(false);
  std::atomic<int> fired{0};
  std::vector<uint64_t> when;
  std::mutex m;
  const uint64_t t0 = dashcam::mono_ms();
  t.timeOut.connect([&] {
    {
      std::lock_guard<std::mutex> l(m);
      when.push_back(dashcam::mono_ms() - t0);
    }
    if (++fired == 3) t.stop();
  });
  t.start(30, 150);
  ASSERT_TRUE(wait_for([&] { return fired == 3; }));
  EXPECT_FALSE(t.isRunning());
  msleep(100);
  EXPECT_EQ(3, fired);
  std::lock_guard<std::mutex> l(m);
  // Fires keep to the schedule (first delay, then every interval), so a late
  // first fire may be followed closely by the second; measure from the start.
  EXPECT_GE(when[0], 145u);  // the first delay, not the interval
  EXPECT_GE(when[1], 175u);
  EXPECT_GE(when[2], 205u);
}

TEST(TimerTest, RestartFromItsOwnHandlerKeepsItRunning) {
  MMSTimer t(true);
  std::atomic<int> fired{0};
  t.timeOut.connect([&] {
    if (++fired < 3) t.start(5);
  });
  t.start(5);
  ASSERT_TRUE(wait_for([&] { return fired == 3 && !t.isRunning(); }));
  msleep(30);
  EXPECT_EQ(3, fired);
}

TEST(TimerTest, DeletedFromItsOwnHandler) {
  for (bool single : {true, false}) {
    auto* t = new MMSTimer(single);
    std::atomic<int> fired{0};
    t->timeOut.connect([&, t] {
      ++fired;
      delete t;
    });
    t->start(2);
    ASSERT_TRUE(wait_for([&] { return fired == 1; }));
    msleep(30);
    EXPECT_EQ(1, fired);
  }
}

TEST(TimerTest, DeletedFromAnotherThreadWaitsForTheHandler) {
  auto* t = new MMSTimer(false);
  std::atomic<bool> inside{false}, done{false};
  t->timeOut.connect([&] {
    inside = true;
    msleep(50);
    done = true;
  });
  t->start(1);
  ASSERT_TRUE(wait_for([&] { return inside.load(); }));
  delete t;
  EXPECT_TRUE(done);
}

TEST(TimerTest, FireNowMakesAnHourLongTimerExpire) {
  MMSTimer t(true);
  std::atomic<int> fired{0};
  t.timeOut.connect([&] { ++fired; });
  EXPECT_FALSE(gui::testing::fire_timer(&t));  // not running
  t.start(3600 * 1000);
  ASSERT_TRUE(gui::testing::fire_timer(&t));
  ASSERT_TRUE(wait_for([&] { return fired == 1 && !t.isRunning(); }));
  // Stopped timers do not fire.
  t.start(3600 * 1000);
  t.stop();
  EXPECT_FALSE(gui::testing::fire_timer(&t));
  EXPECT_FALSE(t.isRunning());
}

class Worker : public MMSThread {
 public:
  std::atomic<int> loops{0};
  bool blocking = false;
  void threadMain() override {
    while (blocking || !getQuit()) {
      ++loops;
      msleep(2);
    }
  }
};

TEST(ThreadTest, QuitFlagEndsTheLoop) {
  Worker w;
  ASSERT_TRUE(w.start());
  EXPECT_FALSE(w.start());  // already running
  ASSERT_TRUE(wait_for([&] { return w.loops > 2; }));
  w.setQuit();
  EXPECT_TRUE(w.wait(2000));
  EXPECT_FALSE(w.isRunning());
  // It can run again.
  w.setQuit(false);
  ASSERT_TRUE(w.start());
  w.setQuit();
  EXPECT_TRUE(w.wait(2000));
}

TEST(ThreadTest, CancelEndsAThreadAtItsSleep) {
  Worker w;
  w.blocking = true;  // ignores the quit flag: only cancellation ends it
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(wait_for([&] { return w.loops > 2; }));
  EXPECT_FALSE(w.wait(20));
  EXPECT_TRUE(w.cancel());
  EXPECT_TRUE(w.wait(2000));
  EXPECT_FALSE(w.isRunning());
  EXPECT_FALSE(w.cancel());
}

TEST(BaseTest, TickAndMutex) {
  const unsigned a = getMTimeStamp();
  msleep(20);
  EXPECT_GE(getMDiff(a, getMTimeStamp()), 19u);
  EXPECT_EQ(5u, getMDiff(999998, 3));  // one wrap
  MMSMutex m;
  EXPECT_EQ(0, m.trylock());
  EXPECT_EQ(EBUSY, m.trylock());
  m.unlock();
  EXPECT_EQ(0, m.trylock());
  m.unlock();
  MMSFBColor c;
  EXPECT_TRUE(mmsParseColor("#10a0ff", &c));
  EXPECT_EQ(MMSFBColor(0x10, 0xa0, 0xff, 255), c);
  EXPECT_TRUE(mmsParseColor("#10A0FF80", &c));
  EXPECT_EQ(0x80, c.a);
  for (const char* bad : {"", "#12345", "123456", "#12345g", "#1234567"}) EXPECT_FALSE(mmsParseColor(bad, &c)) << bad;
}

}  // namespace
