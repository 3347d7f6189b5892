// Sound end to end on the simulated board: the microphone of the board's
// codec, audio capture, the encoder's sound hand-over and the encoder's ring.
// The sound entries read back from the ring are decoded by ffmpeg and must be
// the codec's test signal without a gap, at about 10.8 entries a second, and
// real zeros once voice recording is off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/testing.h"
#include "board/sound.h"
#include "devices/video_board.h"
#include "encoder/encoder.audio.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.video.h"
#include "encoder/fsh.h"
#include "hal/orchard/hal_capture.h"
#include "hal/orchard/hal_encoder.h"
#include "system/system.manager.h"
#include "testing/run.h"
#include "testing/settings.h"

namespace fenwix {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

DataQueueRates one_camera_with_sound() {
  DataQueueRates r;
  r.audio = true;
  return r;
}

class SoundPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok()) << tb_.error();
    ASSERT_EQ(init_message_queues(), 1);
    std::ofstream(tb_.at(BOARD_SOUND_ADC_PCM)) << "0\n";
    devices::video_testing::reset();
    EncoderVideoConfig c;
    c.cameras = 1;
    c.cam[0].resol = 4;  // small pictures: the sound is what is tested
    c.cam[0].fps = 30;
    c.cam[2].resol = 4;
    c.sub_w[0] = c.sub_w[1] = 176;
    c.sub_h[0] = c.sub_h[1] = 144;
    testsettings::use_video_settings(c);
    data_queue_set_rate_source(one_camera_with_sound);
    audio_set_sink(AudioSink{nullptr, nullptr});  // the real encoder
  }
  void TearDown() override {
    audio_input_deinit();
    deinit_data_queue();
    hal_capture_forget();
    hal_encoder_close();
    devices::video_testing::reset();
    data_queue_set_rate_source(nullptr);
  }

  // Sound payloads of channel 0's entries over `ms`.
  std::vector<std::string> sound_for(int32_t id, int ms) {
    std::vector<std::string> out;
    std::vector<uint8_t> buf(DQ_MAX_ENTRY);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      uint32_t n = data_queue_pop(id, buf.data(), uint32_t(buf.size()));
      if (n == 0) continue;
      FSH h = FSH::from(buf.data());
      if (h.al() == 0) continue;
      out.emplace_back(reinterpret_cast<const char*>(buf.data() + FSH_SIZE + h.vl()), h.al());
    }
    return out;
  }

  // ffmpeg's reading of the entries as 22050 Hz mono S16LE sound.
  std::vector<int16_t> decoded(const std::vector<std::string>& entries, const char* name) {
    std::string raw_in = tb_.at(std::string("/tmp/") + name + ".pcm");
    std::string raw_out = tb_.at(std::string("/tmp/") + name + ".out");
    {
      std::ofstream f(raw_in, std::ios::binary);
      for (const auto& e : entries) f << e;
    }
    std::string err;
    EXPECT_EQ(testrun::run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "s16le", "-ar", "22050",
                                 "-ac", "1", "-i", raw_in, "-f", "s16le", "-acodec", "pcm_s16le", raw_out},
                                nullptr, &err),
              0)
        << err;
    std::string s = slurp(raw_out);
    std::vector<int16_t> v(s.size() / 2);
    if (!v.empty()) std::memcpy(v.data(), s.data(), v.size() * 2);
    return v;
  }

  static void send(int32_t code) {
    ControlMessage m;
    m.mailbox = dashcam::MBOX_AUDIO_REC;
    m.code = code;
    ASSERT_EQ(send_control_message(m), 0);
  }

  board::testing::TempBoard tb_;
};

TEST_F(SoundPath, RingCarriesTheMicrophoneThenSilenceWithVoiceOff) {
  ASSERT_EQ(init_encoder(), 1);
  ASSERT_EQ(encoder_capture_running(), 1);
  int32_t id = data_queue_pop_create(0x1, PopRole::Continuous);
  ASSERT_GE(id, 0);
  send(dashcam::MSG_AUDIO_REC_START);
  ASSERT_EQ(init_audio_input_with(1, 6), 1);

  // Voice on: two seconds of entries.
  std::vector<std::string> on = sound_for(id, 2000);
  // Skip what was staged before the first entry the reader saw in full.
  std::printf("sound entries: %zu in 2 s\n", on.size());
  ASSERT_GE(on.size(), 16u);
  EXPECT_LE(on.size(), 26u);  // about 10.8 a second
  for (const auto& e : on) ASSERT_EQ(e.size(), 4096u);
  std::vector<int16_t> s = decoded(on, "on");
  ASSERT_EQ(s.size(), on.size() * 2048);
  for (size_t i = 1; i < s.size(); ++i)
    ASSERT_EQ(static_cast<uint16_t>(s[i] - s[i - 1]), BOARD_SOUND_RAMP_STEP) << "gap at sample " << i;

  // Voice off (the gain stays up: the zeros are the engine's).
  send(dashcam::MSG_AUDIO_REC_STOP_NOMUTE);
  sound_for(id, 300);  // what was in flight
  std::vector<std::string> off = sound_for(id, 800);
  ASSERT_GE(off.size(), 5u);
  std::vector<int16_t> z = decoded(off, "off");
  ASSERT_EQ(z.size(), off.size() * 2048);
  EXPECT_EQ(std::count(z.begin(), z.end(), 0), static_cast<long>(z.size()));
  EXPECT_EQ(slurp(tb_.at(BOARD_SOUND_ADC_PCM)), "127\n");
  data_queue_pop_close(id);
}

}  // namespace
}  // namespace fenwix
