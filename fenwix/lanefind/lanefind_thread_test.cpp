// The lane thread and the warning-sound thread on the board's own devices,
// in one process: the front camera stand-in draws the lane, the multiplexer
// hands over its pictures, `boardsim lane` moves the car, and the speed is
// the one the GPS reader writes into SystemConfig. A drift at 80 km/h gives
// one warning sound in the board's speaker file and one report; at 30 km/h
// neither.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/testing.h"
#include "common/control_message.h"
#include "common/tick.h"
#include "devices/video_board.h"
#include "event/engine_test_support.h"
#include "hal/orchard/audio/hal_audio.h"
#include "hal/orchard/hal_capture.h"
#include "lanefind/lanefind.audio.h"
#include "lanefind/lanefind.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

class LaneThread : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.ok()) << b_.error();
    ASSERT_EQ(init_message_queues(), 1);
    saved_ = *GetSystemConfig();
    devices::register_video_devices();
    devices::video_testing::reset();
    EncoderParam p[4] = {};
    for (auto& e : p) {
      e.width = 1280;
      e.height = 720;
      e.fps = 30;
    }
    hal_capture_init(1, p);
    hal_capture_start(0);
    ASSERT_EQ(hal_audio_out_open(), 1);
    ASSERT_EQ(enginetest::run_boardsim({"lane", b_.root(), "centre"}), 0);
    auto& l = GetSystemConfig()->LDWS;
    l.nTopLineY = 105;
    l.nBottomLineY = 230;
    l.nLeftTireX = 180;
    l.nRightTireX = 300;
    l.nLeftOffset = 5;
    l.nRightOffset = 5;
    l.nCalibration = 0;
    l.nMode = 1;
    l.nWarnSide = 0;
    l.bApply = 1;
    GetSystemConfig()->Run.dGpsSpeed = GetParam();
    GetSystemConfig()->Run.bGpsFix = 1;
    ASSERT_EQ(init_lanefind_check(), 0);
    ASSERT_EQ(init_play_audio_manager(), 1);
  }
  void TearDown() override {
    deinit_lanefind_check();
    close_play_audio_manager();
    join_play_audio_manager();
    hal_audio_out_close();
    hal_capture_close_all();
    hal_capture_forget();
    devices::video_testing::reset();
    lanefind_reset();
    *GetSystemConfig() = saved_;
  }
  // Reports of mailbox 2000 until `ms` passed.
  std::vector<ControlMessage> reports_for(uint32_t ms) {
    std::vector<ControlMessage> out;
    const uint64_t end = dashcam::mono_ms() + ms;
    while (dashcam::mono_ms() < end) {
      ControlMessage m{};
      if (recv_control_message_timeout(&m, dashcam::MBOX_UI, 100) > 0) out.push_back(m);
    }
    return out;
  }
  std::string speaker_pcm() {
    std::ifstream in(b_.at("/board/sound/speaker.wav"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string w = s.str();
    return w.size() > 44 ? w.substr(44) : std::string();
  }

  board::testing::TempBoard b_;
  SystemConfig saved_{};
};

TEST_P(LaneThread, DriftLeftWarnsOnceAboveTheGateSpeed) {
  const bool fast = GetParam() > 50;
  const uint32_t played_before = lanefind_sounds_played();
  // Centred for a while: the warning state watches and the reference holds.
  const uint64_t end = dashcam::mono_ms() + (fast ? 8000 : 1000);
  while (dashcam::mono_ms() < end && (lanefind_result()->ref_valid != 1 || lanefind_warning_state() != LANE_WATCHING))
    usleep(20000);
  if (fast) {
    ASSERT_EQ(lanefind_result()->ref_valid, 1);
  }
  EXPECT_GT(devices::video_testing::lane_pictures(), 0u);
  ASSERT_EQ(enginetest::run_boardsim({"lane", b_.root(), "drift", "left"}), 0);
  // The drift reaches the wheel line in about 1 s; the sound lasts 1.5 s.
  const auto r = reports_for(5000);
  int warnings = 0, enables = 0;
  for (const auto& m : r) {
    if (m.code == dashcam::MSG_LDWS_WARNING) {
      ++warnings;
      EXPECT_EQ(m.value, LANE_SIDE_LEFT);
    }
    enables += m.code == dashcam::MSG_LDWS_ENABLE;
  }
  const std::string pcm = speaker_pcm();
  if (fast) {
    EXPECT_EQ(warnings, 1);
    EXPECT_GE(enables, 1);  // the gate, and its repeat 3 s after the warning
    EXPECT_EQ(lanefind_sounds_played() - played_before, 1u);
    // 31 whole blocks of the built-in sound, as they are.
    ASSERT_EQ(pcm.size(), 31u * 2048u);
    EXPECT_EQ(std::memcmp(pcm.data(), lane_warning_sound, pcm.size()), 0);
  } else {
    EXPECT_EQ(warnings, 0);
    EXPECT_EQ(enables, 0);
    EXPECT_TRUE(pcm.empty());
    EXPECT_EQ(lanefind_result()->candidates, 0);  // never searched under 40 km/h
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, LaneThread, ::testing::Values(80.0, 30.0),
                         [](const ::testing::TestParamInfo<double>& i) {
                           return i.param > 50 ? std::string("At80kmh") : std::string("At30kmh");
                         });

}  // namespace
}  // namespace fenwix
