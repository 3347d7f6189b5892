// GPS and parking motion end to end on the real fenwix: a log replayed by
// the board's receiver reaches the fix report, the clock (once, with the
// zone's offset) and every frame header of the recordings; motion while
// parked gives a MOT file, none while driving or during a mode switch.
#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "board/clock.h"
#include "board/node.h"
#include "devices/gps_receiver.h"
#include "testing/engine.h"

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;
namespace G = devices::gps;

constexpr time_t kLogStart = 1710471600;  // 2024-03-15 03:00:00 UTC
constexpr int kLogSeconds = 16;

G::Fix log_fix(int s) {
  G::Fix f;
  f.lat = 37.5 + s * 0.0001;
  f.lon = 127.25 + s * 0.0002;
  f.speed_kmh = 20 + 2.5 * s;
  return f;
}

std::string report_node() {
  std::string s;
  board::read_node("/sys/devices/platform/report/gps", &s);
  return s.substr(0, 1);
}

bool wait_for(const std::function<bool()>& done, uint32_t ms) {
  const uint64_t until = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < until) {
    if (done()) return true;
    usleep(20 * 1000);
  }
  return done();
}

int journal_count(const char* what) {
  std::string j;
  board::read_node("/board/journal.log", &j);
  int n = 0;
  for (size_t p = 0; (p = j.find(what, p)) != std::string::npos; ++p) ++n;
  return n;
}

class SensingEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.ok()) << b_.error();
    use_one_small_camera(b_);
    ASSERT_TRUE(write_config(b_, [](SystemConfig& rec) {
      rec.Run.nUtc = 81;  // +9 h
      rec.Sensor.nPostEventRecTime = 3;
      for (auto& c : rec.Camera) c.Motion.nPostEventRecTime = 3;
    }));
    ASSERT_TRUE(ui_.ok());
  }
  void TearDown() override {
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      waitpid(peer_, nullptr, 0);
    }
  }
  void start(int acc = 1) {
    std::string why;
    ASSERT_TRUE(run_.start(acc, 1, &why)) << why;
  }
  bool power_off() { return run_.power_off(); }
  board::testing::TempBoard b_;
  Cockpit ui_;
  FenwixRun run_{b_, ui_};
  pid_t peer_ = -1;
};

TEST_F(SensingEngine, ReplayedLogReachesFixClockAndEveryFrameHeader) {
  std::string log;
  for (int s = 0; s < kLogSeconds; ++s) log += G::fix_group(kLogStart + s, log_fix(s));
  const std::string log_path = b_.at("/tmp/drive.nmea");
  std::ofstream(log_path, std::ios::binary) << log;
  ASSERT_EQ(board::set_wall(978307200), 0);  // 2001-01-01: a clock far off
  start();
  EXPECT_EQ(report_node(), "1");

  peer_ = start_boardsim(b_, {"gps", b_.root(), "play", log_path});
  ASSERT_TRUE(wait_for([] { return report_node() == "0"; }, 8000)) << log_tail(b_);
  // The clock: the first checksummed fix after the fix is declared, +9 h.
  struct tm noon{};
  noon.tm_year = 124, noon.tm_mon = 2, noon.tm_mday = 15, noon.tm_hour = 12;
  const time_t local = timegm(&noon);
  ASSERT_TRUE(wait_for([] { return journal_count("hwclock -wu") == 1; }, 3000)) << log_tail(b_);
  EXPECT_GE(board::wall_time(), local);
  EXPECT_LE(board::wall_time(), local + 6);

  // The log ends; eleven quiet passes later the fix is lost.
  int st = 0;
  ASSERT_EQ(waitpid(peer_, &st, 0), peer_);
  peer_ = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  const uint64_t ended = dashcam::mono_ms();
  ASSERT_TRUE(wait_for([] { return report_node() == "1"; }, 15000)) << log_tail(b_);
  const uint64_t lost_after = dashcam::mono_ms() - ended;
  EXPECT_GE(lost_after, 9000u);
  EXPECT_LE(lost_after, 13500u);
  sleep(1);  // frames after the loss
  EXPECT_TRUE(power_off());
  EXPECT_EQ(journal_count("hwclock -wu"), 1) << "the clock is set once a run";

  // Every front frame's GPS block holds either nothing or the log's fix of
  // its own second, exactly as the receiver sent it (f32).
  std::map<int, int> frames_by_second;
  int empty_after = 0, stamped = 0;
  struct Stamp {
    int64_t ms;
    int s;
  };
  std::vector<Stamp> order;  // stamped front frames in recording order
  for (const std::string& name : recordings(b_, "Driving")) {
    for (const FrontHeader& h : front_headers(b_.at("/mnt/SD0/Driving/" + name))) {
      if (h.gps_time == 0) {
        EXPECT_EQ(h.lat, 0.0f);
        EXPECT_EQ(h.speed, 0.0f);
        if (stamped > 0) ++empty_after;
        continue;
      }
      const int s = static_cast<int>(static_cast<time_t>(h.gps_time) - kLogStart);
      ASSERT_GE(s, 0) << h.gps_time;
      ASSERT_LT(s, kLogSeconds) << h.gps_time;
      const G::Fix f = log_fix(s);
      // The sentences carry minutes to four places and knots to three; the
      // header holds f32.
      EXPECT_NEAR(h.lat, f.lat, 5e-6) << s;
      EXPECT_NEAR(h.lon, f.lon, 1e-5) << s;
      EXPECT_NEAR(h.speed, f.speed_kmh, 0.002) << s;
      EXPECT_EQ(h.gps_bits & 0xF, 0x5) << "north and east";
      ++stamped;
      ++frames_by_second[s];
      order.push_back({h.ms, s});
    }
  }
  // Every fix reaches the frames recorded while it was the newest: between
  // two frames the position moves on by no more seconds than passed between
  // them, plus one for the receiver's send falling just after a late one.
  // Seconds the recording did not cover (the clock step ends a file, and the
  // next starts at a key frame; an encoder slowed by load) are not asked for.
  ASSERT_FALSE(order.empty()) << "no frame carries a position";
  for (size_t i = 1; i < order.size(); ++i) {
    const Stamp& a = order[i - 1];
    const Stamp& b = order[i];
    EXPECT_GE(b.s, a.s) << "a frame at " << b.ms << " carries an older fix than the one before it";
    // Frame times are on the board clock, which the first fix steps.
    if (a.s == b.s || b.ms < a.ms) continue;
    EXPECT_LE(b.s - a.s - 1, 1 + (b.ms - a.ms) / 1000)
        << "fixes " << a.s + 1 << ".." << b.s - 1 << " reached no frame although frames were recorded from "
        << a.ms << " to " << b.ms;
  }
  EXPECT_EQ(order.back().s, kLogSeconds - 1) << "the last fix is held until the fix is lost";
  std::printf("log seconds reaching frames: %zu of %d\n", frames_by_second.size(), kLogSeconds);
  EXPECT_GT(empty_after, 0) << "after the loss the frames carry no position";
}

