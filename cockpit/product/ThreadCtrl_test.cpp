// The factory worker: the G-sensor activity as a table of sample runs, the
// G-sensor pass on the board's node (all six bytes, the reports held back
// once after start) and the GPS pass against the board's receiver line
// (over-long lines, a hang-up).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "board/node.h"
#include "common/tick.h"
#include "devices/gps_receiver.h"
#include "product/ThreadCtrl.h"
#include "testing/testing.h"

namespace {

using cockpit::testing::BoardTest;
using cockpit::testing::waitUntil;

// Feeds n samples of one value; the activities of the computed passes.
std::vector<std::array<int32_t, 3>> feed(GsensorActivity& g, int n, int16_t x, int16_t y, int16_t z) {
  std::vector<std::array<int32_t, 3>> out;
  const int16_t raw[3] = {x, y, z};
  for (int i = 0; i < n; ++i)
    if (g.add(raw)) out.push_back({g.activity()[0], g.activity()[1], g.activity()[2]});
  return out;
}

TEST(GsensorActivity, StillAxesReadZeroWhereverTheyRest) {
  struct Case {
    int16_t x, y, z;
  } cases[] = {{0, 0, 256}, {0, -256, 0}, {-256, -256, -256}, {2300, 0, 256}, {-2048, 4000, -1}};
  for (const Case& c : cases) {
    GsensorActivity g;
    const auto got = feed(g, 40, c.x, c.y, c.z);
    ASSERT_EQ(got.size(), 29u) << "the first 11 samples only fill the window";
    for (const auto& a : got)
      EXPECT_EQ(a, (std::array<int32_t, 3>{0, 0, 0})) << c.x << " " << c.y << " " << c.z;
  }
}

TEST(GsensorActivity, AStepShowsAsTheWindowSpanAboveTheNoiseLevel) {
  GsensorActivity g;
  feed(g, 12, 0, 0, 256);  // the window filled, one pass computed
  const auto got = feed(g, 1, 100, 0, 256);
  ASSERT_EQ(got.size(), 1u);
  // The average over three samples moves by 33: the span of the first pass.
  EXPECT_EQ(g.span()[0], 33);
  feed(g, 2, 100, 0, 256);
  EXPECT_EQ(g.span()[0], 100) << "three samples after the step the averages span it";
  // The first computed pass sees the whole step (nine 0s, three 100s):
  // its activity is the span, and the level rises to sqrt(100/31 * 19.6).
  const int16_t step[3] = {100, 0, 0};
  const int16_t zero[3] = {0, 0, 0};
  GsensorActivity h;
  for (int i = 0; i < 9; ++i) h.add(zero);
  for (int i = 0; i < 3; ++i) h.add(step);
  // 12 samples: the 12th is the first computed pass, spans 100.
  EXPECT_EQ(h.span()[0], 100);
  EXPECT_EQ(h.activity()[0], 100) << "the first activity equals the span (no level yet)";
  EXPECT_EQ(h.level()[0], 7.0) << "trunc(sqrt(100/31 * 19.6))";
  EXPECT_EQ(h.activity()[1], 0);
}

class GsensorWorkerTest : public BoardTest {
 protected:
  void writeSample(int x, int y, int z) {
    const int v[3] = {x, y, z};
    std::string b;
    for (int a : v) {
      b.push_back(static_cast<char>(a & 0xFF));
      b.push_back(static_cast<char>((a >> 8) & 0xFF));
    }
    ASSERT_EQ(board::write_node("/sys/devices/virtual/input/input0/value", b), 0);
  }
};

TEST_F(GsensorWorkerTest, ReadsSixBytesAndHoldsTheFirstFiftyReportsBackOnce) {
  writeSample(0, 0, 256);
  std::mutex m;
  std::vector<std::array<int, 3>> got;
  uint64_t first = 0;
  const uint64_t t0 = dashcam::mono_ms();
  auto* w = new ThreadCtrl(ThreadCtrl::kGsensor);
  std::string enable;
  board::read_node("/sys/devices/virtual/input/input0/enable", &enable);
  EXPECT_EQ(enable, "1\n");
  w->gsensorSignal.connect([&](int x, int y, int z) {
    std::lock_guard<std::mutex> l(m);
    if (got.empty()) first = dashcam::mono_ms();
    got.push_back({x, y, z});
  });
  ASSERT_TRUE(w->start());
  auto count = [&] {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  };
  ASSERT_TRUE(waitUntil([&] { return count() >= 20; }, 10000));
  EXPECT_GE(first - t0, 50u * 50u) << "50 passes of 50 ms held back";
  // z resting at 256 reads still (its high byte read too); a step of z to
  // 512 shows on z alone.
  writeSample(0, 0, 512);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return got.back()[2] > 0;
  }));
  {
    std::lock_guard<std::mutex> l(m);
    for (const auto& a : got) {
      EXPECT_EQ(a[0], 0);
      EXPECT_EQ(a[1], 0);
    }
  }
  w->cancel();
  w->wait();
  delete w;
  // A second worker reports at once: the hold-back was the program's.
  std::atomic<int> reports{0};
  const uint64_t t1 = dashcam::mono_ms();
  w = new ThreadCtrl(ThreadCtrl::kGsensor);
  w->gsensorSignal.connect([&](int, int, int) { ++reports; });
  ASSERT_TRUE(w->start());
  ASSERT_TRUE(waitUntil([&] { return reports > 0; }));
  EXPECT_LT(dashcam::mono_ms() - t1, 2000u);
  w->cancel();
  w->wait();
  delete w;
}

