// The stamps: their texts and places, the renderer's clipping, and the
// stamps as they come out of the encoder, decoded by ffmpeg.
#include "encoder/encoder.overlay.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "board/clock.h"
#include "board/ipc.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "devices/video_board.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.video.h"
#include "hal/orchard/hal_capture.h"
#include "testing/run.h"
#include "testing/settings.h"

namespace fenwix {
namespace {

struct tm at(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(OverlayText, TimeStampTable) {
  struct Case {
    bool fix;
    double speed;
    int32_t lane;
    const char* want;
  } cases[] = {
      {false, 0, 0, "2015/11/23  22:21:54"},
      {true, 57.9, 1, "2015/11/23  22:21:54   57KM L"},
      {true, 57.9, 3, "2015/11/23  22:21:54   57KM L"},  // keeps the previous letter
      {true, 120.2, 2, "2015/11/23  22:21:54  120KM R"},
      {true, 0.4, 0, "2015/11/23  22:21:54    0KM N"},
  };
  char letter = 0;
  struct tm t = at(2015, 11, 23, 22, 21, 54);
  for (const Case& c : cases) EXPECT_EQ(overlay_time_text(t, c.fix, c.speed, c.lane, &letter), c.want);
  char none = 0;
  EXPECT_EQ(overlay_time_text(t, true, 10, 3, &none), "2015/11/23  22:21:54   10KM ");
}

TEST(OverlayText, ProductStampStaysInsideTheSegment) {
  uint8_t seg[36] = {};
  std::memcpy(seg + 4, "12.3V", 6);
  EXPECT_EQ(overlay_product_text(seg, sizeof seg), "NORVELLE VELTRA QTR-7300 12.3V ");
  std::memset(seg + 4, 0, 32);
  EXPECT_EQ(overlay_product_text(seg, sizeof seg), "NORVELLE VELTRA QTR-7300  ");
  EXPECT_EQ(overlay_product_text(nullptr, 0), "NORVELLE VELTRA QTR-7300  ");
  // No terminator in the segment: the text ends with it.
  std::vector<uint8_t> exact(36, 'A');
  std::string s = overlay_product_text(exact.data(), exact.size());
  EXPECT_EQ(s.size(), std::string("NORVELLE VELTRA QTR-7300 ").size() + 32 + 1);
}

TEST(OverlayPlace, OnEveryPictureSize) {
  struct Case {
    int w, h;
    StampPlace time, product;
  } cases[] = {
      {1920, 1080, {50, 1030, 600, 42}, {920, 1030, 1000, 42}},
      {1280, 720, {50, 670, 600, 42}, {280, 670, 1000, 42}},
      {640, 480, {50, 430, 590, 42}, {0, 430, 640, 42}},  // never a negative x
      {360, 40, {50, 0, 310, 40}, {0, 0, 360, 40}},
  };
  for (const Case& c : cases) {
    StampPlace t = overlay_time_place(c.w, c.h), p = overlay_product_place(c.w, c.h);
    EXPECT_EQ(std::vector<int>({t.x, t.y, t.w, t.h}), std::vector<int>({c.time.x, c.time.y, c.time.w, c.time.h}))
        << c.w << "x" << c.h;
    EXPECT_EQ(std::vector<int>({p.x, p.y, p.w, p.h}),
              std::vector<int>({c.product.x, c.product.y, c.product.w, c.product.h}))
        << c.w << "x" << c.h;
  }
}

TEST(OverlayRender, TextIsClippedToTheImage) {
  board::testing::TempBoard tb;
  ASSERT_TRUE(tb.ok()) << tb.error();
  // A text far longer than the image: the renderer stops at the edge (the
  // sanitizer build catches a write past it).
  std::vector<uint8_t> img(size_t(OVERLAY_TIME_W) * OVERLAY_H * 3 / 2 + 64, 0x11);
  ASSERT_TRUE(overlay_render(std::string(80, 'W'), OVERLAY_TIME_W, false, img.data()));
  for (size_t i = size_t(OVERLAY_TIME_W) * OVERLAY_H * 3 / 2; i < img.size(); ++i) ASSERT_EQ(img[i], 0x11);
  int lit = 0;
  for (int x = 0; x < OVERLAY_TIME_W; ++x)
    for (int y = 0; y < OVERLAY_H; ++y) lit += img[size_t(y) * OVERLAY_TIME_W + x] == 0xFF;
  EXPECT_GT(lit, 1000);
  EXPECT_EQ(img[size_t(OVERLAY_TIME_W) * OVERLAY_H], 0x80);  // chroma background
}

// Share of a rendered stamp's text pixels that are bright in the decoded
// picture when the stamp is placed at (x, y).
double match(const std::vector<uint8_t>& luma, int pw, const std::string& text, int width, bool product, int x,
             int y) {
  std::vector<uint8_t> img(size_t(width) * OVERLAY_H * 3 / 2);
  overlay_render(text, width, product, img.data());
  int on = 0, bright = 0;
  for (int r = 0; r < OVERLAY_H; ++r)
    for (int c = 0; c < width && x + c < pw; ++c) {
      if (img[size_t(r) * width + c] != 0xFF) continue;
      ++on;
      bright += luma[size_t(y + r) * pw + x + c] > 160;
    }
  return on ? double(bright) / on : 0;
}

TEST(OverlayStamp, VisibleInTheDecodedPicture) {
  board::testing::TempBoard tb;
  ASSERT_TRUE(tb.ok()) << tb.error();
  devices::video_testing::reset();
  // cockpit's voltage text in segment 1577.
  int shm = shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), dashcam::SHM_OVERLAY_SIZE, IPC_CREAT | 0660);
  ASSERT_GE(shm, 0);
  auto* seg = static_cast<uint8_t*>(shmat(shm, nullptr, 0));
  std::memcpy(seg + 4, "12.3V", 6);

