// Video encoder set-up: tables, parameters, bring-up, rate switch, stop.
#include "encoder/encoder.video.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "board/node.h"
#include "encoder/encoder.data_queue.h"
#include "hal/orchard/hal_capture.h"
#include "hal/orchard/rsc.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace fenwix {
namespace {


// Turns the recording settings into encoder parameters and takes the encoder, capture and display
// path through bring-up, rate switch and stop. settings_now fills g_cfg, and
// encoder_video_make_param derives from it the four channel records that bring-up keeps in
// g_param. The capture half has to run before the display half, which reads both globals.
// g_started becomes 1 only once the data queue exists, and the stop paths clear it.
const uint32_t kDriving[7][3] = {{8192, 10240, 12288}, {3072, 4096, 5120}, {7168, 9216, 11264}, {2048, 3072, 4096},
                                 {512, 1024, 1024},    {512, 1024, 2048},  {512, 1024, 2048}};
// Rows follow the index of EncoderVideoGetResolution, columns the quality 0 to 2. Row 3 is flat at
// 1536, and rows 4 to 6 equal the driving table.
const uint32_t kParking[7][3] = {{7680, 9728, 11776}, {2560, 3584, 4608}, {6656, 8704, 10752}, {1536, 1536, 1536},
                                 {512, 1024, 1024},   {512, 1024, 2048},  {512, 1024, 2048}};

EncoderVideoConfig g_cfg;
// The camera count the encoder's channels were last configured for.
int g_configured_cameras = 0;
EncoderParam g_param[4];
int g_started = 0;
// 255 stands until a status is set; after that 0 means ON and any other value OFF.
int g_first_status = 255;
int g_camera_ready = 1;
uint32_t g_pause_ms = 1000;

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms)); }

// The recording settings and the device description as they stand now: the
// engine changes them underneath (cockpit's settings, a camera plugged in).
EncoderVideoConfig settings_now() {
  EncoderVideoConfig e;
  const SystemConfig* c = GetSystemConfig();
  const DeviceConfig* d = GetDeviceConfig();
  e.cameras = MAX_CAMERA_CHANNEL >= 2 ? 2 : 1;
  e.pal = c->System.bPAL;
  e.substream = c->RecMan.bSubStream;
  for (int k = 0; k < 4; ++k) {
    e.cam[k].fps = c->Camera[k].Record.nFPS;
    e.cam[k].resol = c->Camera[k].Record.nResol;
    e.cam[k].quality = c->Camera[k].Record.nQuality;
    e.cam[k].park_fps = c->Camera[k].ParkRecord.nFPS;
    e.cam[k].park_resol = c->Camera[k].ParkRecord.nResol;
    e.cam[k].park_quality = c->Camera[k].ParkRecord.nQuality;
  }
  e.sub_w[0] = d->frontCamera.subWidth;
  e.sub_h[0] = d->frontCamera.subHeight;
  e.sub_w[1] = d->rearCamera.subWidth;
  e.sub_h[1] = d->rearCamera.subHeight;
  e.snapshot = d->snapShot;
  e.network_enable = d->network.enable;
  e.live_display = d->liveDisplay;
  e.rear_sensor_type = d->rearCamera.sensorType;
  return e;
}

}  // namespace

const EncoderVideoConfig& encoder_video_config() { return g_cfg; }
void encoder_video_set_switch_pause_ms(uint32_t ms) { g_pause_ms = ms; }

// The PAL height differs only for indexes 2 to 4: index 2 gives 720x480, or 720x576 with pal 1.
int EncoderVideoGetResolution(VideoSize* size, int index, int pal) {
  static const int w[7] = {1920, 1280, 720, 720, 360, 800, 640};
  static const int h_ntsc[7] = {1080, 720, 480, 240, 360, 480, 480};
  static const int h_pal[7] = {1080, 720, 576, 288, 288, 480, 480};
  if (!size || index < 0 || index > 6) return 0;
  size->width = w[index];
  size->height = pal == 1 ? h_pal[index] : h_ntsc[index];
  return 1;
}

// The start value equals the minimum: 24 for index 0, 10 for index 1 and 20 for any other, unknown
// ones included.
void encoder_video_get_quant(int index, uint32_t* init, uint32_t* min, uint32_t* max) {
  uint32_t i = 20, lo = 20;
  if (index == 0) i = lo = 24;
  if (index == 1) i = lo = 10;
  *init = i;
  *min = lo;
  *max = 50;
}

uint32_t encoder_video_driving_bitrate(uint32_t index, uint32_t quality) {
  return index < 7 && quality < 3 ? kDriving[index][quality] : 0;
}
uint32_t encoder_video_parking_bitrate(uint32_t index, uint32_t quality) {
  return index < 7 && quality < 3 ? kParking[index][quality] : 0;
}

