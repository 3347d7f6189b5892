// The microcontroller link against the board's microcontroller: frames,
// split frames, bad checksums, silence and a port that never comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MicomLink.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/testing.h"
#include "common/tick.h"
#include "devices/micom_board.h"

namespace {

using namespace dashcam;

// Time on the link's tick runs 100 times faster than the wall: a second of
// keep-alive is 10 ms, a silent period 100 ms.
constexpr uint64_t kSpeed = 100;
uint32_t fastTick() { return static_cast<uint32_t>((mono_ms() * kSpeed) % TICK_WRAP_MS); }

class Owner : public MicomLink::Owner {
 public:
  void onMicomFrame(const MicomStatus& f) override {
    if (link && !micomFrameValid(*link, f)) {
      ++bad;
      return;
    }
    std::lock_guard<std::mutex> l(m);
    frames.push_back(f);
  }
  void onMicomDead() override { dead = true; }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return frames.size();
  }
  MicomLink* link = nullptr;
  std::mutex m;
  std::vector<MicomStatus> frames;
  std::atomic<int> bad{0};
  std::atomic<bool> dead{false};
};

struct Rig {
  explicit Rig(bool fast) : link(&owner, MICOM_PORT, fast ? fastTick : std::function<uint32_t()>()) {
    owner.link = &link;
    if (fast) link.setWaits(10, 5);
  }
  ~Rig() {
    quit = true;
    if (t.joinable()) t.join();
  }
  void start() {
    t = std::thread([this] { link.run(quit); });
  }
  template <class F>
  bool waitUntil(F f, unsigned ms) {
    const uint64_t end = mono_ms() + ms;
    while (!f()) {
      if (mono_ms() > end) return false;
      usleep(5000);
    }
    return true;
  }
  Owner owner;
  MicomLink link;
  std::atomic<bool> quit{false};
  std::thread t;
};

int polls() {
  std::string log;
  board::read_node(devices::kMicomLogPath, &log);
  int n = 0;
  for (size_t p = 0; (p = log.find(" poll ", p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST(MicomLink, FramesArriveWholeAlsoWhenSplitOnTheWire) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard micom;
  std::string err;
  ASSERT_TRUE(micom.start(&err)) << err;
  ASSERT_TRUE(devices::micom_set("split", "on", &err));
  ASSERT_TRUE(devices::micom_set("acc", "off", &err));
  Rig r(true);
  r.start();
  ASSERT_TRUE(r.waitUntil([&] { return r.owner.count() >= 10; }, 5000)) << r.owner.count();
  EXPECT_EQ(r.owner.bad, 0);
  EXPECT_FALSE(r.link.broken());
  EXPECT_EQ(r.link.silentPeriods(), 0);
  std::lock_guard<std::mutex> l(r.owner.m);
  for (const auto& f : r.owner.frames) EXPECT_EQ(f.bits(), MICOM_ST_JACK);
}

TEST(MicomLink, BadChecksumReopensThePortAndStillCountsAsAnAnswer) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard micom;
  std::string err;
  ASSERT_TRUE(micom.start(&err)) << err;
  ASSERT_TRUE(devices::micom_set("bad-checksum", "on", &err));
  Rig r(true);
  r.start();
  ASSERT_TRUE(r.waitUntil([&] { return r.owner.bad >= 5; }, 5000));
  EXPECT_EQ(r.owner.count(), 0u);
  // Every bad frame reopened the port; none was a silent period.
  EXPECT_EQ(r.link.silentPeriods(), 0);
  EXPECT_FALSE(r.owner.dead);
  ASSERT_TRUE(devices::micom_set("bad-checksum", "off", &err));
  EXPECT_TRUE(r.waitUntil([&] { return r.owner.count() >= 3; }, 5000));
}

TEST(MicomLink, SilenceReopensEveryPeriodAndTheTwelfthIsADeadLink) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard micom;
  std::string err;
  ASSERT_TRUE(micom.start(&err)) << err;
  ASSERT_TRUE(devices::micom_set("silent", "on", &err));
  Rig r(true);
  r.start();
  ASSERT_TRUE(r.waitUntil([&] { return r.owner.dead.load(); }, 10000));
  EXPECT_EQ(r.link.silentPeriods(), 11);
  // A request at each open, then about one per second of each 10 s
  // period: far more than one per period, far fewer than one per pass.
  const int n = polls();
  EXPECT_GE(n, 12 * 5) << n;
  EXPECT_LE(n, 12 * 12) << n;
}

TEST(MicomLink, APortThatNeverReopensStillEndsInTheDeadLink) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard micom;
  std::string err;
  ASSERT_TRUE(micom.start(&err)) << err;
  Rig r(true);
  r.start();
  ASSERT_TRUE(r.waitUntil([&] { return r.owner.count() >= 2; }, 5000));
  // The microcontroller's port disappears for good.
  micom.stop();
  ASSERT_TRUE(r.waitUntil([&] { return r.owner.dead.load(); }, 10000));
  EXPECT_EQ(r.link.silentPeriods(), 11);
}

TEST(MicomLink, CommandsGoOutWholeAndNotWhileBroken) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard micom;
  std::string err;
  ASSERT_TRUE(micom.start(&err)) << err;
  Owner owner;
  MicomLink link(&owner);
  link.tx(MICOM_CMD_POWER_OFF);  // not open yet: dropped
  ASSERT_TRUE(link.open());
  link.markBroken();
  link.tx(MICOM_CMD_POWER_OFF);  // broken: dropped
  // Several threads at once: the board sees only whole frames.
  std::vector<std::thread> ts;
  std::atomic<bool> go{false};
  link.setKeepAlive(false);
  // Clear broken by a pass (reopen).
  link.pass();
  ASSERT_FALSE(link.broken());
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 10; ++k) link.tx(MICOM_CMD_POLL);
    });
  go = true;
  for (auto& t : ts) t.join();
  ASSERT_TRUE([&] {
    const uint64_t end = mono_ms() + 3000;
    while (micom.commands() < 41 && mono_ms() < end) usleep(5000);
    return micom.commands() == 41;
  }()) << micom.commands();
  int offs = 0;
  for (const auto& l : board::read_journal()) offs += l == "micom power-off";
  EXPECT_EQ(offs, 0);
}

}  // namespace
