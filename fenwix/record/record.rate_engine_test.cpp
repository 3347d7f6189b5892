// A front camera that delivers fewer frames than its channel is set for (a
// loaded sensor pipeline) under the real fenwix: the recording's picture, as
// ffprobe reads it and as the device's player plays it (its frames at the
// rate of the first frame header), must last as long as its sound and as
// the time its frames were taken over.
#include <gtest/gtest.h>

#include <cmath>

#include "board/node.h"
#include "testing/engine.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace enginetest;

// The rate the device's player takes for the front: that of its first
// frame header. 0 when there is none.
int first_front_header_rate(const std::string& host) {
  AviFile* a = AVI_scan_host_file(host.c_str(), 1, 0);
  if (a == nullptr) return 0;
  char tag[8];
  std::snprintf(tag, sizeof tag, "%02dtx", a->user_strn % 100);
  int fps = 0;
  for (int i = 0; i < a->index_count && fps == 0; ++i)
    if (std::memcmp(a->index_entries[i].id, tag, 4) == 0) {
      uint8_t raw[FSH_SIZE];
      if (AVI_read_chunk(a, i, raw, FSH_SIZE) == 0) fps = FSH::from(raw).fps();
      break;
    }
  AVI_close_file(a);
  return fps;
}

// How the recording ends: a power-off closes it; after a power cut the
// next start repairs it.
class SlowFrontEngine : public ::testing::TestWithParam<bool> {};

TEST_P(SlowFrontEngine, APictureSlowerThanItsRateLastsAsLongAsItsSoundAndItsTime) {
  const bool cut = GetParam();
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  use_one_small_camera(b);  // set for 30 frames a second
  ASSERT_EQ(board::write_node("/board/front_rate", "10\n"), 0);
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  FenwixRun run(b, ui);
  std::string why;
  ASSERT_TRUE(run.start(1, 1, &why)) << why;
  ASSERT_NE(wait_for_footage(b, "Driving", 60, 60000), "") << log_tail(b);  // 6 s at 10 frames a second
  if (cut) {
    run.kill_now();
    ASSERT_TRUE(run.start(1, 1, &why)) << why;  // the start repairs the file
  }
  EXPECT_TRUE(run.power_off());

  const auto names = recordings(b, "Driving");
  ASSERT_FALSE(names.empty());
  const std::string path = b.at("/mnt/SD0/Driving/" + names.front());
  SCOPED_TRACE(names.front());
  const auto headers = front_headers(path);
  ASSERT_GE(headers.size(), 60u);
  const double frame_s = (headers.back().ms - headers.front().ms) / 1000.0 / (headers.size() - 1);
  const double taken_s = frame_s * headers.size();  // from the first frame to one frame after the last
  double picture_s = -1, bytes_per_s = 0;
  for (const auto& s : testmedia::probe(path)) {
    if (s.type == "video" && picture_s < 0) picture_s = s.duration;
    if (s.type == "audio") bytes_per_s = s.sample_rate * s.channels * 2.0;
  }
  ASSERT_GT(bytes_per_s, 0) << "the recording has sound";
  const double sound_s = testmedia::decoded_audio_bytes(path) / bytes_per_s;
  const int player_fps = first_front_header_rate(path);
  ASSERT_GT(player_fps, 0);
  const double played_s = static_cast<double>(headers.size()) / player_fps;
  std::printf("front: %zu frames, %.3f s apart; taken over %.2f s, picture %.2f s, sound %.2f s, played %.2f s\n",
              headers.size(), frame_s, taken_s, picture_s, sound_s, played_s);
  ASSERT_GT(frame_s, 1.0 / 15) << "the camera delivered its board rate, not its channel's";
  EXPECT_NEAR(picture_s, taken_s, 2 * frame_s) << "the picture lasts as long as it was taken over";
  if (!cut) {
    EXPECT_NEAR(picture_s, sound_s, 2 * frame_s) << "sound and picture in step";
  } else {
    // The sound still on its way at the cut is lost with it (blocks come
    // behind the frames of their time on a loaded machine).
    EXPECT_LE(sound_s, picture_s + 2 * frame_s);
    EXPECT_GE(sound_s, picture_s - 0.5) << "sound and picture in step up to the cut";
  }
  // The header holds whole frames a second: up to half a frame a second off.
  EXPECT_NEAR(played_s, taken_s, 2 * frame_s + taken_s * 0.5 / player_fps)
      << "the device's player plays it at the rate it was taken";
}

INSTANTIATE_TEST_SUITE_P(Engine, SlowFrontEngine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "PowerCut" : "PowerOff"; });

}  // namespace
}  // namespace fenwix