// Refreshes g_cfg first, so callers can read the same settings from it afterwards. Each pass fills
// a main record c and its sub-stream record c + 2.
void encoder_video_make_param(EncoderParam param[4]) {
  g_cfg = settings_now();
  for (int c = 0; c < 2; ++c) {
    const EncoderCameraRates& r = g_cfg.cam[c];
    EncoderParam& m = param[c];
    m = EncoderParam{};
    m.standard = r.resol == 2 ? g_cfg.pal : 0;
    m.fps = r.fps;
    m.res = r.resol;
    m.pal = g_cfg.pal;
    m.substream = g_cfg.substream;
    m.bitrate = encoder_video_driving_bitrate(r.resol, r.quality);
    // Starts at zero because an unknown index leaves it untouched; such a record ends up 0x0 with
    // bit rate 0.
    VideoSize s{0, 0};
    EncoderVideoGetResolution(&s, int(r.resol), int(g_cfg.pal));
    m.width = m.width2 = uint16_t(s.width);
    m.height = m.height2 = uint16_t(s.height);
    m.fps2 = r.fps;
    m.snapshot = g_cfg.snapshot;
    encoder_video_get_quant(int(r.resol), &m.init_quant, &m.min_quant, &m.max_quant);

    const EncoderCameraRates& sr = g_cfg.cam[c + 2];
    EncoderParam& sub = param[c + 2];
    sub = EncoderParam{};
    sub.fps = sr.fps;
    sub.res = sr.resol;
    // A sub-stream has a fixed bit rate and takes its size from the device description. Its
    // resolution index only sets res and the quantizer limits.
    sub.bitrate = 1024;
    sub.width = sub.width2 = g_cfg.sub_w[c];
    sub.height = sub.height2 = g_cfg.sub_h[c];
    sub.fps2 = sr.fps;
    encoder_video_get_quant(int(sr.resol), &sub.init_quant, &sub.min_quant, &sub.max_quant);
  }
}

const EncoderParam* encoder_video_params() { return g_param; }

int encoder_video_start_capture() {
  encoder_video_make_param(g_param);
  int cameras = g_cfg.cameras >= 2 ? 2 : 1;
  int fd = hal_encoder_set_video_mode(cameras, g_param);
  // A failed configuration stores 0, which no plan count equals, so the next
  // encoder_video_start_for_plan configures the channels again.
  g_configured_cameras = fd > 0 ? cameras : 0;
  if (fd <= 0) {
    std::printf("[%s:%d] ERROR :: encoder configuration failed\n", __func__, __LINE__);
    return 0;
  }
  if (hal_encoder_start() != 1) return 0;
  hal_encoder_set_audio_size(1 * 2 * 2048);  // channels x bytes per sample x 2048: two capture periods
  // The output stays off while the capture comes up; encoder_video_start_display turns it on after
  // the layout is set.
  hal_display_set_output(0);
  hal_capture_init(cameras, g_param);
  for (int ch : encoder_capture_channels(cameras, g_cfg.rear_sensor_type)) hal_capture_start(ch);
  return fd;
}

void encoder_video_start_display() {
  int lw = 0, lh = 0;
  if (g_cfg.live_display != 4) {
    hal_capture_get_lcd_size(&lw, &lh);
    // A landscape or square panel keeps rotation 0; a portrait one, say 480x800, gets 3, which is
    // 270 degrees.
    if (lw >= lh) {
      std::printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
      hal_display_set_rotation(0);
    } else {
      std::printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 270\n");
      hal_display_set_rotation(3);
    }
  }
  hal_display_set_cvbs_size(int(g_param[0].pal));
  if (g_cfg.live_display != 4) {
    hal_display_set_lcd_size(g_param[2].width, g_param[2].height);
    std::printf(" >>>>> app:lcd : %dx%d\n", g_param[2].width, g_param[2].height);
  }
  hal_display_select_source(0);
  hal_display_set_mode(0);
  long rear = 0;
  // A node that can't be read counts like one that reads 0: both give layout mode 1.
  int layout_mode = (board::read_node_int(kRearPresenceNode, &rear) != 0 || rear == 0) ? 1 : 0;
  hal_display_set_layout(0, layout_mode);
  hal_display_set_output(1);
  hal_capture_set_debug(0);
  hal_encoder_set_debug(0);
}

int encoder_video_init() {
  const int fd = encoder_video_start_capture();
  if (fd > 0) encoder_video_start_display();
  return fd;
}

int encoder_start_capture() {
  // Cleared before the attempt, so a failed bring-up reads as not started.
  g_started = 0;
  const int fd = encoder_video_start_capture();
  if (fd <= 0) std::printf("ERROR: Init encoder.\n");
  return fd > 0 ? fd : 0;
}

