// Audio capture on the board's codec, with the encoder's sound hand-over
// replaced by a recorder of the blocks it is given: blocks of 4096 bytes at
// about 10.8 a second carrying the microphone's signal without a gap, voice
// off giving real zeros, the mailbox-500 table, and an encoder that stalls
// without pushing later sound out of step.
#include "encoder/encoder.audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/testing.h"
#include "common/tick.h"
#include "board/sound.h"
#include "hal/orchard/audio/hal_audio.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

std::mutex g_mu;
std::vector<std::vector<uint8_t>> g_blocks;
std::atomic<int> g_running{1};
std::atomic<uint64_t> g_fail_until_ms{0};
std::atomic<int> g_refused{0};

int record_push(const void* block) {
  if (dashcam::mono_ms() < g_fail_until_ms.load()) {
    ++g_refused;
    return -1;
  }
  const auto* b = static_cast<const uint8_t*>(block);
  std::lock_guard<std::mutex> lock(g_mu);
  g_blocks.emplace_back(b, b + kAudioHandOverBytes);
  return 0;
}
int record_running() { return g_running.load(); }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

uint16_t ramp_index(int16_t v) { return static_cast<uint16_t>(static_cast<uint16_t>(v) * 7085u); }

class AudioCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_blocks.clear();
    }
    g_running = 1;
    g_fail_until_ms = 0;
    g_refused = 0;
    // The codec starts muted here, so every gain the engine sets is written.
    std::ofstream(board_.at(BOARD_SOUND_ADC_PCM)) << "0\n";
    audio_set_sink(AudioSink{record_push, record_running});
  }
  void TearDown() override {
    audio_input_deinit();
    audio_set_sink(AudioSink{nullptr, nullptr});
  }

  static void send(int32_t code) {
    ControlMessage m;
    m.mailbox = dashcam::MBOX_AUDIO_REC;
    m.code = code;
    ASSERT_EQ(send_control_message(m), 0);
  }
  static std::vector<int16_t> samples() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<int16_t> out;
    for (const auto& b : g_blocks) {
      size_t at = out.size();
      out.resize(at + b.size() / 2);
      std::memcpy(out.data() + at, b.data(), b.size());
    }
    return out;
  }
  static size_t blocks() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_blocks.size();
  }
  static void wait_blocks(size_t n, int timeout_ms = 5000) {
    uint64_t end = dashcam::mono_ms() + static_cast<uint64_t>(timeout_ms);
    while (blocks() < n && dashcam::mono_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string gain() const { return slurp(board_.at(BOARD_SOUND_ADC_PCM)); }

  board::testing::TempBoard board_;
};

TEST_F(AudioCapture, BlocksCarryTheMicrophoneWithoutAGap) {
  EXPECT_EQ(audio_get_rate(), 0u);  // nothing before set-up
  send(dashcam::MSG_AUDIO_REC_START);
  ASSERT_EQ(init_audio_input_with(1, 6), 1);
  EXPECT_EQ(audio_get_bits(), 16u);
  EXPECT_EQ(audio_get_rate(), 22050u);
  EXPECT_EQ(audio_get_period_bytes(), 2048u);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  audio_input_deinit();
  EXPECT_EQ(audio_get_rate(), 0u);

  const size_t n = blocks();
  EXPECT_GE(n, 14u);  // 10.8 a second; loose for a busy machine
  EXPECT_LE(n, 26u);
  std::vector<int16_t> s = samples();
  ASSERT_EQ(s.size(), n * 2048);
  for (size_t i = 1; i < s.size(); ++i)
    ASSERT_EQ(static_cast<uint16_t>(s[i] - s[i - 1]), BOARD_SOUND_RAMP_STEP) << "gap at sample " << i;
  EXPECT_EQ(gain(), "127\n");
}

// Voice off records silence even where the gain is still up (STOP_NOMUTE),
// and switching it back on brings the signal back.
TEST_F(AudioCapture, VoiceOffRecordsRealZeros) {
  send(dashcam::MSG_AUDIO_REC_START);
  send(dashcam::MSG_AUDIO_REC_STOP_NOMUTE);
  ASSERT_EQ(init_audio_input_with(1, 6), 1);
  wait_blocks(8);
  EXPECT_EQ(gain(), "127\n");  // the codec still hears the cabin
  EXPECT_EQ(audio_recording_flag(), 0);
  std::vector<int16_t> s = samples();
  ASSERT_GE(s.size(), 8u * 2048u);
  // The first period may be live (START and NOMUTE are taken one per period).
  for (size_t i = 1024; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << i;

  send(dashcam::MSG_AUDIO_REC_START);
  size_t have = blocks();
  wait_blocks(have + 4);
  std::vector<int16_t> after = samples();
  size_t live = 0;
  for (size_t i = have * 2048; i < after.size(); ++i) live += after[i] != 0;
  EXPECT_GT(live, 2048u);
}

struct MsgCase {
  const char* name;
  std::vector<int32_t> codes;
  int flag;
  const char* gain;  // "" when the mixer was not touched after set-up
  int start_lines, stop_lines;
};

class AudioMailbox : public AudioCapture, public ::testing::WithParamInterface<MsgCase> {};

// Record.bAudio 0 at set-up: gain 0. Then the codes in order.
TEST_P(AudioMailbox, Table) {
  const MsgCase& c = GetParam();
  g_running = 0;  // nothing goes to the encoder; the mailbox is served anyway
  testing::internal::CaptureStdout();
  ASSERT_EQ(init_audio_input_with(0, 6), 1);
  EXPECT_EQ(gain(), "0\n");
  for (int32_t code : c.codes) send(code);
  // Each loop takes one message per period (46 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(120 + 60 * static_cast<int>(c.codes.size())));
  audio_input_deinit();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("audio Input status : mute:ON, volume:6"), std::string::npos) << out;
  EXPECT_EQ(blocks(), 0u);
  auto count = [&](const std::string& what) {
    int k = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++k;
    return k;
  };
  EXPECT_EQ(count(">>MSG_AUDIO_REC_START"), c.start_lines) << out;
  EXPECT_EQ(count(">>MSG_AUDIO_REC_STOP"), c.stop_lines) << out;
  EXPECT_EQ(gain(), std::string(c.gain)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AudioMailbox,
    ::testing::Values(MsgCase{"start", {dashcam::MSG_AUDIO_REC_START}, 1, "127\n", 1, 0},
                      MsgCase{"start twice", {dashcam::MSG_AUDIO_REC_START, dashcam::MSG_AUDIO_REC_START}, 1,
                              "127\n", 1, 0},
                      MsgCase{"stop while off", {dashcam::MSG_AUDIO_REC_STOP}, 0, "0\n", 0, 0},
                      MsgCase{"start stop", {dashcam::MSG_AUDIO_REC_START, dashcam::MSG_AUDIO_REC_STOP}, 0, "0\n", 1,
                              1},
                      MsgCase{"nomute keeps the gain",
                              {dashcam::MSG_AUDIO_REC_START, dashcam::MSG_AUDIO_REC_STOP_NOMUTE}, 0, "127\n", 1, 1},
                      MsgCase{"other codes dropped", {503, dashcam::MSG_UI_REC_READY}, 0, "0\n", 0, 0}),
    [](const ::testing::TestParamInfo<MsgCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// While capture channel 0 is not streaming nothing reaches the encoder, but
// the microphone is still read (no overrun builds up).
TEST_F(AudioCapture, NotStreamingThrowsPeriodsAway) {
  g_running = 0;
  ASSERT_EQ(init_audio_input_with(1, 6), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  AudioCaptureStats st = audio_capture_stats();
  EXPECT_EQ(blocks(), 0u);
  EXPECT_GE(st.periods_read, 10u);
  EXPECT_LE(st.periods_read, 22u);  // read at the pace of the microphone, 46 ms a period
  EXPECT_EQ(hal_audio_in_overruns(), 0u);
}

// The encoder refuses blocks for 1.5 s (longer than the spare buffer holds
// and than the microphone's ring lasts). Blocks are kept and sent late, the
// rest becomes silence of its length, and every sample of signal that does
// reach the encoder sits at its own time in the stream.
TEST_F(AudioCapture, StalledEncoderDoesNotShiftLaterSound) {
  send(dashcam::MSG_AUDIO_REC_START);
  uint64_t t0 = dashcam::mono_ms();
  g_fail_until_ms = t0 + 1500;
  ASSERT_EQ(init_audio_input_with(1, 6), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  audio_input_deinit();
  uint64_t took = dashcam::mono_ms() - t0;
  EXPECT_GT(g_refused.load(), 100);
  std::vector<int16_t> s = samples();
  // Nearly all of the time is in the stream (less what was still staged).
  EXPECT_GT(s.size(), took * 22050 / 1000 - 22050 * 400 / 1000);
  EXPECT_LT(s.size(), took * 22050 / 1000 + 22050 * 100 / 1000);
  // The stall costs sound one way or the other: blocks past the backlog
  // become silence, or, on a machine too slow to keep reading meanwhile
  // (a sanitizer build on a crowded host), the capture itself overruns and
  // the lost time is filled with silence there. Either way it stays in step,
  // which is what the rest of this test checks.
  EXPECT_GT(audio_capture_stats().blocks_silenced + hal_audio_in_overruns(), 0u);
  size_t first = 0;
  while (first < s.size() && s[first] == 0) ++first;
  ASSERT_LT(first, s.size());
  const int base = static_cast<int>(ramp_index(s[first])) - static_cast<int>(first);
  int worst = 0;
  size_t checked = 0;
  for (size_t p = first; p < s.size(); ++p) {
    const bool silence =
        s[p] == 0 && ((p + 1 < s.size() && s[p + 1] == 0) || (p > 0 && s[p - 1] == 0));
    if (silence) continue;
    int16_t off = static_cast<int16_t>(static_cast<uint16_t>(ramp_index(s[p]) - base - static_cast<int>(p)));
    worst = std::max(worst, std::abs(static_cast<int>(off)));
    ++checked;
  }
  EXPECT_GT(checked, 22050u);  // over a second of signal after the stall
  EXPECT_LT(worst, 22050 * 50 / 1000) << "sound out of step by " << worst << " frames";
}

// A recording that ends while the encoder still refuses its last blocks
// leaves them behind; the next recording starts with its own sound, not
// with the tail of the one before (which would put its sound late).
TEST_F(AudioCapture, NextRecordingStartsWithoutTheLastOnesBacklog) {
  send(dashcam::MSG_AUDIO_REC_START);
  g_fail_until_ms = UINT64_MAX;
  ASSERT_EQ(init_audio_input_with(1, 6), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  g_running = 0;  // the recording ends
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(audio_capture_stats().blocks_waiting, 0u);
  g_fail_until_ms = 0;
  g_running = 1;  // the next one starts, about 1 s into the microphone's stream
  wait_blocks(3);
  audio_input_deinit();
  std::vector<int16_t> s = samples();
  ASSERT_GE(s.size(), 3u * 2048);
  EXPECT_NE(s[0], 0) << "the next recording starts with silence owed by the last";
  // The ramp counts frames since capture start (it wraps after ~3 s): the
  // first sample must be from after the restart, not from the first 400 ms.
  EXPECT_GT(ramp_index(s[0]), 15000u) << "first frame " << ramp_index(s[0]);
}

}  // namespace
}  // namespace fenwix
