// The capture side of the hardware layer: the four V4L2 capture devices
// (/dev/video0 front, 1 rear, 2 and 3 their sub-streams), their private
// stamp, overlay, crop and debug requests, and the multiplexer's frame
// capture and motion requests. The devices open once and stay open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hal/orchard/hal_encoder.h"

namespace fenwix {

constexpr int CAPTURE_DEVICES = 4;
constexpr int STREAM_ON = 1;
constexpr int STREAM_OFF = 2;
constexpr size_t MUX_FRAME_MAP_SIZE = 8294400;
constexpr size_t MUX_FRAME_SLOT_SIZE = 4147200;

// The GPS reader's stamp of its last parsed sentence (all 0 before the
// first and after a loss of fix or a reopen). Time and date are UTC.
struct GpsStamp {
  uint8_t hour, minute, second;
  uint8_t reserved;    // 0; goes into bits 4-11 of the frame header's GPS word
  float lati;          // degrees, north positive
  uint8_t dir_lati;    // 1 north (>= 0), 0 south
  uint8_t reserved1[3];
  float longi;         // degrees, east positive
  uint8_t dir_long;    // 1 east (>= 0), 0 west
  uint8_t reserved2[3];
  float speed;         // km/h
  uint8_t day;         // 1..31 (0: no date yet)
  uint8_t month;       // 1..12
  uint8_t year;        // year - 2000
  uint8_t reserved3;
};
static_assert(sizeof(GpsStamp) == 28, "GpsStamp");

struct CaptureWindow {
  uint16_t x, y, width, height;
};

// Opens the four capture devices and the display devices the first time
// (a device that cannot be opened ends the program with status 1); later
// calls keep the camera count and the parameter copy only.
void hal_capture_init(int cameras, const EncoderParam param[4]);
void hal_capture_start(int channel);
void hal_capture_stop(int channel);
void hal_capture_stop_all();
void hal_capture_close_all();
int hal_capture_stream_state(int channel);
// 0, or -1 when the camera reports 0 x 0 (nothing connected).
int hal_capture_isconnected_camera(int camera, int* width, int* height);
void hal_capture_set_camera_frame(int camera, int full_w, int full_h, int w, int h);
int hal_capture_set_gps(const GpsStamp& gps);
int hal_capture_set_gsensor(float x, float y, float z);
int hal_capture_overlay_window(int camera, int enable, int window, int x, int y, int w, int h,
                               const uint8_t* image);
void hal_capture_set_debug(int on);
int hal_capture_after_rate_change();
int hal_capture_set_window(const CaptureWindow& w);
int hal_capture_frame(int live, int count, const CaptureWindow& front, const CaptureWindow& other);
int hal_capture_freeze(int on);
int hal_motion_detect_config(const void* record);
int hal_motion_detect_set(const void* record);
int hal_motion_detect_result();
void hal_capture_get_lcd_size(int* width, int* height);
// The multiplexer's frame map (nullptr before the first init).
uint8_t* hal_capture_frame_map();
// One user of the frame map at a time: a still capture (from its request to
// the copy out) and the lane finder's picture (from ready to release) share
// its first bytes.
std::mutex& hal_capture_frame_map_mutex();
// Descriptors kept in camera record 0 (the display layer uses them).
int hal_capture_mux_fd();
int hal_capture_fb_fd();
int hal_capture_overlay_fd();
int hal_capture_composite_fd();
int hal_capture_camera_fd(int index);
void hal_capture_set_lcd_size(int w, int h);
// Forgets every device (tests).
void hal_capture_forget();

}  // namespace fenwix
