// Event files end to end on the real fenwix: an impact while parked, the
// event key, and power cuts while an event file is being written.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "board/clock.h"
#include "testing/engine.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;

class EventEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.ok()) << b_.error();
    use_one_small_camera(b_);
    ASSERT_TRUE(write_short_event_config(b_, 3));
    ASSERT_TRUE(ui_.ok());
  }
  void start(int acc = 1) {
    std::string why;
    ASSERT_TRUE(run_.start(acc, 1, &why)) << why;
  }
  bool power_off() { return run_.power_off(); }
  void cut_power() { run_.kill_now(); }
  board::testing::TempBoard b_;
  Cockpit ui_;
  FenwixRun run_{b_, ui_};
};

TEST_F(EventEngine, ImpactWhileParkedGivesAParkingEventFileReachingBackFiveSeconds) {
  start();
  ui_.send(M::MSG_UI_SWITCH_RECMODE, 0);
  ASSERT_TRUE(ui_.wait(M::MSG_UI_SWITCH_PARK_CFM, 10000)) << ui_.seen();
  sleep(7);  // the parking set-up's warm-up and five seconds of parked footage
  ASSERT_EQ(run_boardsim({"gsensor", b_.root(), "impact", "3"}), 0);
  const int64_t impact = wall_ms();
  const bool evt = ui_.wait(M::MSG_UI_REC_EVT, 5000);
  const bool end = evt && ui_.wait(M::MSG_UI_REC_EVT_END, 20000);
  const bool clean = power_off();
  ASSERT_TRUE(evt) << "no MSG_UI_REC_EVT; saw " << ui_.seen() << log_tail(b_);
  ASSERT_TRUE(end) << "no MSG_UI_REC_EVT_END; saw " << ui_.seen() << log_tail(b_);
  EXPECT_TRUE(clean);
  const auto evts = event_files(b_);
  ASSERT_EQ(evts.size(), 1u) << log_tail(b_);
  EXPECT_NE(evts[0].find("_EVT_P"), std::string::npos) << evts[0] << ": an impact while parked is a P file";
  std::vector<FrontHeader> hs;
  ASSERT_EQ(plays_from_a_key_frame(b_.at("/mnt/SD0/Event/" + evts[0]), &hs), "");
  const int64_t at = first_jolt_ms(hs) != 0 ? first_jolt_ms(hs) : impact;
  const int64_t margin = at - hs.front().ms;
  std::printf("parked impact: pre-event margin %lld ms\n", static_cast<long long>(margin));
  EXPECT_GE(margin, 5000);
  EXPECT_LE(margin, 5000 + gop_ms(hs) + 150 + 50);
  EXPECT_GE(hs.back().ms, at + 2000) << "the file runs on to the event's end";
  // Parked, no continuous file is written around the event.
  EXPECT_EQ(count_tag(recordings(b_, "Driving"), "_NNN_"), 0);
}

TEST_F(EventEngine, EventKeyGivesAnEventFileAndTheContinuousFilesMeetIt) {
  start();
  ASSERT_TRUE(ui_.wait(M::MSG_UI_SWITCH_NOR_CFM, 5000)) << ui_.seen();
  // Long enough that the continuous file began before the pre-event seconds:
  // one that began inside them is dropped (its footage is in the event file).
  // Counted in frames (at most 30 a second): a loaded machine's encoder can
  // take seconds to its first one.
  ASSERT_NE(wait_for_footage(b_, "Driving", 300, 60000), "") << log_tail(b_);
  const int64_t pressed = wall_ms();
  ui_.send(M::MSG_UI_SHORT_KEY);
  const bool evt = ui_.wait(M::MSG_UI_REC_EVT, 5000);
  const int64_t reported = wall_ms();
  const bool end = evt && ui_.wait(M::MSG_UI_REC_EVT_END, 20000);
  // The next continuous file runs on past its first second.
  const bool next = end && !wait_for_footage(b_, "Driving", 60).empty();
  const bool clean = power_off();
  ASSERT_TRUE(evt) << "no MSG_UI_REC_EVT; saw " << ui_.seen() << log_tail(b_);
  ASSERT_TRUE(end) << "no MSG_UI_REC_EVT_END; saw " << ui_.seen() << log_tail(b_);
  ASSERT_TRUE(next) << "no footage in the continuous file after the event" << log_tail(b_);
  EXPECT_TRUE(clean);
  const auto evts = event_files(b_);
  ASSERT_EQ(evts.size(), 1u) << log_tail(b_);
  EXPECT_NE(evts[0].find("_EVT_D"), std::string::npos) << evts[0];
  std::vector<FrontHeader> hs;
  ASSERT_EQ(plays_from_a_key_frame(b_.at("/mnt/SD0/Event/" + evts[0]), &hs), "");
  // The trigger lies between the press and the report.
  std::printf("event key: first frame %lld ms before the press\n", static_cast<long long>(pressed - hs.front().ms));
  EXPECT_LE(hs.front().ms, reported - 5000);
  EXPECT_GE(hs.front().ms, pressed - 5000 - gop_ms(hs) - 200);
  EXPECT_GE(hs.back().ms, pressed + 2000);
  // The continuous file before the event ends where the event's footage
  // begins; the next one starts after it.
  const auto drv = recordings(b_, "Driving");
  std::string names;
  for (const auto& n : drv) names += n + " ";
  ASSERT_EQ(count_tag(drv, "_NOR_"), 2) << names << log_tail(b_, 20000);
  const auto before = front_headers(b_.at("/mnt/SD0/Driving/" + drv[0]));
  const auto after = front_headers(b_.at("/mnt/SD0/Driving/" + drv[1]));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_LT(before.back().ms, hs.front().ms) << "trimmed back to the event's first frame";
  EXPECT_GE(before.back().ms, hs.front().ms - 200) << "no footage lost before the event file";
  EXPECT_GT(after.front().ms, hs.front().ms);
  EXPECT_TRUE(after.front().key);
}

