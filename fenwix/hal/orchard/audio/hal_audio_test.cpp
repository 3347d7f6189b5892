// The sound layer on the board's codec: blocks played land in the speaker
// file exactly and in real time, the output comes back after an underrun,
// capture is continuous across reads and keeps time across an overrun, and
// the microphone gain reaches "ADC PCM".
#include "hal/orchard/audio/hal_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/testing.h"
#include "board/sound.h"

namespace fenwix {
namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void replace_in_file(const std::string& path, const std::string& from, const std::string& to) {
  std::string s = slurp(path);
  size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << s;
}

// Position of a ramp value in the ramp (mod 2^16): n with n * step == v.
uint16_t ramp_index(int16_t v) {
  // 37 * 7085 = 262145 = 4 * 65536 + 1
  static_assert((BOARD_SOUND_RAMP_STEP * 7085u) % 65536u == 1u);
  return static_cast<uint16_t>(static_cast<uint16_t>(v) * 7085u);
}

std::vector<int16_t> wav_samples(const std::string& path) {
  std::string s = slurp(path);
  std::vector<int16_t> out;
  if (s.size() <= 44) return out;
  out.resize((s.size() - 44) / 2);
  std::memcpy(out.data(), s.data() + 44, out.size() * 2);
  return out;
}

class HalAudio : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(board_.ok()) << board_.error(); }
  void TearDown() override {
    hal_audio_out_close();
    hal_audio_in_close();
  }
  std::string speaker() const { return board_.at(BOARD_SOUND_SPEAKER_WAV); }
  board::testing::TempBoard board_;
};

std::vector<int16_t> pattern(size_t frames, int seed) {
  std::vector<int16_t> v(frames);
  for (size_t i = 0; i < frames; ++i) v[i] = static_cast<int16_t>((i * 97 + static_cast<size_t>(seed)) * 31);
  return v;
}

// Whole 2048-byte blocks are played, a shorter tail is not; a sound shorter
// than the device's buffer still starts.
TEST_F(HalAudio, PlaysWholeBlocksOnly) {
  struct Case {
    size_t bytes;
    size_t played;
  };
  const Case cases[] = {{2047, 0}, {2048, 2048}, {4096, 4096}, {5000, 4096}};
  ASSERT_EQ(hal_audio_out_open(), 1);
  size_t total = 0;
  std::vector<int16_t> expect;
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<int16_t> pcm = pattern(c.bytes / 2 + 1, ++seed);
    EXPECT_EQ(hal_audio_play_buffer(pcm.data(), c.bytes), 0);
    hal_audio_out_drain();
    total += c.played;
    expect.insert(expect.end(), pcm.begin(), pcm.begin() + static_cast<long>(c.played / 2));
    EXPECT_EQ(wav_samples(speaker()).size() * 2, total);
  }
  EXPECT_EQ(wav_samples(speaker()), expect);
}

