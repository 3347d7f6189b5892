// The display stand-ins: the panel's blending of the GUI layer over the
// video layer, the LCD controller's state as the screenshot reads it, the
// decoder's checks of what it is given, and the layer the multiplexer
// composes for the display requests.
#include "devices/display_board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "board/device.h"
#include "board/testing.h"
#include "devices/video_board.h"

namespace devices {
namespace {

TEST(DisplayBoard, PanelPixelKeysBlendsOrCoversTheVideo) {
  BlendState none;
  BlendState key;
  // The GUI cases carry this same magenta as 0xFF00FF in their low 24 bits, so just the top byte
  // differs between the two matching ones.
  key.key_set = true, key.key_r = 255, key.key_g = 0, key.key_b = 255;
  BlendState half = key;
  half.blend_on = true, half.level = 128;
  const uint32_t video = 0xFF204060u;
  struct Case {
    const char* what;
    uint32_t gui;
    // A reference to one of the three states above, which must therefore outlive the table.
    const BlendState& b;
    uint32_t want;
  };
  // At level 128 white over the video lands about midway: red is between 255 and 32, near 143.5,
  // and the fraction is dropped to give 143, or 0x8F. Green and blue come to 0x9F and 0xAF in the
  // same way. The result is opaque even where the GUI pixel's top byte is 0.
  const Case cases[] = {
      {"no key: the GUI covers", 0x00FF00FFu, none, 0xFFFF00FFu},
      {"key colour shows the video", 0x00FF00FFu, key, video},
      {"key matches whatever the alpha", 0xFFFF00FFu, key, video},
      {"other colour, blending off: opaque", 0xFFFFFFFFu, key, 0xFFFFFFFFu},
      {"other colour, blending at 128", 0xFFFFFFFFu, half, 0xFF8F9FAFu},
  };
  for (const Case& c : cases) EXPECT_EQ(panel_pixel(c.gui, video, c.b), c.want) << c.what;
}

TEST(DisplayBoard, LcdControllerKeepsKeyAndBlendingForTheScreenshot) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  register_video_devices();
  int fd = board::dev_open("/dev/fb0", O_RDWR);
  ASSERT_GE(fd, 0);
  // Read before any request is made, so a key found later can come from nothing but the ioctls
  // below.
  EXPECT_FALSE(read_blend_state(b.root()).key_set);
  uint32_t k[3] = {75, 81, 97}, on = 1, level = 160;
  EXPECT_EQ(board::dev_ioctl(fd, FB_COLORKEY, k), 0);
  EXPECT_EQ(board::dev_ioctl(fd, FB_BLEND_ONOFF, &on), 0);
  EXPECT_EQ(board::dev_ioctl(fd, FB_BLEND_LEVEL, &level), 0);
  // The state is looked up by the board's root, not through the descriptor, which is how code
  // without the device open gets at it.
  const BlendState s = read_blend_state(b.root());
  EXPECT_TRUE(s.key_set);
  EXPECT_EQ(s.key_r, 75u);
  EXPECT_EQ(s.key_b, 97u);
  EXPECT_TRUE(s.blend_on);
  EXPECT_EQ(s.level, 160u);
  // The framebuffer's memory is the board's file.
  void* m = board::dev_mmap(nullptr, 480 * 272 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  static_cast<uint32_t*>(m)[0] = 0x12345678u;
  board::dev_munmap(m, 480 * 272 * 4);
  board::dev_close(fd);
  // Starts at 0 so that a failed read cannot pass for the pixel. The mapping and the file are both
  // read in the host's byte order, so the value compares directly.
  uint32_t first = 0;
  std::ifstream(b.at("/dev/fb0"), std::ios::binary).read(reinterpret_cast<char*>(&first), 4);
  EXPECT_EQ(first, 0x12345678u);
}

TEST(DisplayBoard, DecoderRefusesPushesOutsideItsAreaOrBeforeItsStart) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  register_video_devices();
  int fd = board::dev_open("/dev/vpu_dec", O_RDWR);
  ASSERT_GE(fd, 0);
  void* m = board::dev_mmap(nullptr, VDEC_INPUT_MAP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  uint32_t push[3] = {100, 0, 0};
  // Stopping a decoder that was not started succeeds, and makes sure that it is stopped for the
  // next check.
  EXPECT_EQ(board::dev_ioctl(fd, VDEC_STOP_REQ, nullptr), 0);
  // 100 bytes at offset 0 lie inside the area, so the missing start is the reason for this
  // refusal.
  EXPECT_EQ(board::dev_ioctl(fd, VDEC_PUSH, push), -1);  // not started
  uint32_t start[17] = {640, 360};
  // Must succeed, or the pushes below would be refused for not being started, whatever their
  // ranges.
  ASSERT_EQ(board::dev_ioctl(fd, VDEC_START_REQ, start), 0);
  struct Case {
    uint32_t len, off;
  };
  // The first case ends one byte past the area, the second is empty and the third starts just at
  // the end. In the last, 0xFFFFFFF0 + 64 wraps to 48 in 32 bits, so a check on the wrapped sum
  // would take it for a small push.
  for (const Case& c : {Case{100, uint32_t(VDEC_INPUT_MAP) - 99}, Case{0, 0}, Case{1, uint32_t(VDEC_INPUT_MAP)},
                        Case{0xFFFFFFF0u, 64}}) {
    uint32_t p[3] = {c.len, 0, c.off};
    EXPECT_EQ(board::dev_ioctl(fd, VDEC_PUSH, p), -1) << c.len << "@" << c.off;
    EXPECT_EQ(errno, EINVAL);
  }
  board::dev_ioctl(fd, VDEC_STOP_REQ, nullptr);
  board::dev_close(fd);
}

TEST(DisplayBoard, OutputOffDarkensTheLayerAndTheRateStaysInThePanelsRange) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  uint32_t off = 0, fps = 15, bad = 0xFFFFFFFFu;
  display_mux_request(1027, &off);
  display_mux_request(260, &fps);
  // The out-of-range rate must leave the 15 set just before in place.
  display_mux_request(260, &bad);
  EXPECT_EQ(display_testing::fps(), 15u);
  display_testing::compose_now();
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(read_video_layer(b.root(), &px, &w, &h));
  EXPECT_EQ(w, LCD_WIDTH);
  EXPECT_EQ(h, LCD_HEIGHT);
  // Opaque black. ASSERT stops at the first wrong pixel instead of reporting thousands.
  for (uint32_t p : px) ASSERT_EQ(p, 0xFF000000u);
  // The rate is read back without naming a board, so it is set to 30 here rather than left at 15
  // for later tests.
  uint32_t thirty = 30;
  display_mux_request(260, &thirty);
}

}  // namespace
}  // namespace devices
