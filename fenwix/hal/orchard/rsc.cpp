// The display side of the hardware layer: LCD size, vsync, colour key and
// blending on /dev/fb0, the overlay placement, the composite output and the
// multiplexer's display path.
#include "hal/orchard/rsc.h"

#include <linux/fb.h>

#include <cstdio>
#include <cstring>

#include "board/device.h"
#include "hal/orchard/hal_capture.h"

namespace fenwix {
namespace {

// Translates display settings into numbered requests on the multiplexer, framebuffer, overlay and
// composite devices. It opens none of them: the descriptors come from hal_capture at each call, so
// capture has to be initialised first, and without a descriptor a request is skipped or gives -1.
// What it remembers between calls is the display mode, the composite standard and the window
// order. hal_display_set_mode ties the parts together by ending composite output, switching vsync
// on and then setting the multiplexer's mode.
int g_display_mode = 255;
int g_cvbs_pal = 0;
// Outlives a layout call, so that a call with an unknown mode can repeat the last order.
uint8_t g_order[3] = {1, 2, 3};

// Gives -1 both when the multiplexer is not open and when the request fails; most setters here
// drop that result.
int mux_req(unsigned long req, void* arg) {
  int fd = hal_capture_mux_fd();
  return fd < 0 ? -1 : board::dev_ioctl(fd, req, arg);
}
int mux_word(unsigned long req, uint32_t v) { return mux_req(req, &v); }

int fb_req(unsigned long req, void* arg) {
  int fd = hal_capture_fb_fd();
  return fd < 0 ? -1 : board::dev_ioctl(fd, req, arg);
}

}  // namespace

// Only 1 selects request 257; any other value, such as 7, sends 256.
void hal_display_select_source(int source) { mux_req(source == 1 ? 257 : 256, nullptr); }
void hal_display_set_fps(int fps) { mux_word(260, uint32_t(fps)); }

void hal_display_set_layout(int large, int mode) {
  static const uint8_t orders[4][3] = {{1, 2, 3}, {0, 2, 3}, {1, 3, 2}, {0, 3, 2}};
  // A mode outside 0 to 3 keeps the order in force: after mode 2 set 1, 3, 2, a call with mode 9
  // sends 1, 3, 2 again.
  if (mode >= 0 && mode < 4) std::memcpy(g_order, orders[mode], 3);
  struct {
    uint8_t order[3];
    // Fills the fourth byte, so the sizes start at offset 4 and the record has no hidden padding;
    // rec{} zeroes it.
    uint8_t unused;
    uint32_t w1, h1, w2, h2;
  } rec{};
  std::memcpy(rec.order, g_order, 3);
  if (large == 0) {
    rec.w1 = 320, rec.h1 = 152, rec.w2 = 160, rec.h2 = 120;
  } else {
    rec.w1 = 360, rec.h1 = 240, rec.w2 = 360, rec.h2 = 240;
  }
  mux_req(512, &rec);
}

void hal_display_set_window() {
  uint16_t w[8] = {34, 19, 412, 234, 0, 0, 480, 272};
  mux_req(768, w);
}
// Uses the same request as hal_display_set_window, with all eight values zero.
void hal_display_clear_window() {
  uint16_t w[8] = {};
  mux_req(768, w);
}

void hal_display_set_mode(int) {
  // The starting value 255 means no mode was set yet, so the first call does the work and later
  // ones just log, until hal_display_forget.
  if (g_display_mode != 0) {
    // Must come before hal_display_vsync(1): ending composite output sends framebuffer request 97,
    // which is also part of switching vsync off, so the reverse order would undo the 96 sent
    // there.
    hal_display_cvbs_end();
    hal_display_vsync(1);
    mux_word(1024, 1);
  } else {
    std::printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n");
  }
  g_display_mode = 0;
}

void hal_display_set_output(int on) { mux_word(1027, on ? 1 : 0); }
void hal_display_set_rotation(int r) { mux_word(1280, uint32_t(r)); }

void hal_display_set_cvbs_size(int pal) {
  uint16_t s[4] = {0, 0, 720, uint16_t(pal == 1 ? 576 : 480)};
  mux_req(1536, s);
  std::printf(">>>>>[%s:%d] CVBS :%s\n", __func__, __LINE__, pal == 1 ? "PAL" : "NTSC");
}

void hal_display_set_lcd_size(int w, int h) {
  uint16_t s[4] = {0, 0, uint16_t(w), uint16_t(h)};
  mux_req(1537, s);
}

void hal_display_read_lcd() {
  fb_fix_screeninfo fix{};
  fb_var_screeninfo var{};
  // The stored size changes only if both queries succeed. Otherwise the earlier size stays, and
  // the overlay below is placed with that one.
  if (fb_req(FBIOGET_FSCREENINFO, &fix) >= 0 && fb_req(FBIOGET_VSCREENINFO, &var) >= 0)
    hal_capture_set_lcd_size(int(var.xres), int(var.yres));
  int w = 0, h = 0;
  hal_capture_get_lcd_size(&w, &h);
  std::printf("[%s:%d] LCD resolution[w:%d, h:%d]\n", __func__, __LINE__, w, h);
  int ov = hal_capture_overlay_fd();
  if (ov >= 0) {
    // Places the overlay at the origin over the full panel; a 480x272 LCD gives {0, 0, 480, 272,
    // 0}.
    uint32_t place[5] = {0, 0, uint32_t(w), uint32_t(h), 0};
    board::dev_ioctl(ov, 50, place);
  }
}

void hal_display_vsync(int on) {
  uint32_t zero = 0;
  if (on) {
    int ov = hal_capture_overlay_fd();
    if (ov >= 0) board::dev_ioctl(ov, 60, nullptr);
    fb_req(80, nullptr);
    fb_req(96, &zero);
    std::printf("[%s:%d] LCD vsync on\n", __func__, __LINE__);
  } else {
    fb_req(81, nullptr);
    fb_req(97, &zero);
    std::printf("[%s:%d] LCD vsync off\n", __func__, __LINE__);
  }
}

int hal_display_cvbs_init(int pal) {
  // Kept so that hal_display_cvbs_end names the same standard when it ends the output; anything
  // but 1 counts as 0.
  g_cvbs_pal = pal == 1 ? 1 : 0;
  std::printf("[%s:%d] CVBS init mode : %d\n", __func__, __LINE__, g_cvbs_pal);
  uint32_t out[17] = {};
  // The line count goes into three words of the record: pal 1 gives 720x576, otherwise 720x480.
  uint32_t H = g_cvbs_pal ? 576 : 480;
  out[0] = 2, out[1] = 1, out[2] = 720, out[3] = H, out[4] = 720, out[5] = H;
  out[11] = 24, out[14] = H, out[16] = 720;
  int comp = hal_capture_composite_fd();
  if (comp >= 0) board::dev_ioctl(comp, 20, out);
  std::printf(">>>>>>>>>>>>>>>>>>>>>>>>> composite value : 0x%x\n", g_cvbs_pal);
  uint8_t mode[2] = {1, uint8_t(g_cvbs_pal)};
  uint32_t two = 2;
  // The checks short-circuit: the framebuffer gets request 33 with value 2 only after the
  // composite device accepted its mode. hal_display_cvbs_end sends the same request with 0.
  if (comp < 0 || board::dev_ioctl(comp, 10, mode) < 0 || fb_req(33, &two) < 0) {
    std::printf("can't start composite mode\n");
    return -1;
  }
  return 0;
}

int hal_display_cvbs_end() {
  std::printf("[%s:%d] mode : %d\n", __func__, __LINE__, g_cvbs_pal);
  uint8_t mode[2] = {0, uint8_t(g_cvbs_pal)};
  int comp = hal_capture_composite_fd();
  // A failure is remembered but does not stop the sequence, so the framebuffer requests still go
  // out when the composite device is not open.
  int rc = 0;
  if (comp < 0 || board::dev_ioctl(comp, 30, mode) < 0) {
    std::printf("can't end composite mode\n");
    rc = -1;
  }
  uint32_t zero = 0;
  if (fb_req(33, &zero) < 0) rc = -1;
  if (fb_req(97, &zero) < 0) rc = -1;
  return rc;
}

int hal_display_alphablend_set_colorkey(uint32_t r, uint32_t g, uint32_t b) {
  if (hal_capture_fb_fd() < 0) {
    std::printf("[%s:%s] not opened mux fd\n", "hal/orchard/rsc", __func__);
    return -1;
  }
  uint32_t key[3] = {r, g, b};
  std::printf("[%s:%d] red:0x%x, green:0x%x, blue:0x%x\n", __func__, __LINE__, r, g, b);
  return fb_req(8448, key);
}

int hal_display_alphablend_set_onoff(int on) {
  if (hal_capture_fb_fd() < 0) {
    std::printf("[%s:%s] not opened fb_fd0 fd\n", "hal/orchard/rsc", __func__);
    return -1;
  }
  uint32_t w = uint32_t(on);
  return fb_req(8449, &w);
}

int hal_display_alphablend_set_level(int level) {
  if (hal_capture_fb_fd() < 0) {
    std::printf("[%s:%s] not opened fb_fd0 fd\n", "hal/orchard/rsc", __func__);
    return -1;
  }
  uint32_t w = uint32_t(level);
  return fb_req(8450, &w);
}

// Resets the remembered values without sending a request, so the next hal_display_set_mode runs
// its full sequence again.
void hal_display_forget() {
  g_display_mode = 255;
  g_cvbs_pal = 0;
  g_order[0] = 1, g_order[1] = 2, g_order[2] = 3;
}

}  // namespace fenwix
