// Video encoder set-up: the resolution and bit-rate tables, the per-channel
// encoder parameters built from the recording settings, the bring-up of
// encoder, capture and display path, the driving/parking rate switch and
// the stop paths. Channels: 0 front, 1 rear, 2 and 3 their sub-streams.
#pragma once

#include <cstdint>
#include <vector>

#include "hal/orchard/hal_encoder.h"

namespace fenwix {

struct VideoSize {
  int width;
  int height;
};

// Recording settings of one camera block (SystemConfig Record and its
// parking copy).
struct EncoderCameraRates {
  uint32_t fps = 30;
  uint32_t resol = 0;
  uint32_t quality = 0;
  uint32_t park_fps = 30;
  uint32_t park_resol = 0;
  uint32_t park_quality = 0;
};

// What the set-up takes from the system configuration and the device
// description, read afresh at every parameter build (bring-up, restart, mode
// switch): the engine's configuration changes underneath.
struct EncoderVideoConfig {
  int cameras = 1;         // MAX_CAMERA_CHANNEL
  uint32_t pal = 0;        // System.bPAL
  uint32_t substream = 1;  // RecMan.bSubStream
  EncoderCameraRates cam[4];  // blocks 0, 1 and the sub-streams 2, 3
  uint16_t sub_w[2] = {640, 640}, sub_h[2] = {360, 360};  // DeviceConfig subWidth/subHeight
  uint32_t snapshot = 0;
  uint32_t network_enable = 0;  // record mode of the data queue
  uint32_t live_display = 0;
  uint32_t rear_sensor_type = 0;
};

// The settings the last parameter build took.
const EncoderVideoConfig& encoder_video_config();

// Index -> picture size; 0 (size untouched) for an unknown index.
int EncoderVideoGetResolution(VideoSize* size, int index, int pal);
void encoder_video_get_quant(int index, uint32_t* init, uint32_t* min, uint32_t* max);
// kbit/s; 0 for an index or quality out of range.
uint32_t encoder_video_driving_bitrate(uint32_t index, uint32_t quality);
uint32_t encoder_video_parking_bitrate(uint32_t index, uint32_t quality);

void encoder_video_make_param(EncoderParam param[4]);
// The records of the last bring-up or mode switch.
const EncoderParam* encoder_video_params();

// Bring-up; the encoder descriptor, or 0 when the encoder could not be
// configured or started. Its two halves: the encoder configured and started
// with the capture channels streaming (the descriptor, or 0), then the
// display path.
int encoder_video_init();
int encoder_video_start_capture();
void encoder_video_start_display();
// Bring-up and data queue; 1, or 0 when the encoder set-up failed. A data
// queue that cannot be set up ends the program (status 1).
int init_encoder();
// init_encoder in its two halves, for the engine's start step, which sets
// up the motion detector while the capture streams and before the display
// path: the encoder descriptor, or 0 (logged); then 1.
int encoder_start_capture();
int encoder_start_display_and_queue(int fd);
// The encoder start of a capture restart: when the camera plan's count
// differs from the one the encoder's channels were configured for, they are
// configured again first. Returns hal_encoder_start's result.
int encoder_video_start_for_plan();
// The capture channels a start runs for a camera count: the front's main
// stream and sub-stream, with two cameras the rear's too (no rear sub-stream
// for sensor type 5). A camera outside the plan is not captured at all.
std::vector<int> encoder_capture_channels(int cameras, int rear_sensor_type);
// mode 1 driving rates, 0 parking rates (at the parking frame rate).
int encoder_video_apply_mode(int mode);
int EncoderVideoStop(int channel);
int encoder_stop_all();
void encoder_video_close();
int encoder_set_first_camera_status(int camera, int status);
int encoder_first_camera_status();
int encoder_capture_running();
int encoder_started();
int encoder_camera_ready();

// Pause of the rate switch between its steps (1 s on the device; tests
// shorten it).
void encoder_video_set_switch_pause_ms(uint32_t ms);

}  // namespace fenwix
