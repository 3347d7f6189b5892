// The board's display hardware as in-process stand-ins: the video decoder
// (/dev/vpu_dec), the LCD controller (/dev/fb0), the overlay (/dev/overlay),
// the composite output (/dev/composite), and the multiplexer's display path
// (the /dev/nc_mux requests the video board hands over).
//
// Decoder: request 11 channel record, 42 start, 40 input offset (always 0),
// 41 push {length, unused, offset} (offset + length must lie inside the 5 MiB
// input area), 43 stop, 44 reset (queued frames dropped, the next stream
// starts afresh), 45 debug word. A pushed frame is copied at once; a thread
// of the decoder ("hw_vdec") decodes it with openh264 and presents it at the
// display rate (multiplexer request 260, 30 before any). The push holds its
// caller while two frames wait, so the pusher goes at the display's pace.
//
// Video layer: a thread ("hw_lcd") composes, once a second and at once when
// asked (request_video_layer), what the multiplexer shows into a 480x272
// picture: nothing while the output is off
// (1027 0); the decoder's last frame (source 257); or the live cameras
// (source 256, and every layout request) by the layout (512): window order
// byte 0 = 1 adds a second
// window, byte 1 names the main camera (2 front, 3 rear), byte 2 the second
// window's camera, shown w2 x h2 in the lower right corner; the main picture
// fills the LCD. The zoom window (768: x, y, w, h of the LCD picture shown
// at x2, y2, w2, h2) and rotation (1280: 3 = 270 degrees) apply to both.
// The layer lives in BOARD_ROOT/board/display/video_layer (see
// read_video_layer); fb0's colour key and blending (8448, 8449, 8450) in
// BOARD_ROOT/board/display/blend, so that `boardsim screenshot` can put the
// GUI layer (dev/fb0) over the video layer as the panel does.
//
// With BOARD_ROOT/board/display/record_frames present at a decoder start,
// every presented frame adds a line to board/display/shown.log:
// "<n> <monotonic us> <w>x<h> <K|P> <md5 of the I420 frame>" (the md5 that
// ffmpeg -f framemd5 prints for yuv420p).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devices {

constexpr size_t VDEC_INPUT_MAP = 5 * 1024 * 1024;
constexpr unsigned long VDEC_SET_CHANNEL = 11;
constexpr unsigned long VDEC_QUERY_BUFFER = 40;
constexpr unsigned long VDEC_PUSH = 41;
constexpr unsigned long VDEC_START_REQ = 42;
constexpr unsigned long VDEC_STOP_REQ = 43;
constexpr unsigned long VDEC_RESET = 44;
constexpr unsigned long VDEC_DEBUG_REQ = 45;

constexpr unsigned long FB_COLORKEY = 8448;
constexpr unsigned long FB_BLEND_ONOFF = 8449;
constexpr unsigned long FB_BLEND_LEVEL = 8450;

constexpr int LCD_WIDTH = 480;
constexpr int LCD_HEIGHT = 272;

// Registers the decoder, LCD, overlay and composite stand-ins (idempotent).
void register_display_devices();

// The multiplexer's display-path requests (256, 257, 260, 512, 768, 1024,
// 1027, 1280, 1536, 1537), from the video board's multiplexer.
void display_mux_request(unsigned long request, const void* arg);
// Copies the decoder's shown frame into a frame-map slot as planar Y, V, U
// when the display shows the decoder; false otherwise.
bool display_copy_shown_frame(uint8_t* slot, size_t slot_size);

// The GUI layer's blending as the LCD controller holds it.
struct BlendState {
  bool key_set = false;
  uint32_t key_r = 0, key_g = 0, key_b = 0;
  bool blend_on = false;
  uint32_t level = 255;
};
// Reads board/display/blend under `root` (defaults when absent).
BlendState read_blend_state(const std::string& root);
// Asks the composer of a running engine for a fresh layer and waits for it
// up to wait_ms; false when none came (no engine runs on that board).
bool request_video_layer(const std::string& root, int wait_ms);
// Reads board/display/video_layer under `root`: 0xFFRRGGBB pixels, row
// after row. False when there is none (or it stays torn).
bool read_video_layer(const std::string& root, std::vector<uint32_t>* px, int* w, int* h);
// The panel's picture: the GUI pixel (0xAARRGGBB) over the video pixel.
uint32_t panel_pixel(uint32_t gui, uint32_t video, const BlendState& b);

namespace display_testing {
struct Shown {
  uint64_t us;  // monotonic
  int w, h;
  bool key;
  std::string md5;
};
// Frames presented since the last clear (md5 only while recording).
std::vector<Shown> shown_frames();
void record_frames(bool on);
void clear_shown();
// The decoder's shown frame, I420 (empty before the first).
std::vector<uint8_t> shown_frame(int* w, int* h);
// Composes the video layer now (instead of at the next tick).
void compose_now();
uint32_t fps();
int source();  // 0 live, 1 decoder
}  // namespace display_testing

}  // namespace devices
