// The video stand-ins through the device-access layer: camera frames and
// their counter, overlay blending, injected faults, the sound entry of
// request 40 and the multiplexer's frame capture.
#include "devices/video_board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "board/device.h"
#include "board/node.h"
#include "board/testing.h"

namespace devices {
namespace {

class VideoBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok()) << tb_.error();
    register_video_devices();
    video_testing::reset();
  }
  void TearDown() override {
    for (int fd : fds_) board::dev_close(fd);
    video_testing::reset();
  }
  int open(const char* p) {
    int fd = board::dev_open(p, O_RDWR);
    // Failed opens are not remembered, so teardown closes valid descriptors only; the caller still
    // gets the negative result to check.
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  int camera(int idx, int w, int h) {
    int fd = open(("/dev/video" + std::to_string(idx)).c_str());
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = uint32_t(w);
    f.fmt.pix.height = uint32_t(h);
    EXPECT_EQ(board::dev_ioctl(fd, VIDIOC_S_FMT, &f), 0);
    return fd;
  }
  void stream(int fd, bool on) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(board::dev_ioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type), 0);
  }
  static void wait_frames(int cam, uint64_t n) {
    // Gives up silently after about 4 seconds (400 sleeps of 10 ms), so callers must check the
    // count or the frame themselves.
    for (int i = 0; i < 400 && video_testing::camera_frames(cam) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  board::testing::TempBoard tb_;
  std::vector<int> fds_;
};

TEST_F(VideoBoard, CameraFramesCarryACounterAndTheOverlay) {
  int fd = camera(0, 320, 240);
  // A 64x16 window of a light bar (luma 200 on transparent 0) at (40, 200).
  std::vector<uint8_t> img(64 * 16 * 3 / 2, 0x80);
  std::memset(img.data(), 0, 64 * 16);
  // The bar covers columns 8 to 55 and rows 4 to 11 of the window, which at (40, 200) become frame
  // columns 48 to 95 and rows 204 to 211.
  for (int y = 4; y < 12; ++y) std::memset(img.data() + y * 64 + 8, 200, 48);
  CamOverlayWindow win{1, 40, 200, 64, 16, img.data()};
  ASSERT_EQ(board::dev_ioctl(fd, CAM_OVERLAY_WIN1, &win), 0);
  // Had the driver kept only the pointer, the bar would now be gone and the check for 200 inside
  // it would fail.
  std::memset(img.data(), 0, 64 * 16);  // the driver copied the image
  stream(fd, true);
  wait_frames(0, 3);
  int w = 0, h = 0;
  std::vector<uint8_t> f = video_testing::camera_frame(0, &w, &h);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(f.size(), size_t(320 * 240 * 3 / 2));
  int n = read_frame_counter(f.data(), w, h, w);
  EXPECT_GE(n, 1);
  // The camera is still streaming, so the total may have passed the number stamped in the copied
  // frame; only an upper bound holds.
  EXPECT_LE(uint64_t(n), video_testing::camera_frames(0));
  EXPECT_EQ(f[size_t(208) * 320 + 60], 200);       // inside the bar
  // Frame pixel (41, 201) is window pixel (1, 1), where the overlay's luma is 0.
  EXPECT_NE(f[size_t(201) * 320 + 41], 0);         // keyed: the scene shows
  stream(fd, false);
}

TEST_F(VideoBoard, RearCameraDeliversOnlyWhilePresent) {
  board::write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", "0\n");
  int fd = camera(1, 160, 120);
  v4l2_format g{};
  g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  int probe = open("/dev/video3");
  ASSERT_EQ(board::dev_ioctl(probe, VIDIOC_G_FMT, &g), 0);
  EXPECT_EQ(g.fmt.pix.width, 0u);  // nothing connected
  stream(fd, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(video_testing::camera_frames(1), 0u);
  // The stream is already on, so frames must begin on presence alone, without another stream-on
  // request.
  board::write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", "1\n");
  wait_frames(1, 2);
  EXPECT_GE(video_testing::camera_frames(1), 2u);
  stream(fd, false);
}

TEST_F(VideoBoard, InjectedFaults) {
  int a = camera(0, 160, 120);
  int b = camera(2, 160, 120);
  video_testing::set_camera_rate(0, 10);
  video_testing::set_camera_rate(2, 30);
  stream(a, true);
  stream(b, true);
  wait_frames(2, 45);
  // Rates of 10 and 30 should give about 15 frames against 45, a ratio near 0.33; the wide bounds
  // absorb scheduling jitter.
  double ratio = double(video_testing::camera_frames(0)) / double(video_testing::camera_frames(2));
  EXPECT_GT(ratio, 0.2);
  EXPECT_LT(ratio, 0.5);
  video_testing::drop_camera(2, true);
  // Lets a frame already under way finish before the count is taken as frozen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t frozen = video_testing::camera_frames(2);
  // Camera 0 serves as the clock: three more frames from it prove that time passed in which camera
  // 2 would have delivered.
  wait_frames(0, video_testing::camera_frames(0) + 3);
  EXPECT_EQ(video_testing::camera_frames(2), frozen);
  stream(a, false);
  stream(b, false);
}

TEST_F(VideoBoard, SoundBlockBecomesASoundEntry) {
  int enc = open("/dev/vpu_enc");
  ASSERT_GE(enc, 0);
  auto* ring = static_cast<uint8_t*>(board::dev_mmap(nullptr, VPU_RING_MAP, PROT_READ | PROT_WRITE, MAP_SHARED, enc, 0));
  ASSERT_NE(ring, MAP_FAILED);
  std::vector<uint8_t> block(VPU_AUDIO_BLOCK);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
  // The refused block must leave no trace in the ring; the push index of 2 further down confirms
  // it.
  EXPECT_LT(board::dev_ioctl(enc, VPU_PUSH_AUDIO, block.data()), 0);  // not started
  uint32_t size = 4096;
  ASSERT_EQ(board::dev_ioctl(enc, VPU_AUDIO_SIZE, &size), 0);
  ASSERT_EQ(board::dev_ioctl(enc, VPU_START, nullptr), 0);
  ASSERT_EQ(board::dev_ioctl(enc, VPU_PUSH_AUDIO, block.data()), 0);
  ASSERT_EQ(board::dev_ioctl(enc, VPU_PUSH_AUDIO, block.data()), 0);
  const uint32_t* ctl = reinterpret_cast<const uint32_t*>(ring + VPU_RING_DATA);
  EXPECT_EQ(ctl[1], 2u);  // push index
  EXPECT_EQ(ctl[0], 2u * (72 + 4096));
  // Slots are 20 bytes each and follow a 32-byte control header, so this is the second one. Its
  // entry starts where the first ends, at 72 + 4096 = 4168, which is also its own length.
  const uint32_t* slot1 = reinterpret_cast<const uint32_t*>(ring + VPU_RING_DATA + 32 + 20);
  EXPECT_EQ(slot1[0], 1u);
  EXPECT_EQ(slot1[1], 72u + 4096u);
  EXPECT_EQ(slot1[2], 72u + 4096u);
  const uint8_t* h = ring + slot1[1];
  EXPECT_EQ(std::memcmp(h, "\xFF\x01\x00\x00\x0A\x26\x03", 7), 0);
  EXPECT_EQ(h[7], 1);                            // second sound entry
  // The sound length is split across two bytes: the upper five bits of byte 22 are its low part,
  // and byte 23 counts units of 32, so 4096 is 128 * 32 + 0. The low three bits of byte 22 belong
  // to the video length checked next.
  uint32_t al = h[23] * 32u + (h[22] >> 3);
  EXPECT_EQ(al, 4096u);
  EXPECT_EQ(h[20] | h[21] << 8 | (h[22] & 7) << 16, 0);  // no video
  EXPECT_EQ(h[30] & 2, 0);
  EXPECT_EQ(std::memcmp(h + 72, block.data(), block.size()), 0);
  EXPECT_TRUE(video_testing::entry_written(video_testing::entry_checksum(h, 72 + 4096)));
  board::dev_munmap(ring, VPU_RING_MAP);
}

TEST_F(VideoBoard, RequestsWithBadRecordsAreRefused) {
  int enc = open("/dev/vpu_enc");
  std::vector<uint8_t> block(VPU_PARAM_BLOCK, 0);
  EXPECT_LT(board::dev_ioctl(enc, VPU_SET_PARAM, block.data()), 0);  // no entries
  uint32_t* w = reinterpret_cast<uint32_t*>(block.data());
  w[0] = 5;
  w[1] = 7;  // channel 7
  // A plausible 320x240 size leaves the channel number as the value under test.
  w[1 + 11] = 320;
  w[1 + 12] = 240;
  EXPECT_LT(board::dev_ioctl(enc, VPU_SET_PARAM, block.data()), 0);
  EXPECT_LT(board::dev_ioctl(enc, VPU_SET_PARAM, nullptr), 0);
  uint32_t big = 9000;
  EXPECT_LT(board::dev_ioctl(enc, VPU_AUDIO_SIZE, &big), 0);
  // Opened directly because the camera helper expects its format request to succeed.
  int cam = open("/dev/video0");
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = 4096;
  f.fmt.pix.height = 4096;
  EXPECT_LT(board::dev_ioctl(cam, VIDIOC_S_FMT, &f), 0);
  EXPECT_LT(board::dev_ioctl(cam, 0x1234, nullptr), 0);
}

TEST_F(VideoBoard, MultiplexerCapturesTheCameraFrame) {
  int fd = camera(0, 160, 120);
  int mux = open("/dev/nc_mux");
  auto* map = static_cast<uint8_t*>(board::dev_mmap(nullptr, MUX_FRAME_MAP, PROT_READ | PROT_WRITE, MAP_SHARED, mux, 0));
  ASSERT_NE(map, MAP_FAILED);
  stream(fd, true);
  wait_frames(0, 2);
  // Stopping first keeps the latest frame unchanged, so the capture and the copy fetched later can
  // be compared byte for byte.
  stream(fd, false);
  uint32_t ch = 0;
  ASSERT_EQ(board::dev_ioctl(mux, MUX_CAPTURE, &ch), 0);
  // Bit 0 stands for channel 0; the call writes the finished channels back into the same word.
  uint32_t mask = 1;
  ASSERT_EQ(board::dev_ioctl(mux, MUX_CAPTURE_DONE, &mask), 0);
  EXPECT_EQ(mask, 1u);
  int w, h;
  std::vector<uint8_t> f = video_testing::camera_frame(0, &w, &h);
  EXPECT_EQ(std::memcmp(map, f.data(), size_t(w) * h), 0);
  // Chroma as Y, V, U: the frame's V plane comes first.
  size_t ys = size_t(w) * h, cs = ys / 4;
  // At 160x120 the luma takes 19200 bytes and each chroma plane 4800, so the map's bytes from
  // 19200 must equal the frame's from 24000.
  EXPECT_EQ(std::memcmp(map + ys, f.data() + ys + cs, cs), 0);
  video_testing::set_motion_result(1);
  // Starts at a value the call should not return, so a request that succeeds without writing a
  // result is caught.
  uint32_t res = 99;
  ASSERT_EQ(board::dev_ioctl(mux, MUX_MOTION_RESULT, &res), 0);
  EXPECT_EQ(res, 1u);
  board::dev_munmap(map, MUX_FRAME_MAP);
}

}  // namespace
}  // namespace devices