TEST_F(SensingEngine, MotionWhileParkedGivesAMotFileNoneWhileDrivingOrSwitching) {
  start();
  // Driving: a front-camera report makes no event.
  ASSERT_TRUE(ui_.send(M::MSG_UI_FCAM_MOTION));
  sleep(1);
  EXPECT_TRUE(recordings(b_, "Parking").empty());

  // A switch to parking that cockpit has not confirmed yet: busy.
  ui_.set_echo(false);
  ui_.send(M::MSG_UI_SWITCH_RECMODE, 0);
  ASSERT_TRUE(ui_.wait(M::MSG_UI_SWITCH_PARK_CFM, 10000)) << ui_.seen();
  ASSERT_TRUE(ui_.send(M::MSG_UI_FCAM_MOTION));
  sleep(1);
  ui_.send(M::MSG_UI_SWITCH_PARK_CFM);
  ui_.set_echo(true);
  sleep(2);
  EXPECT_TRUE(recordings(b_, "Parking").empty()) << "motion during the switch or before it";

  // Parked and settled: motion gives a parking event file.
  ui_.clear();
  ASSERT_TRUE(ui_.send(M::MSG_UI_FCAM_MOTION));
  ASSERT_TRUE(ui_.wait(M::MSG_UI_REC_MOT, 5000)) << ui_.seen() << log_tail(b_);
  ASSERT_TRUE(ui_.wait(M::MSG_UI_REC_MOT_END, 20000)) << ui_.seen() << log_tail(b_);
  const std::vector<std::string> parked = recordings(b_, "Parking");
  EXPECT_EQ(count_tag(parked, "_MOT_"), 1) << ::testing::PrintToString(parked);
  EXPECT_TRUE(recordings(b_, "Event").empty());
  EXPECT_TRUE(power_off());
}

// Two cameras, parked with the parking-record setting on: the multiplexer's
// detector is armed, and motion before the rear camera makes the event.
TEST(SensingEngineRear, RearMotionWhileParkedGivesAMotFile) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(write_config(b, [](SystemConfig& rec) {
    rec.Sensor.nPostEventRecTime = 3;
    for (auto& c : rec.Camera) c.Motion.nPostEventRecTime = 3;
  }));
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  FenwixRun run(b, ui);
  std::string why;
  ASSERT_TRUE(run.start(1, 1, &why)) << why;
  ASSERT_EQ(run_boardsim({"motion", b.root(), "rear"}), 0);
  sleep(1);
  EXPECT_TRUE(recordings(b, "Parking").empty()) << "the detector is not armed while driving";
  ASSERT_EQ(run_boardsim({"motion", b.root(), "still"}), 0);
  ui.send(M::MSG_UI_SWITCH_RECMODE, 0);
  ASSERT_TRUE(ui.wait(M::MSG_UI_SWITCH_PARK_CFM, 10000)) << ui.seen();
  sleep(1);
  EXPECT_TRUE(recordings(b, "Parking").empty()) << "a still scene";
  ui.clear();
  ASSERT_EQ(run_boardsim({"motion", b.root(), "rear"}), 0);
  ASSERT_TRUE(ui.wait(M::MSG_UI_REC_MOT, 5000)) << ui.seen() << log_tail(b);
  ASSERT_EQ(run_boardsim({"motion", b.root(), "still"}), 0);
  ASSERT_TRUE(ui.wait(M::MSG_UI_REC_MOT_END, 20000)) << ui.seen() << log_tail(b);
  EXPECT_NE(log_tail(b, 200000).find("Motion Triggered: Detect Channel 2"), std::string::npos);
  EXPECT_GE(count_tag(recordings(b, "Parking"), "_MOT_"), 1);
  EXPECT_TRUE(run.power_off());
}

}  // namespace
}  // namespace fenwix