  EncoderVideoConfig cfg;  // full HD front camera, no sub-stream
  cfg.cameras = 1;
  cfg.substream = 0;
  cfg.cam[0].resol = 0;
  testsettings::use_video_settings(cfg);
  testsettings::use_gps_and_lane(true, 57.9, 7, 1);
  devices::video_testing::set_camera_rate(0, 5);  // cheap: five full-HD frames a second
  ASSERT_EQ(init_encoder(), 1);
  ASSERT_EQ(init_overlay_manager(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  int32_t id = data_queue_pop_create(0x1, PopRole::Continuous);
  std::string stream;
  FSH last{};
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1600);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t n = data_queue_pop(id, buf.data(), uint32_t(buf.size()));
    if (n == 0 || !FSH::from(buf.data()).video()) continue;
    last = FSH::from(buf.data());
    stream.append(reinterpret_cast<const char*>(buf.data() + FSH_SIZE), last.vl());
  }
  deinit_overlay_manager();
  int32_t sats;
  std::memcpy(&sats, seg, 4);
  EXPECT_EQ(sats, 7);  // the satellite count is published for cockpit
  shmdt(seg);
  shmctl(shm, IPC_RMID, nullptr);
  deinit_data_queue();
  hal_capture_forget();
  hal_encoder_close();
  devices::video_testing::reset();
  ASSERT_GT(stream.size(), 0u);

  std::string h264 = tb.at("/tmp/stamp.h264");
  std::ofstream(h264, std::ios::binary) << stream;
  std::string raw = testrun::run_host_output({"/usr/bin/ffmpeg", "-v", "error", "-f", "h264", "-i", h264, "-f", "rawvideo",
                             "-pix_fmt", "gray", "-"});
  const int W = 1920, H = 1080;
  ASSERT_GE(raw.size(), size_t(W) * H);
  std::vector<uint8_t> luma(raw.end() - W * H, raw.end());

  // The stamp was drawn within a second or two of the frame's capture.
  double best = 0;
  std::string best_text;
  for (int d = -2; d <= 1; ++d) {
    char letter = 0;
    struct tm t = board::wall_tm_at(time_t(last.sec()) + d);
    std::string text = overlay_time_text(t, true, 57.9, 1, &letter);
    double m = match(luma, W, text, OVERLAY_TIME_W, false, 50, 1030);
    if (m > best) {
      best = m;
      best_text = text;
    }
  }
  EXPECT_GT(best, 0.9) << best_text;
  EXPECT_NE(best_text.find("  57KM L"), std::string::npos);
  // The same text in another place does not match: the stamp is where it
  // belongs.
  EXPECT_LT(match(luma, W, best_text, OVERLAY_TIME_W, false, 80, 1010), 0.7);
  EXPECT_GT(match(luma, W, "NORVELLE VELTRA QTR-7300 12.3V ", OVERLAY_PRODUCT_W, true, 920, 1030), 0.9);
}

}  // namespace
}  // namespace fenwix
