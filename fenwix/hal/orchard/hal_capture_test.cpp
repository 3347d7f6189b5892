// Capture layer requests that callers rely on: window range, stamps and
// their lock, crop, streams that are not on.
#include "hal/orchard/hal_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board/node.h"
#include "board/testing.h"
#include "devices/video_board.h"

namespace fenwix {
namespace {

// Checks the capture layer against a simulated board by comparing the device calls it records with
// the expected text. The fixture brings the layer up with four 160x96 streams before each test and
// forgets it afterwards, because descriptors and records live in globals that would otherwise leak
// into the next test. The closed-camera test stays outside the fixture, since it needs the layer
// not initialised.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok()) << tb_.error();
    devices::video_testing::reset();
    EncoderParam p[4] = {};
    for (auto& e : p) {
      e.width = 160;
      e.height = 96;
      e.fps = 30;
    }
    hal_capture_init(1, p);
  }
  void TearDown() override {
    hal_capture_forget();
    devices::video_testing::reset();
  }
  board::testing::TempBoard tb_;
};

// No init has run, so the request has to open /dev/video2 by itself; the open entry in the
// expected calls proves that it did.
TEST(CaptureClosed, CropOpensTheCameraForTheRequest) {
  board::testing::TempBoard tb;
  ASSERT_TRUE(tb.ok()) << tb.error();
  devices::video_testing::reset();
  hal_capture_set_camera_frame(2, 1920, 1080, 1280, 720);
  std::vector<std::string> want = {"open /dev/video2", "video2 CROP 320,180 1280x720"};
  EXPECT_EQ(devices::video_testing::calls(), want);
}

TEST_F(Capture, RequestsAndTheirResults) {
  uint8_t img[64 * 16 * 3 / 2] = {};
  EXPECT_EQ(hal_capture_overlay_window(0, 1, 4, 0, 0, 64, 16, img), -1);  // out of range
  EXPECT_EQ(hal_capture_overlay_window(0, 1, 3, 0, 0, 64, 16, img), 0);
  EXPECT_EQ(hal_capture_set_gsensor(1.0f, 2.0f, 3.0f), -1);  // -1 whether sent or not
  GpsStamp december{12, 0, 0, 0, 1.0f, 1, {}, 2.0f, 1, {}, 10.0f, 31, 12, 15, 0};
  EXPECT_EQ(hal_capture_set_gps(december), 0);
  // Drops the calls made by the overlay and stamp requests, so that the comparison below sees the
  // crops alone.
  devices::video_testing::clear_calls();
  hal_capture_stop(1);  // not streaming: nothing is sent
  EXPECT_TRUE(devices::video_testing::calls().empty());
  hal_capture_set_camera_frame(0, 1920, 1080, 1280, 720);
  hal_capture_set_camera_frame(3, 720, 480, 720, 480);
  std::vector<std::string> want = {"video0 CROP 320,180 1280x720", "video3 CROP 0,0 720x480"};
  EXPECT_EQ(devices::video_testing::calls(), want);
  // Has to be written before the queries: camera 1 then reports 0 x 0 while camera 0 still has a
  // size.
  board::write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", "0\n");
  int w = -1, h = -1;
  EXPECT_EQ(hal_capture_isconnected_camera(0, &w, &h), 0);
  EXPECT_EQ(hal_capture_isconnected_camera(1, &w, &h), -1);  // rear unplugged
  EXPECT_EQ(w, 0);
  hal_capture_start(0);
  EXPECT_EQ(hal_capture_stream_state(0), STREAM_ON);
  hal_capture_stop_all();
  EXPECT_EQ(hal_capture_stream_state(0), STREAM_OFF);
  EXPECT_EQ(hal_motion_detect_config(nullptr), -1);
  EXPECT_EQ(hal_motion_detect_set(nullptr), -1);
  devices::video_testing::set_motion_result(1);
  EXPECT_EQ(hal_motion_detect_result(), 1);
}

}  // namespace
}  // namespace fenwix
