// Speaker set-up: the level table, the status line and what the sound layer
// records.
#include "system/system.io.speaker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/testing.h"
#include "hal/orchard/audio/hal_audio.h"
#include "system/system.config.h"

namespace fenwix {
namespace {

TEST(SpeakerLevel, TableAndClamp) {
  const int levels[] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};
  for (int i = 0; i <= 9; ++i) EXPECT_EQ(speaker_level_for(i), levels[i]) << i;
  // config.dat can hold any byte: past the table is its last entry.
  EXPECT_EQ(speaker_level_for(10), 31);
  EXPECT_EQ(speaker_level_for(255), 31);
  EXPECT_EQ(speaker_level_for(-3), 0);
}

struct SpeakerCase {
  int on, volume;
  const char* mute;
  int printed_volume, level, status_on;
};

class SpeakerInit : public ::testing::TestWithParam<SpeakerCase> {};

TEST_P(SpeakerInit, PrintsAndRecords) {
  board::testing::TempBoard board;
  ASSERT_TRUE(board.ok()) << board.error();
  const SpeakerCase& c = GetParam();
  testing::internal::CaptureStdout();
  EXPECT_EQ(speaker_init_with(c.on, c.volume), 0);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  char want[128];
  std::snprintf(want, sizeof want, "audio Output status : mute:%s, volume:%d <<<<<\n", c.mute, c.printed_volume);
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(hal_audio_status().speaker_level, c.level);
  EXPECT_EQ(hal_audio_status().speaker_on, c.status_on);
  // The output is open: a block plays.
  short block[1024] = {};
  hal_audio_play_buffer(block, sizeof block);
  hal_audio_out_drain();
  FILE* f = std::fopen(board.at("/board/sound/speaker.wav").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), 44 + 2048);
  std::fclose(f);
  speaker_deinit();
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeakerInit,
                         ::testing::Values(SpeakerCase{1, 6, "OFF", 6, 25, 1},  // on: "mute:OFF"
                                           SpeakerCase{0, 6, "ON", 6, 25, 0},
                                           SpeakerCase{2, 3, "ON", 3, 19, 0},   // only 1 is on
                                           SpeakerCase{1, 0, "OFF", 0, 0, 1},
                                           SpeakerCase{1, 14, "OFF", 9, 31, 1}));  // clamped

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

// speaker_init reads the record as it stands: with the defaults of config.dat
// (speaker on, volume 6) it prints "OFF" and volume 6 and records level 25;
// with an out-of-table volume byte it keeps to the table.
TEST(SpeakerInitFromConfig, DefaultsAndABadVolumeByte) {
  board::testing::TempBoard board;
  ASSERT_TRUE(board.ok()) << board.error();
  SystemConfig* c = GetSystemConfig();
  const SystemConfig saved = *c;
  ASSERT_EQ(SetSystemConfigDefaults(c, 0, 0), 0);
  testing::internal::CaptureStdout();
  speaker_init();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("audio Output status : mute:OFF, volume:6 <<<<<"), std::string::npos) << out;
  EXPECT_EQ(hal_audio_status().speaker_level, 25);
  speaker_deinit();

  c->System.nSpeakerVolume = 200;
  testing::internal::CaptureStdout();
  speaker_init();
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("volume:9 <<<<<"), std::string::npos) << out;
  EXPECT_EQ(hal_audio_status().speaker_level, 31);
  speaker_deinit();
  *c = saved;
}

}  // namespace
}  // namespace fenwix
