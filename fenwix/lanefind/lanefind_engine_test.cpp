// The lane finder end to end through the real fenwix on the board: the front
// camera stand-in draws the lane, the multiplexer hands its 480 x 272 picture
// over, the lane thread searches it and publishes LaneResult in segment 1588;
// `boardsim lane` moves the car. Judged by the segment and cockpit's mailbox.
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "testing/engine.h"
#include "lanefind/lanefind.audio.h"
#include "lanefind/lanefind.h"

namespace fenwix {
namespace {

using namespace enginetest;

// cockpit's lane settings for the board's camera: the band from just above
// the horizon to row 230, wheel lines 180 and 300.
void send_lane_settings(Cockpit& c, int mode) {
  c.send(dashcam::MSG_LDWS_SET_TOP_LINE, 105);
  c.send(dashcam::MSG_LDWS_SET_BOTTOM_LINE, 230);
  c.send(dashcam::MSG_LDWS_SET_LEFT_TIRE, 180);
  c.send(dashcam::MSG_LDWS_SET_RIGHT_TIRE, 300);
  c.send(dashcam::MSG_LDWS_SET_LEFT_OFFSET, 5);
  c.send(dashcam::MSG_LDWS_SET_RIGHT_OFFSET, 5);
  c.send(dashcam::MSG_LDWS_SET_APPLY, 0);
  c.send(dashcam::MSG_LDWS_SET_ENABLE, mode);
}

class LaneEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.ok()) << b_.error();
    use_one_small_camera(b_);
    // cockpit creates the segment before it starts fenwix.
    const int id = shmget(board::ipc_key(dashcam::SHM_LANE_KEY), sizeof(LaneResult), IPC_CREAT | 0660);
    ASSERT_GE(id, 0);
    seg_ = static_cast<LaneResult*>(shmat(id, nullptr, 0));
    ASSERT_NE(seg_, reinterpret_cast<LaneResult*>(-1));
    std::memset(seg_, 0, sizeof(LaneResult));
    ASSERT_TRUE(c_.ok());
    ASSERT_EQ(run_boardsim({"lane", b_.root(), "centre"}), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      c_.send(dashcam::MSG_POWER_OFF, 0);
      stop_reaped(pid_, 10000);
    }
    if (seg_ != nullptr && seg_ != reinterpret_cast<LaneResult*>(-1)) shmdt(seg_);
  }
  void start(int mode) {
    c_.send(dashcam::MSG_UI_SET_ACC, 1);
    send_lane_settings(c_, mode);
    c_.send(dashcam::MSG_UI_CFG_COMPLETE, 0);
    pid_ = start_fenwix(b_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(c_.wait(dashcam::MSG_UI_REC_READY, 30000)) << log_tail(b_);
  }
  // Distinct copies of the record seen in `ms`, sampled every 5 ms.
  // Distinct segment records seen over at least a second, until `want` of
  // them or ms have passed.
  int distinct_records(int want, uint32_t ms) {
    std::set<std::string> seen;
    const uint64_t t0 = dashcam::mono_ms();
    const uint64_t end = t0 + ms;
    while (dashcam::mono_ms() < end && (int(seen.size()) < want || dashcam::mono_ms() < t0 + 1000)) {
      seen.insert(std::string(reinterpret_cast<const char*>(seg_), sizeof(LaneResult)));
      usleep(5000);
    }
    return int(seen.size());
  }
  bool wait_word(const int32_t* w, int32_t want, uint32_t ms) {
    const uint64_t end = dashcam::mono_ms() + ms;
    while (dashcam::mono_ms() < end) {
      if (*w == want) return true;
      usleep(10000);
    }
    return false;
  }
  // CPU time (clock ticks) the engine's lane thread has used, -1 when it is
  // not found.
  long lane_thread_ticks() {
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      if (read_text(t.path().string() + "/comm") != "lanefind\n") continue;
      const std::string st = read_text(t.path().string() + "/stat");
      const size_t paren = st.rfind(')');
      if (paren == std::string::npos) return -1;
      std::istringstream in(st.substr(paren + 2));
      std::string f;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
      }
      return utime + stime;
    }
    return -1;
  }
  size_t speaker_bytes() {
    const std::string s = read_text(b_.at("/board/sound/speaker.wav"));
    return s.size() > 44 ? s.size() - 44 : 0;
  }

  board::testing::TempBoard b_;
  Cockpit c_;
  pid_t pid_ = -1;
  LaneResult* seg_ = nullptr;
};

