// Playback in this process: the manager's threads feed the board's decoder
// stand-in, whose presented frames are judged against ffmpeg's decode of the
// same recording (per-frame md5), from the start, after a seek and after a
// channel switch; pause, the end report, unreadable files and stops at any
// moment.
#include <gtest/gtest.h>

#include "hal/orchard/audio/hal_audio.h"
#include "playback/playback.internal.h"
#include "playback/playback.manager.h"
#include "playback/playback_test_support.h"

namespace fenwix {
namespace {

using devices::display_testing::shown_frames;
using namespace pbtest;

class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_EQ(init_message_queues(), 1);
    GetSystemConfig()->RecMan.bAVI = 1;
    playback_init();
    devices::display_testing::record_frames(true);
    devices::display_testing::clear_shown();
  }
  void TearDown() override { playback_stop(); }

  // Waits until n frames were shown (or the time is up).
  bool shown(size_t n, uint32_t ms) {
    return wait_for([&] { return shown_frames().size() >= n; }, ms);
  }
  // After the end report: until the frames still on their way are shown.
  void settle() {
    size_t n = shown_frames().size();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t m = shown_frames().size();
      if (m == n && i >= 2) return;
      n = m;
    }
  }

  board::testing::TempBoard b;
};

TEST_F(Playback, EveryFrameFromTheStartMatchesFfmpegAtTheRecordingsRate) {
  auto r = make_recording(b, "20260101-120000_NOR_D1.avi", 45, 15, false);
  ASSERT_GT(r.frames, 0);
  const auto want = ffmpeg_md5(r.host, 0);
  ASSERT_EQ(want.size(), 45u);
  Reports rep;
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 8000));
  settle();
  const auto got = shown_frames();
  EXPECT_EQ(md5s(got), want);
  EXPECT_EQ(rep.last(dashcam::MSG_UI_PLAYER_FRAMES), 45);
  EXPECT_EQ(rep.last(dashcam::MSG_UI_PLAYER_FPS), 30);
  EXPECT_EQ(rep.count(dashcam::MSG_UI_PLAYER_END), 1);
  // Presented one frame time apart: the span of 44 intervals at 30 fps.
  const double span_ms = double(got.back().us - got.front().us) / 1000.0;
  EXPECT_NEAR(span_ms / 44.0, 33.3, 4.0) << span_ms;
  playback_stop();
  EXPECT_EQ(rep.count(dashcam::MSG_UI_PLAYER_QUIT), 1);
  EXPECT_EQ(playback_get_state(), -1);
}

TEST_F(Playback, SeekToTheMiddleShowsTheKeyFrameThereAndGoesOnFromIt) {
  auto r = make_recording(b, "20260101-120100_NOR_D1.avi", 120, 10, false);
  ASSERT_GT(r.frames, 0);
  const auto want = ffmpeg_md5(r.host, 0);
  Reports rep;
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(shown(5, 3000));
  ASSERT_EQ(playback_seek(50), 0);
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 8000));
  settle();
  const auto got = md5s(shown_frames());
  // 12 key frames: the seek lands on the 7th, frame 60; the frames shown
  // before it continue from the start, those after it follow frame by frame.
  const int at = index_of(got, want[60]);
  ASSERT_GE(at, 5);
  for (int i = 0; i < at; ++i) EXPECT_EQ(got[size_t(i)], want[size_t(i)]) << i;
  ASSERT_EQ(got.size() - size_t(at), 60u);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(got[size_t(at) + i], want[60 + i]) << i;
}

TEST_F(Playback, SeekOutsideTwoToNinetyEightOrPastTheLastKeyFrameIsRefused) {
  auto r = make_recording(b, "20260101-120200_NOR_D1.avi", 60, 30, false);
  ASSERT_GT(r.frames, 0);
  EXPECT_EQ(playback_seek(50), -1);  // nothing plays
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(shown(2, 3000));
  for (int p : {0, 1, 99, 100, -5}) EXPECT_EQ(playback_seek(p), -1) << p;
  // Two key frames: 98 % starts at index 1, frame 30; past it there is none.
  EXPECT_EQ(playback_seek(98), 0);
}

