// The video path's wiring into the engine: ops entries, the data queue's
// rate source and the start steps.
#include "encoder/encoder.module.h"

#include <cstdlib>
#include <cstring>

#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.overlay.h"
#include "encoder/encoder.video.h"
#include "event/event.motion.h"
#include "hal/orchard/hal_capture.h"
#include "hal/orchard/hal_encoder.h"
#include "hal/orchard/rsc.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.ops.h"

namespace fenwix {
namespace {

DataQueueRates rates_from_engine() {
  DataQueueRates r;
  const SystemConfig* c = GetSystemConfig();
  r.cameras = MAX_CAMERA_CHANNEL >= 2 ? 2 : 1;
  if (c) {
    for (int k = 0; k < 4; ++k) {
      r.fps[k] = c->Camera[k].Record.nFPS;
      r.park_fps[k] = c->Camera[k].ParkRecord.nFPS;
    }
    r.audio = c->Camera[0].Record.bAudio != 0;
    r.pre_event_rec = c->RecMan.bPreEventRec != 0;
  }
  // Before the record manager runs nothing is recorded: driving.
  r.recorder_running = record_manager_exists() != 0;
  const uint32_t m = r.recorder_running ? get_system_mode() : SYSTEM_MODE_NORMAL;
  r.system_mode = m == SYSTEM_MODE_NORMAL ? DQ_MODE_NORMAL : m == SYSTEM_MODE_PARKING ? DQ_MODE_PARKING : DQ_MODE_OTHER;
  return r;
}

int op_capture_stop_all() {
  hal_capture_stop_all();
  return 0;
}
int op_capture_init(int cameras) {
  hal_capture_init(cameras, encoder_video_params());
  return 0;
}
int op_capture_start(int ch) {
  hal_capture_start(ch);
  return 0;
}
int op_set_camera_frame(const char* device, int w, int h, int cw, int ch) {
  // "/dev/videoN"
  size_t n = device ? std::strlen(device) : 0;
  if (n == 0 || device[n - 1] < '0' || device[n - 1] > '3') return -1;
  hal_capture_set_camera_frame(device[n - 1] - '0', w, h, cw, ch);
  return 0;
}
int op_make_param() {
  encoder_video_make_param(const_cast<EncoderParam*>(encoder_video_params()));
  return 0;
}
int op_output(int on) {
  hal_display_set_output(on);
  return 0;
}
int op_layout(int large, int mode) {
  hal_display_set_layout(large, mode);
  return 0;
}
int op_set_window() {
  hal_display_set_window();
  return 0;
}
int op_clear_window() {
  hal_display_clear_window();
  return 0;
}
int op_source(int s) {
  hal_display_select_source(s);
  return 0;
}
int op_mode(int m) {
  hal_display_set_mode(m);
  return 0;
}
int op_colorkey(int r, int g, int b) { return hal_display_alphablend_set_colorkey(uint32_t(r), uint32_t(g), uint32_t(b)); }

}  // namespace

void fill_video_ops(SystemOps& ops) {
  ops.display_alphablend_set_onoff = hal_display_alphablend_set_onoff;
  ops.display_alphablend_set_level = hal_display_alphablend_set_level;
  ops.display_alphablend_set_colorkey = op_colorkey;
  ops.display_set_output = op_output;
  ops.display_set_layout = op_layout;
  ops.display_set_window = op_set_window;
  ops.display_clear_window = op_clear_window;
  ops.display_select_source = op_source;
  ops.display_set_mode = op_mode;
  ops.capture_stop_all = op_capture_stop_all;
  ops.capture_init = op_capture_init;
  ops.capture_start = op_capture_start;
  ops.capture_isconnected_camera = hal_capture_isconnected_camera;
  ops.capture_set_camera_frame = op_set_camera_frame;
  ops.encoder_stop_all = encoder_stop_all;
  ops.encoder_start = encoder_video_start_for_plan;
  ops.encoder_stop = hal_encoder_stop;
  ops.encoder_reset = hal_encoder_reset;
  ops.encoder_video_apply_mode = encoder_video_apply_mode;
  ops.encoder_video_make_param = op_make_param;
  ops.encoder_set_first_camera_status = encoder_set_first_camera_status;
}

int encoder_module_start() {
  data_queue_set_rate_source(rates_from_engine);
  const int fd = encoder_start_capture();
  if (fd <= 0) return 0;
  // The motion detector is started, configured and stopped while the
  // capture streams, before the display path is set.
  motion_setup_after_capture();
  return encoder_start_display_and_queue(fd);
}

void encoder_module_stop() {
  deinit_data_queue();
  encoder_stop_all();
}

int overlay_module_start() { return init_overlay_manager(); }

void overlay_module_stop() { deinit_overlay_manager(); }

}  // namespace fenwix