// A calibration runs at any speed: on the centred lane it completes, and the
// segment carries a new record after every search.
TEST_F(LaneEngine, CalibrationOnTheBoardsCentredLaneCompletesAndTheSegmentFollowsEverySearch) {
  start(1);
  c_.send(dashcam::MSG_LDWS_SET_CALIBRATION, 1);
  ASSERT_TRUE(wait_word(&seg_->calibration, LANE_CALIB_DONE, 20000)) << log_tail(b_);
  EXPECT_EQ(seg_->top_row, 105);
  EXPECT_EQ(seg_->bottom_row, 230);
  EXPECT_EQ(seg_->found, LANE_FOUND_BOTH);
  // The board's lane: left marking near 136 and right near 344 at row 230.
  EXPECT_NEAR(seg_->left.bottom_x, 136, 6);
  EXPECT_NEAR(seg_->right.bottom_x, 344, 6);
  EXPECT_EQ(seg_->calib_left.bottom_x, seg_->left.bottom_x + 30);
  // Every search writes a new record. How fast they come is the benchmark's
  // business: a sanitizer build on a loaded machine searches slower.
  const long ticks0 = lane_thread_ticks();
  const uint64_t t0 = dashcam::mono_ms();
  EXPECT_GE(distinct_records(10, 15000), 10);
  // Between pictures the thread sleeps rather than spins: well under half a
  // core over the same span (a spin would take all of one).
  const long ticks1 = lane_thread_ticks();
  const uint64_t span_ms = dashcam::mono_ms() - t0;
  ASSERT_GE(ticks0, 0);
  EXPECT_LT(double(ticks1 - ticks0), double(sysconf(_SC_CLK_TCK)) * double(span_ms) / 1000.0 / 2.0);
  const std::string log = read_text(b_.at("/board/fenwix.log"));
  EXPECT_NE(log.find("Create LaneFind Check Thread."), std::string::npos);
  EXPECT_NE(log.find("t_play_audio_manager] >>>>>>>>>>> thread id"), std::string::npos);
  EXPECT_NE(log.find("Calibration Complete: lpoint ="), std::string::npos);
}

// The GPS receiver reports a steady fix at a speed; the car drifts left
// once the lane has been seen cleanly. Above the gate speed: exactly one
// warning sound in the speaker file and one departure report; at 30 km/h
// (under the 40 km/h at which searches begin) neither.
class LaneEngineSpeed : public LaneEngine, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    if (gps_ > 0) {
      kill(gps_, SIGTERM);
      waitpid(gps_, nullptr, 0);
    }
    LaneEngine::TearDown();
  }
  pid_t gps_ = -1;
};

TEST_P(LaneEngineSpeed, DriftLeftWarnsOnceOnlyAboveTheGateSpeed) {
  const int kmh = GetParam();
  const bool fast = kmh > 50;
  start(1);
  gps_ = start_boardsim(b_, {"gps", b_.root(), "fix", "37.5665", "126.9780", std::to_string(kmh)});
  ASSERT_GT(gps_, 0);
  if (fast) {
    // The gate opens with the first search at 80 km/h; then the lane is
    // watched and its reference taken.
    ASSERT_TRUE(c_.wait(dashcam::MSG_LDWS_ENABLE, 20000)) << c_.seen() << log_tail(b_);
    ASSERT_TRUE(wait_word(&seg_->ref_valid, 1, 10000)) << log_tail(b_);
    ASSERT_TRUE(wait_word(&seg_->warn_state, 0, 10000)) << log_tail(b_);
  } else {
    sleep(4);  // the fix is in; nothing searches at 30 km/h
  }
  c_.clear();
  ASSERT_EQ(run_boardsim({"lane", b_.root(), "drift", "left"}), 0);
  // The drift reaches the wheel line in about a second; the sound lasts
  // 1.5 s and the side shows for 3 s, after which the gate is repeated.
  c_.wait(-1, 6000);
  const auto& codes = c_.codes();
  const int warnings = int(std::count(codes.begin(), codes.end(), dashcam::MSG_LDWS_WARNING));
  const std::string wav = read_text(b_.at("/board/sound/speaker.wav"));
  const std::string pcm = wav.size() > 44 ? wav.substr(44) : std::string();
  if (fast) {
    EXPECT_EQ(warnings, 1) << c_.seen();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), dashcam::MSG_LDWS_ENABLE), 1) << c_.seen();
    // The built-in sound in whole 2048-byte blocks, once.
    ASSERT_EQ(pcm.size(), 31u * 2048u) << log_tail(b_);
    EXPECT_EQ(std::memcmp(pcm.data(), lane_warning_sound, pcm.size()), 0);
  } else {
    EXPECT_EQ(warnings, 0) << c_.seen();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), dashcam::MSG_LDWS_ENABLE), 0) << c_.seen();
    EXPECT_TRUE(pcm.empty());
    EXPECT_EQ(seg_->candidates, 0);  // never searched
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, LaneEngineSpeed, ::testing::Values(80, 30),
                         [](const ::testing::TestParamInfo<int>& i) { return "At" + std::to_string(i.param) + "kmh"; });

}  // namespace
}  // namespace fenwix