TEST_F(EventEngine, PowerCutsDuringEventsLeaveEveryFileRepairedAndReadable) {
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::printf("power-cut seed %u\n", seed);
  struct Cut {
    std::string open_name;  // the event file as it was open at the cut
    int64_t at;
    int64_t last_ms;        // its last whole front frame on the card at the cut
  };
  std::vector<Cut> cuts;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("cut " + std::to_string(i));
    start();
    sleep(i == 0 ? 6 : 4);  // the G-sensor warm-up and some footage
    ui_.clear();
    if (i % 2 == 0)
      ASSERT_EQ(run_boardsim({"gsensor", b_.root(), "impact", "3"}), 0);
    else
      ui_.send(M::MSG_UI_SHORT_KEY);
    ASSERT_TRUE(ui_.wait(M::MSG_UI_REC_EVT, 5000)) << ui_.seen() << log_tail(b_);
    // The cut falls while the event file holds footage: the notice comes
    // before the file is made, and a loaded machine's encoder can take
    // seconds to its first frame. A file still below the repair's minimum
    // holds no footage and is removed by the repair, as it should be.
    std::string open;
    uint64_t size = 0;
    const int64_t until = wall_ms() + 30000;
    while (size < DISK_MIN_RECORDING_BYTES && wall_ms() < until) {
      open.clear();
      for (const auto& n : recordings(b_, "Event"))
        if (n.find("_EEE_") != std::string::npos) open = n;
      std::error_code ec;
      size = open.empty() ? 0 : std::filesystem::file_size(b_.at("/mnt/SD0/Event/" + open), ec);
      if (size < DISK_MIN_RECORDING_BYTES) usleep(20 * 1000);
    }
    ASSERT_GE(size, DISK_MIN_RECORDING_BYTES) << "an event file with footage is open after the notice" << log_tail(b_);
    usleep(std::uniform_int_distribution<int>(300, 2500)(rng) * 1000);
    open.clear();
    for (const auto& n : recordings(b_, "Event"))
      if (n.find("_EEE_") != std::string::npos) open = n;
    const int64_t at = wall_ms();
    cut_power();
    ASSERT_FALSE(open.empty()) << "an event file is open at the cut";
    // What the card held at the cut, read without changing the file.
    const auto raw = front_headers(b_.at("/mnt/SD0/Event/" + open));
    ASSERT_FALSE(raw.empty()) << open << " holds front frames at the cut";
    cuts.push_back({open, at, raw.back().ms});
  }
  start();
  sleep(2);
  EXPECT_TRUE(power_off()) << log_tail(b_);
  int files = 0;
  for (const char* dir : {"Driving", "Event", "Parking"})
    for (const auto& n : recordings(b_, dir)) {
      ++files;
      const std::string path = b_.at(std::string("/mnt/SD0/") + dir + "/" + n);
      EXPECT_TRUE(n.find("_NNN_") == std::string::npos && n.find("_EEE_") == std::string::npos &&
                  n.find("_MMM_") == std::string::npos)
          << n << " left open";
      AviFile* a = AVI_scan_host_file(path.c_str(), 0, 0);
      ASSERT_NE(a, nullptr) << n;
      EXPECT_GT(a->index_count, 0) << n << ": closed with its index";
      AVI_close_file(a);
      const auto st = testmedia::probe(path);
      ASSERT_FALSE(st.empty()) << n;
      EXPECT_EQ(st[0].codec, "h264") << n;
      EXPECT_GT(st[0].packets, 0) << n;
    }
  EXPECT_GE(files, 4);
  // Each cut event file was repaired and closed as an event, and kept every
  // whole front frame it held at the cut.
  for (const auto& c : cuts) {
    std::string closed = c.open_name;
    closed.replace(closed.find("_EEE_"), 5, "_EVT_");
    const std::string path = b_.at("/mnt/SD0/Event/" + closed);
    std::string listing;
    for (const auto& n : recordings(b_, "Event")) listing += n + " ";
    ASSERT_TRUE(std::filesystem::exists(path))
        << closed << " (was " << c.open_name << "); Event holds: " << listing << log_tail(b_, 12000);
    const auto hs = front_headers(path);
    ASSERT_FALSE(hs.empty()) << closed;
    std::printf("%s: last front frame %lld ms before the cut\n", closed.c_str(),
                static_cast<long long>(c.at - hs.back().ms));
    EXPECT_EQ(hs.back().ms, c.last_ms) << closed << ": the repair keeps every frame the card held";
  }
}

}  // namespace
}  // namespace fenwix
