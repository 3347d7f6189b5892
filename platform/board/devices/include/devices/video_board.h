// The board's video hardware as in-process stand-ins: the four cameras
// (/dev/video0..3), the encoder (/dev/vpu_mgr, /dev/vpu_enc with its mapped
// output ring) and the multiplexer (/dev/nc_mux). Cameras make paced frames
// of a synthetic road scene with a binary frame counter and blend their
// overlay windows; the encoder encodes them to H.264 with openh264 and lays
// FSH entries into the ring; the multiplexer copies frames into its frame map.
//
// Request words and records, as the recorder's hardware layer sends them:
//   /dev/vpu_mgr, /dev/vpu_enc: devices/vpu.h
//   cameras: V4L2 (S_FMT, G_FMT, REQBUFS, QUERYBUF, QBUF, STREAMON/OFF) and
//     the private requests below; an address field is a pointer on this board.
//   /dev/nc_mux: 259/261/262 capture, 263 window, 769 freeze, 2304-2306
//     motion, 2321/2322 lane picture, 256/257/260/512/768/1024/1027/1280/1536/1537 display path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/vpu.h"

namespace devices {

// Camera private requests.
constexpr unsigned long CAM_OVERLAY_WIN0 = 0xC01856CA;
constexpr unsigned long CAM_OVERLAY_WIN1 = 0xC01856D3;
constexpr unsigned long CAM_OVERLAY_WIN2 = 0xC01856D5;
constexpr unsigned long CAM_OVERLAY_WIN3 = 0xC01856D7;
constexpr unsigned long CAM_SET_GPS = 0xC00C56CB;
constexpr unsigned long CAM_SET_GSENSOR = 0xC00C56CC;
constexpr unsigned long CAM_SET_CROP = 0xC00856CF;
constexpr unsigned long CAM_JPEG_CAPTURE = 0xC00456C1;
constexpr unsigned long CAM_DEBUG = 0xC00456D0;
constexpr unsigned long CAM_AFTER_RATE = 0xC00456DB;

struct CamStamp {  // GPS and G-sensor stamp requests
  uint32_t count;
  uint32_t size;
  const void* addr;
};
struct CamOverlayWindow {
  uint32_t enable, x, y, width, height;
  const uint8_t* image;  // planar YUV 4:2:0, width x height
};
struct CamCrop {
  uint16_t x, y, width, height;
};

// Multiplexer requests.
constexpr unsigned long MUX_DISPLAY_LIVE = 256;
constexpr unsigned long MUX_DISPLAY_DECODER = 257;
constexpr unsigned long MUX_CAPTURE_JPEG_DONE = 259;
constexpr unsigned long MUX_DISPLAY_FPS = 260;
constexpr unsigned long MUX_CAPTURE = 261;
constexpr unsigned long MUX_CAPTURE_DONE = 262;
constexpr unsigned long MUX_CAPTURE_WINDOW = 263;
constexpr unsigned long MUX_LAYOUT = 512;
constexpr unsigned long MUX_WINDOW = 768;
constexpr unsigned long MUX_FREEZE = 769;
constexpr unsigned long MUX_DISPLAY_MODE = 1024;
constexpr unsigned long MUX_DISPLAY_OUTPUT = 1027;
constexpr unsigned long MUX_ROTATION = 1280;
constexpr unsigned long MUX_CVBS_SIZE = 1536;
constexpr unsigned long MUX_LCD_SIZE = 1537;
constexpr unsigned long MUX_MOTION_CONFIG = 2304;
constexpr unsigned long MUX_MOTION_RUN = 2305;
constexpr unsigned long MUX_MOTION_RESULT = 2306;
// Lane picture: 2322 writes a u32, non-zero when a 480 x 272 luminance
// picture of the front camera lies at the frame map's start; 2321 hands it
// back (until then 2322 keeps answering with the same picture).
constexpr unsigned long MUX_LANE_RELEASE = 2321;
constexpr unsigned long MUX_LANE_READY = 2322;
constexpr size_t MUX_FRAME_SLOT = 1920 * 1080 * 2;
constexpr size_t MUX_FRAME_MAP = 2 * MUX_FRAME_SLOT;

// Registers the stand-ins for every video device path, the display's
// included (idempotent).
void register_video_devices();
// Calls fn with camera cam's last frame (I420) under the camera's lock;
// false before its first frame.
bool with_camera_frame(int cam, const std::function<void(const uint8_t*, int, int)>& fn);

// Test and tool controls. They act on the one video board of the process.
namespace video_testing {
// Forgets every state (cameras stopped, encoder reset, call log cleared,
// injected faults off). Call between tests, with no device open.
void reset();
// Data-area size of the ring the next map creates (0: the real 0x2C00000).
void set_ring_data_size(uint32_t bytes);
// Every request the stand-ins received, in order, as "dev request detail".
std::vector<std::string> calls();
void clear_calls();
// Fault injection.
void stall_encoder(bool on);      // no output, waiters time out
void drop_camera(int cam, bool on);  // the camera delivers no frames
void set_camera_rate(int cam, int fps);  // 0: follow the encoder's rate
// Checksum of every entry the encoder wrote (header + payload, FNV-1a 64).
bool entry_written(uint64_t checksum);
uint64_t entry_checksum(const uint8_t* entry, size_t len);
// Entries written so far (video per channel 0..3, index 4 sound).
uint64_t entries_written(int ch);
// Writes a marker entry (a header without payload) for channel ch.
void push_marker(int ch);
// Frames a camera produced (its counter).
uint64_t camera_frames(int cam);
// The last frame a camera produced, planar I420 (empty before the first).
std::vector<uint8_t> camera_frame(int cam, int* width, int* height);
// Motion result the multiplexer reports next (request 2306).
void set_motion_result(uint32_t channel);
// Lane pictures the multiplexer has handed out (request 2322 answered 1
// with a new picture).
uint64_t lane_pictures();
// Display path words the multiplexer holds (request -> last word).
uint32_t display_word(unsigned long request);
}  // namespace video_testing

// The frame counter the cameras draw: 16 bits as squares in the top-left
// corner, most significant first; returns -1 when a square is neither
// clearly light nor dark. Works on a decoded luma plane too.
int read_frame_counter(const uint8_t* luma, int width, int height, int stride);
int frame_counter_block(int width);

}  // namespace devices