int encoder_start_display_and_queue(int fd) {
  encoder_video_start_display();
  if (init_data_queue(g_cfg.network_enable, fd, 5) == 0) {
    std::printf("ERROR: Init data queue.\n");
    std::exit(1);
  }
  g_started = 1;
  return 1;
}

int init_encoder() {
  const int fd = encoder_start_capture();
  return fd > 0 ? encoder_start_display_and_queue(fd) : 0;
}

// g_cfg is refreshed on every call, but g_param is rebuilt only when the camera count has changed.
int encoder_video_start_for_plan() {
  g_cfg = settings_now();
  const int cameras = g_cfg.cameras >= 2 ? 2 : 1;
  if (cameras != g_configured_cameras) {
    // A camera plugged in (or pulled) since the encoder was configured: its
    // channels are set up for the new plan before the start.
    std::printf("[%s:%d] encoder channels for %d camera(s)\n", __func__, __LINE__, cameras);
    encoder_video_make_param(g_param);
    // On failure the old count stays, so the next restart tries again; the encoder is started
    // either way.
    if (hal_encoder_set_video_mode(cameras, g_param) > 0) g_configured_cameras = cameras;
  }
  return hal_encoder_start();
}

std::vector<int> encoder_capture_channels(int cameras, int rear_sensor_type) {
  if (cameras < 2) return {0, 2};
  if (rear_sensor_type == 5) return {0, 1, 2};
  return {0, 1, 2, 3};
}

// Any mode other than 1 selects the parking rates. Only the main channels in the plan are enabled
// in the rate record. The call blocks for two pauses, about two seconds at the default setting.
int encoder_video_apply_mode(int mode) {
  encoder_video_make_param(g_param);
  EncoderRate rate{};
  int cameras = g_cfg.cameras >= 2 ? 2 : 1;
  for (int c = 0; c < cameras; ++c) {
    const EncoderCameraRates& r = g_cfg.cam[c];
    rate.enable[c] = 1;
    if (mode == 1) {
      rate.fps[c] = r.fps;
      rate.bitrate[c] = encoder_video_driving_bitrate(r.resol, r.quality);
    } else {
      // The parking frame rate: the rate the data queue's check expects
      // once the system is in parking mode.
      rate.fps[c] = r.park_fps;
      rate.bitrate[c] = encoder_video_parking_bitrate(r.park_resol, r.park_quality);
    }
    // The key frame distance equals the frame rate, which gives one key frame a second in both
    // modes: 10 fps parking has a distance of 10.
    rate.gop[c] = rate.fps[c];
    // The quantizer limits come from the driving resolution even when the parking bit rate is
    // taken from another table row.
    rate.max_quant[c] = g_param[c].max_quant;
    rate.min_quant[c] = g_param[c].min_quant;
  }
  hal_display_set_output(0);
  hal_encoder_set_clock();
  pause();
  hal_display_set_output(1);
  std::printf("\n\n\n ####################\n");
  hal_encoder_change_rate(rate);
  pause();
  hal_capture_after_rate_change();
  std::printf(" ####################\n\n");
  return 0;
}

// Channel 0 stops capture streams 0 and 2, any other value 1 and 3. The first call clears
// g_started, so a second call returns 1 without touching a stream; encoder_stop_all relies on
// encoder_video_close for whatever is still open.
int EncoderVideoStop(int channel) {
  if (!g_started) return 1;
  g_started = 0;
  if (channel == 0) {
    hal_capture_stop(0);
    hal_capture_stop(2);
  } else {
    hal_capture_stop(1);
    hal_capture_stop(3);
  }
  std::printf("[%s:%d] EncoderVideoStop(ch:%d)\n", __func__, __LINE__, channel);
  return 1;
}

int encoder_stop_all() {
  int cameras = g_cfg.cameras >= 2 ? 2 : 1;
  for (int c = 0; c < cameras; ++c) EncoderVideoStop(c);
  encoder_video_close();
  g_started = 0;
  return 1;
}

// Captures are closed before the encoder stops, so no camera is still feeding it then.
void encoder_video_close() {
  hal_capture_close_all();
  board::write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/rst", "0");
  board::write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/disable", "0");
  hal_encoder_stop();
}

int encoder_set_first_camera_status(int camera, int status) {
  g_first_status = status;
  std::printf(">>>>> app[%s:%d] first %s camera Status : %s\n", __func__, __LINE__, camera == 0 ? "Front" : "Rear",
              status == 0 ? "ON" : "OFF");
  return 0;
}

int encoder_first_camera_status() { return g_first_status; }
// Judged by the front main stream alone; the other channels don't count.
int encoder_capture_running() { return hal_capture_stream_state(0) == STREAM_ON ? 1 : 0; }
int encoder_started() { return g_started; }
int encoder_camera_ready() { return g_camera_ready; }

}  // namespace fenwix