// The board's receiver line (as `boardsim gps` drives it) in-process.
class GpsLineTest : public BoardTest {
 protected:
  std::vector<std::string> sentences() {
    std::lock_guard<std::mutex> l(m_);
    return got_;
  }
  ThreadCtrl* worker() {
    auto* w = new ThreadCtrl(ThreadCtrl::kGps);
    w->nmeaSignal.connect([this](const char* s, const GpsRecord& r) {
      std::lock_guard<std::mutex> l(m_);
      got_.push_back(s);
      fixModes_ += r.fixMode;
    });
    return w;
  }
  std::mutex m_;
  std::vector<std::string> got_;
  int fixModes_ = 0;
};

TEST_F(GpsLineTest, OverlongLinesDroppedTheFixShownAHangUpIdles) {
  devices::gps::SerialLine line(board_.at(""));
  ASSERT_TRUE(line.ok()) << line.error();
  ThreadCtrl* w = worker();
  ASSERT_TRUE(w->start());
  devices::gps::Fix fix;
  fix.lat = 37.5;
  fix.lon = 127.0;
  const std::string group = devices::gps::overlong_group(1385856000, fix);  // 1 Dec 2013
  ASSERT_TRUE(line.send(group));
  const size_t want = std::count(group.begin(), group.end(), '$') - 1;  // all but the long line
  ASSERT_TRUE(waitUntil([&] { return sentences().size() >= want; }));
  const auto got = sentences();
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(got[0].rfind("$GPRMC,", 0), 0u) << got[0];
  for (const std::string& s : got) {
    EXPECT_EQ(s.find('\r'), std::string::npos);
    EXPECT_EQ(s.find("$GPTXT"), std::string::npos);
  }
  EXPECT_EQ(fixModes_, 0) << "the record is never filled";
  // The receiver hangs up: the worker idles and still stops within ~1 s.
  line.hang_up();
  usleep(100 * 1000);
  EXPECT_LT(cockpit::testing::cpuSecondsWhileSleeping(1000), 0.05) << "the worker spins on a hung-up port";
  const uint64_t t0 = dashcam::mono_ms();
  w->cancel();
  w->wait();
  delete w;
  EXPECT_LT(dashcam::mono_ms() - t0, 1200u);
}

}  // namespace