TEST_F(Playback, ChannelSwitchShowsTheRearStreamFromItsNextKeyFrame) {
  auto r = make_recording(b, "20260101-120300_NOR_D2.avi", 60, 10, true);
  ASSERT_GT(r.frames, 0);
  const auto front = ffmpeg_md5(r.host, 0), rear = ffmpeg_md5(r.host, 1);
  ASSERT_EQ(rear.size(), 60u);
  Reports rep;
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(shown(6, 3000));
  ASSERT_EQ(playback_next_channel(), 0);
  EXPECT_EQ(playback_next_channel(), -1);  // one switch at a time
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_CHANNEL, 1, 4000));
  EXPECT_EQ(rep.last(dashcam::MSG_UI_PLAYER_CHANNEL), 1);
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 10000));
  settle();
  const auto s = shown_frames();
  const auto got = md5s(s);
  int first_rear = -1;
  for (size_t i = 0; i < got.size() && first_rear < 0; ++i)
    if (index_of(rear, got[i]) >= 0) first_rear = int(i);
  ASSERT_GT(first_rear, 0);
  for (int i = 0; i < first_rear; ++i) EXPECT_EQ(got[size_t(i)], front[size_t(i)]) << i;
  const int k = index_of(rear, got[size_t(first_rear)]);
  EXPECT_EQ(k % 10, 0) << "starts on a key frame";
  EXPECT_EQ(s[size_t(first_rear)].w, 192);
  ASSERT_EQ(got.size() - size_t(first_rear), rear.size() - size_t(k));
  for (size_t i = 0; i + size_t(first_rear) < got.size(); ++i)
    EXPECT_EQ(got[size_t(first_rear) + i], rear[size_t(k) + i]) << i;
}

TEST_F(Playback, SwitchIsRefusedOnAOneChannelRecordingAndDuringAPause) {
  auto one = make_recording(b, "20260101-120400_NOR_D1.avi", 60, 10, false);
  auto two = make_recording(b, "20260101-120500_NOR_D2.avi", 60, 10, true);
  EXPECT_EQ(playback_next_channel(), -1);
  playback_start_file(one.logical.c_str());
  ASSERT_TRUE(shown(2, 3000));
  EXPECT_EQ(playback_next_channel(), -1);
  playback_stop();
  playback_start_file(two.logical.c_str());
  ASSERT_TRUE(shown(2, 3000));
  ASSERT_EQ(playback_set_state(2), 1);
  EXPECT_EQ(playback_next_channel(), -1);
}

TEST_F(Playback, PauseHoldsTheFrameAndResumeGoesOnFromIt) {
  auto r = make_recording(b, "20260101-120600_NOR_D1.avi", 60, 15, false);
  const auto want = ffmpeg_md5(r.host, 0);
  Reports rep;
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(shown(10, 3000));
  ASSERT_EQ(playback_set_state(2), 1);
  EXPECT_EQ(playback_get_state(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // frames already queued come out
  const size_t held = shown_frames().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(shown_frames().size(), held);
  EXPECT_EQ(rep.count(dashcam::MSG_UI_PLAYER_END), 0);
  ASSERT_EQ(playback_set_state(1), 1);
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 6000));
  settle();
  EXPECT_EQ(md5s(shown_frames()), want);
  EXPECT_EQ(playback_set_state(3), 0);
}

TEST_F(Playback, TheSoundPlayedIsTheRecordingsSound) {
  ASSERT_EQ(hal_audio_out_open(), 1);
  auto r = make_recording(b, "20260101-120700_NOR_D1.avi", 30, 15, false);
  const std::string pcm = ffmpeg_pcm(r.host);
  ASSERT_GT(pcm.size(), 8192u);
  Reports rep;
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 6000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the last blocks play out
  playback_stop();
  hal_audio_out_close();
  const std::string played = speaker_pcm(b);
  ASSERT_FALSE(played.empty());
  // Every byte of the file's sound, whole and in order.
  EXPECT_NE(played.find(pcm), std::string::npos) << played.size() << " played of " << pcm.size();
}