// A second of sound plays in about a second and arrives sample for sample;
// after the stream ran dry (an underrun) the next call plays again.
TEST_F(HalAudio, PlaysInRealTimeAndComesBackAfterUnderrun) {
  ASSERT_EQ(hal_audio_out_open(), 1);
  std::vector<int16_t> first = pattern(22050 / 1024 * 1024, 1);
  auto t0 = Clock::now();
  hal_audio_play_buffer(first.data(), first.size() * 2);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GT(took, 0.6);  // all but the device's buffer has been played by now
  EXPECT_LT(took, 5.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // runs dry
  std::vector<int16_t> second = pattern(4096, 2);
  hal_audio_play_buffer(second.data(), second.size() * 2);
  hal_audio_out_drain();
  std::vector<int16_t> expect = first;
  expect.insert(expect.end(), second.begin(), second.end());
  EXPECT_EQ(wav_samples(speaker()), expect);
}

// Two threads playing at once interleave by whole blocks: no block is torn.
TEST_F(HalAudio, ConcurrentPlayersInterleaveWholeBlocks) {
  ASSERT_EQ(hal_audio_out_open(), 1);
  std::vector<int16_t> a(1024 * 4, 1111), b(1024 * 4, -2222);
  std::thread ta([&] { hal_audio_play_buffer(a.data(), a.size() * 2); });
  std::thread tb([&] { hal_audio_play_buffer(b.data(), b.size() * 2); });
  ta.join();
  tb.join();
  hal_audio_out_drain();
  std::vector<int16_t> got = wav_samples(speaker());
  ASSERT_EQ(got.size(), 8u * 1024u);
  for (size_t blk = 0; blk < 8; ++blk)
    for (size_t i = 1; i < 1024; ++i) ASSERT_EQ(got[blk * 1024 + i], got[blk * 1024]) << blk;
}

// Reads give 1024 frames each, continuing the signal from read to read.
TEST_F(HalAudio, CaptureIsContinuousAcrossReads) {
  ASSERT_EQ(hal_audio_in_open(), 1);
  ASSERT_EQ(hal_audio_in_start(), 0);
  int16_t prev = 0;
  for (int r = 0; r < 12; ++r) {
    int16_t buf[1024];
    ASSERT_EQ(hal_audio_in_read(buf), 0);
    for (int i = 0; i < 1024; ++i) {
      if (r == 0 && i == 0) {
        prev = buf[0];
        continue;
      }
      ASSERT_EQ(static_cast<uint16_t>(buf[i] - prev), BOARD_SOUND_RAMP_STEP) << r << ":" << i;
      prev = buf[i];
    }
  }
  EXPECT_EQ(hal_audio_in_overruns(), 0u);
}

// A reader that stalls past the ring gets an overrun: it is logged and
// recovered, and the lost stretch comes back as silence of its length, so
// the sound after it sits where it belongs in the stream.
TEST_F(HalAudio, OverrunIsLoggedAndKeepsLaterSoundInStep) {
  ASSERT_EQ(hal_audio_in_open(), 1);
  ASSERT_EQ(hal_audio_in_start(), 0);
  std::vector<int16_t> stream;
  int16_t buf[1024];
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(hal_audio_in_read(buf), 0);
    stream.insert(stream.end(), buf, buf + 1024);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  testing::internal::CaptureStdout();
  for (int r = 0; r < 30; ++r) {
    ASSERT_EQ(hal_audio_in_read(buf), 0);
    stream.insert(stream.end(), buf, buf + 1024);
  }
  std::fflush(stdout);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(hal_audio_in_overruns(), 1u);
  EXPECT_NE(log.find("read error: Broken pipe"), std::string::npos) << log;
  EXPECT_NE(log.find("capture overrun #1 recovered"), std::string::npos) << log;

  // Every sample of signal is at its own place: its ramp index minus its
  // stream position stays (nearly) what it was at the start.
  const uint16_t base = static_cast<uint16_t>(ramp_index(stream[0]));
  size_t silent = 0;
  int worst = 0;
  for (size_t p = 0; p < stream.size(); ++p) {
    // The ramp passes 0 only once in 65536 frames: a 0 next to a 0 is silence.
    const bool silence = stream[p] == 0 && ((p + 1 < stream.size() && stream[p + 1] == 0) ||
                                            (p > 0 && stream[p - 1] == 0));
    if (silence) {
      ++silent;
      continue;
    }
    int16_t off = static_cast<int16_t>(static_cast<uint16_t>(ramp_index(stream[p]) - base - p));
    worst = std::max(worst, std::abs(static_cast<int>(off)));
  }
  EXPECT_GT(silent, 22050u * 300 / 1000);  // the 700 ms stall less the ring
  EXPECT_LT(worst, 22050 * 40 / 1000) << "sound after the overrun is out of step by " << worst << " frames";
}

// The silence an overrun owes, once given up, neither leads the next read
// nor comes back with the next overrun.
TEST_F(HalAudio, ForgottenOverrunSilenceLeavesTheNextReadsToTheMicrophone) {
  ASSERT_EQ(hal_audio_in_open(), 1);
  ASSERT_EQ(hal_audio_in_start(), 0);
  int16_t buf[1024];
  auto silent_frames = [&] {
    size_t n = 0;
    for (size_t p = 0; p < 1024; ++p)
      n += buf[p] == 0 && ((p + 1 < 1024 && buf[p + 1] == 0) || (p > 0 && buf[p - 1] == 0));
    return n;
  };
  auto owed_after_a_stall = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_audio_in_read(buf), 0);
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    const size_t at = log.find("recovered: ");
    return at == std::string::npos ? -1L : std::atol(log.c_str() + at + 11);
  };
  ASSERT_EQ(hal_audio_in_read(buf), 0);
  const long first = owed_after_a_stall();
  ASSERT_GT(first, 22050L * 300 / 1000) << "a 700 ms stall owes its stretch";
  hal_audio_in_forget_silence();
  for (int r = 0; r < 5; ++r) {
    ASSERT_EQ(hal_audio_in_read(buf), 0);
    EXPECT_EQ(silent_frames(), 0u) << "read " << r << " after the silence was given up";
  }
  const long second = owed_after_a_stall();
  EXPECT_EQ(hal_audio_in_overruns(), 2u);
  EXPECT_GT(second, 22050L * 300 / 1000);
  EXPECT_LT(second, first + 22050L * 200 / 1000) << "the second overrun owes the first's stretch again";
}

TEST_F(HalAudio, MicSwitchesSetTheAdcPcmGain) {
  EXPECT_EQ(hal_audio_mic_off(), 0);
  EXPECT_EQ(slurp(board_.at(BOARD_SOUND_ADC_PCM)), "0\n");
  EXPECT_EQ(hal_audio_status().mic_on, 0);
  EXPECT_EQ(hal_audio_mic_on(), 0);
  EXPECT_EQ(slurp(board_.at(BOARD_SOUND_ADC_PCM)), "127\n");
  EXPECT_EQ(hal_audio_status().mic_on, 1);
  EXPECT_EQ(hal_audio_status().mic_level, 127);
}

// On a codec without "ADC PCM" the gain stays as it was, with one log line,
// and the caller goes on.
TEST_F(HalAudio, MissingAdcPcmIsLoggedOnce) {
  replace_in_file(board_.at(BOARD_SOUND_ALSA_CONF), "ctl.!default {\n  type boardsnd\n",
                  "ctl.!default {\n  type boardsnd\n  adc_pcm false\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(SetAlsaADCPCMVolume(55), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " snd_mixer_find_selem Fail : ADC PCM\n");
  EXPECT_FALSE(std::ifstream(board_.at(BOARD_SOUND_ADC_PCM)).good());
  EXPECT_EQ(hal_audio_mic_on(), 0);
}

TEST_F(HalAudio, NoSoundCardIsAClearFailure) {
  std::remove(board_.at(BOARD_SOUND_ALSA_CONF).c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(hal_audio_in_open(), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "input audio open error\n");
  EXPECT_EQ(hal_audio_out_open(), 0);
  int16_t buf[1024];
  std::memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(hal_audio_in_read(buf), -1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(hal_audio_play_buffer(buf, sizeof buf), 0);  // nothing open, nothing played
}

}  // namespace
}  // namespace fenwix
