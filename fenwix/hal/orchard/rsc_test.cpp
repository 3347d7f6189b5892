// The display side of the hardware layer against the board's display
// stand-ins: the LCD size read from the controller, the mode set once, the
// layout's window order and sizes, the source words, the colour key.
#include "hal/orchard/rsc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/testing.h"
#include "devices/display_board.h"
#include "devices/video_board.h"
#include "hal/orchard/hal_capture.h"

namespace fenwix {
namespace {

int count(const std::vector<std::string>& calls, const std::string& s) {
  return int(std::count(calls.begin(), calls.end(), s));
}

TEST(Display, RequestsReachTheMultiplexerAndTheLcdAsTheCallersRelyOn) {
  board::testing::TempBoard tb;
  ASSERT_TRUE(tb.ok()) << tb.error();
  devices::video_testing::reset();
  EncoderParam p[4] = {};
  for (auto& e : p) e.width = 160, e.height = 96, e.fps = 30;
  hal_capture_init(1, p);
  int w = 0, h = 0;
  hal_capture_get_lcd_size(&w, &h);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 272);

  devices::video_testing::clear_calls();
  hal_display_set_mode(0);
  hal_display_set_mode(0);  // the second only says it is set already
  hal_display_set_layout(1, 2);
  hal_display_select_source(1);
  EXPECT_EQ(devices::display_testing::source(), 1);
  hal_display_select_source(7);
  EXPECT_EQ(devices::display_testing::source(), 0);
  hal_display_set_layout(0, 9);  // another mode keeps the last order
  const auto calls = devices::video_testing::calls();
  EXPECT_EQ(count(calls, "nc_mux 1024 1"), 1);
  EXPECT_EQ(count(calls, "nc_mux 512 order 132 360x240"), 1);
  EXPECT_EQ(count(calls, "nc_mux 512 order 132 320x152"), 1);
  EXPECT_EQ(count(calls, "nc_mux 257"), 1);
  EXPECT_EQ(count(calls, "nc_mux 256"), 1);

  EXPECT_EQ(hal_display_alphablend_set_colorkey(255, 0, 255), 0);
  EXPECT_EQ(hal_display_alphablend_set_level(160), 0);
  EXPECT_EQ(hal_display_alphablend_set_onoff(1), 0);
  const devices::BlendState b = devices::read_blend_state(tb.root());
  EXPECT_TRUE(b.key_set && b.key_r == 255 && b.key_g == 0 && b.key_b == 255);
  EXPECT_TRUE(b.blend_on);
  EXPECT_EQ(b.level, 160u);
  hal_capture_forget();
  devices::video_testing::reset();
  // Without the LCD open the blending requests fail with their line.
  EXPECT_EQ(hal_display_alphablend_set_level(160), -1);
  EXPECT_EQ(hal_display_alphablend_set_colorkey(1, 2, 3), -1);
}

}  // namespace
}  // namespace fenwix