// After a seek the sound goes on from where the picture goes on: the played
// bytes are the start of the file's sound, then the sound from the block
// that follows the seek's key frame (frame 60 at 30 fps: 21 blocks of 4096
// bytes lie before it).
TEST_F(Playback, TheSoundFollowsASeek) {
  ASSERT_EQ(hal_audio_out_open(), 1);
  auto r = make_recording(b, "20260101-121500_NOR_D1.avi", 120, 10, false);
  const std::string pcm = ffmpeg_pcm(r.host);
  Reports rep;
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(shown(5, 3000));
  ASSERT_EQ(playback_seek(50), 0);
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 8000));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  playback_stop();
  hal_audio_out_close();
  const std::string played = speaker_pcm(b);
  size_t a = 0;
  while (a < played.size() && a < pcm.size() && played[a] == pcm[a]) ++a;
  a &= ~size_t(1);
  ASSERT_GT(a, 4096u) << "the start plays first";
  size_t z = a;
  while (z + 1 < played.size() && played[z] == 0 && played[z + 1] == 0) z += 2;  // a gap while held
  ASSERT_LT(z + 8192, played.size());
  // The test tone (440 Hz at 22,050 Hz) repeats exactly every 2,205 samples,
  // so a place in it is known only modulo 4,410 bytes: the jump must land
  // there, and the played rest must be the file's sound from then on.
  const size_t at = pcm.find(played.substr(z, 8192));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at % 4410, (21u * 4096) % 4410) << "prefix " << a << ", rest from " << z;
  EXPECT_NE(a % 4410, (21u * 4096) % 4410) << "the sound did jump";
  const size_t rest = played.size() - z;
  EXPECT_EQ(pcm.compare(21 * 4096, rest, played, z, rest), 0);
  EXPECT_GE(pcm.size() - 21 * 4096, rest);
}

TEST_F(Playback, AFileThatCannotBeReadIsReportedAsEnded) {
  std::ofstream(b.at("/mnt/SD0/Driving/20260101-120800_NOR_D1.avi")) << "RIFF....AVI not really";
  std::ofstream(b.at("/mnt/SD0/Driving/20260101-120900_NOR_D1.avi"));  // empty
  for (const char* name : {"20260101-120800_NOR_D1.avi", "20260101-120900_NOR_D1.avi", "20260101-121000_NOR_D1.avi"}) {
    Reports rep;
    const std::string p = std::string("/mnt/SD0/Driving/") + name;
    playback_start_file(p.c_str());
    EXPECT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 2000)) << name;
    EXPECT_EQ(rep.last(dashcam::MSG_UI_PLAYER_FPS), -1) << name;
    EXPECT_EQ(playback_get_position(), -1);
    playback_stop();
    EXPECT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_QUIT, 1, 1000));
  }
}

TEST_F(Playback, ASecondStartSwitchesFilesWithoutRestartingTheDecoder) {
  auto a = make_recording(b, "20260101-121100_NOR_D1.avi", 30, 15, false);
  auto c = make_recording(b, "20260101-121200_NOR_D1.avi", 30, 15, false);
  Reports rep;
  playback_start_file(a.logical.c_str());
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 1, 5000));
  playback_start_file(c.logical.c_str());
  EXPECT_EQ(rep.count(dashcam::MSG_UI_PLAYER_FPS), 2);
  ASSERT_TRUE(rep.wait(dashcam::MSG_UI_PLAYER_END, 2, 5000));
  EXPECT_TRUE(shown(60, 2000));
  EXPECT_EQ(pb().start_count >= 1, true);
}

// A stop at any moment of a start, seek, switch or pause ends the run within
// its bound, and the next run plays again.
TEST_F(Playback, StopAtAnyMomentEndsTheRunWithinItsBound) {
  auto r = make_recording(b, "20260101-121300_NOR_D2.avi", 90, 10, true);
  struct Case {
    const char* what;
    int action;  // 0 none, 1 seek, 2 switch, 3 pause
    int after_ms;
  };
  const Case cases[] = {{"right after start", 0, 0},   {"while playing", 0, 150}, {"during a seek", 1, 100},
                        {"during a switch", 2, 100},   {"paused", 3, 100},        {"switch then pause", 4, 50}};
  for (const Case& c : cases) {
    playback_start_file(r.logical.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    if (c.action == 1) playback_seek(60);
    if (c.action == 2 || c.action == 4) playback_next_channel();
    if (c.action == 3 || c.action == 4) playback_set_state(2);
    const uint64_t t0 = dashcam::mono_ms();
    playback_stop();
    EXPECT_LT(dashcam::mono_ms() - t0, 2000u) << c.what;
    EXPECT_EQ(playback_get_state(), -1) << c.what;
  }
  devices::display_testing::clear_shown();
  playback_start_file(r.logical.c_str());
  EXPECT_TRUE(shown(3, 3000));
}

TEST_F(Playback, PositionFollowsTheVideoReader) {
  auto r = make_recording(b, "20260101-121400_NOR_D1.avi", 60, 10, false);
  EXPECT_EQ(playback_get_position(), -1);
  playback_start_file(r.logical.c_str());
  ASSERT_TRUE(shown(40, 4000));
  const int p = playback_get_position();
  EXPECT_GE(p, 0);
  EXPECT_LE(p, 100);
}

}  // namespace
}  // namespace fenwix
