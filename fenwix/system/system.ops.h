// The entry points of other modules that the start-up, the system loop and
// the power-off paths call. Each module fills its own entries when its start
// step runs (or the production table in system.ops.cpp names them once the
// module exists); an entry left empty means the module is not built, and the
// call is logged once and answered with the neutral value given below.
// Tests put a recording double in place of the whole table.
//
// Wiring a module: give its line in system.modules.cpp an init that starts
// it and fills its entries, for example
//   int record_manager_step() {
//     system_ops().get_record_status = get_record_status;
//     system_ops().set_record_switching = set_record_switching;
//     ...
//     return start_record_manager();
//   }
// Entries the handshake uses (disk_set_memory_ratio) are called before any
// module thread runs, so the disk module fills that one in the Recovery
// step, not in its thread's start.
#pragma once

#include <cstdint>

namespace fenwix {

struct SystemOps {
  // display devices (hal_display_*)
  int (*display_alphablend_set_onoff)(int on) = nullptr;
  int (*display_alphablend_set_level)(int level) = nullptr;
  int (*display_alphablend_set_colorkey)(int r, int g, int b) = nullptr;
  int (*display_set_output)(int on) = nullptr;
  int (*display_set_layout)(int path, int layout) = nullptr;
  int (*display_set_window)() = nullptr;  // the fixed zoom window
  int (*display_clear_window)() = nullptr;
  int (*display_select_source)(int source) = nullptr;
  int (*display_set_mode)(int mode) = nullptr;

  // capture and encoder devices
  int (*capture_stop_all)() = nullptr;
  int (*capture_init)(int cameras) = nullptr;
  int (*capture_start)(int channel) = nullptr;
  // Frame size the camera reports; 0 x 0 when no camera is connected.
  int (*capture_isconnected_camera)(int camera, int* width, int* height) = nullptr;
  int (*capture_set_camera_frame)(const char* device, int w, int h, int cw, int ch) = nullptr;
  int (*encoder_stop_all)() = nullptr;
  int (*encoder_start)() = nullptr;
  int (*encoder_stop)() = nullptr;
  int (*encoder_reset)() = nullptr;
  int (*encoder_video_apply_mode)(int driving) = nullptr;
  int (*encoder_video_make_param)() = nullptr;
  int (*encoder_set_first_camera_status)(int camera, int status) = nullptr;

  // record manager: status word (0 = nothing open), busy flag, system mode
  int (*get_record_status)() = nullptr;
  // closes the recordings as MSG_RECORD_CLOSE does, without the queue
  void (*request_record_close)() = nullptr;
  void (*set_record_switching)(int busy) = nullptr;
  int (*get_record_switching)() = nullptr;
  uint32_t (*get_system_mode)() = nullptr;
  void (*reset_system_mode)() = nullptr;

  // event manager, G-sensor, motion, GPS
  int (*event_change_system_mode)(uint32_t mode, int flag) = nullptr;
  int (*event_manager_reset)() = nullptr;
  // The event key's sender: it refuses a key while an impact event runs.
  int (*send_event_key)() = nullptr;
  int (*motion_set_parking)(int on) = nullptr;
  int (*motion_set_sensitivity)(int level) = nullptr;
  int (*motion_set_fcam_motion)() = nullptr;
  int (*gsensor_set_gravity)(int level) = nullptr;
  int (*gsensor_set_park_gravity)(int level) = nullptr;
  int (*gps_request_reopen)() = nullptr;

  // disk manager: storage-split preset applied and saved
  int (*disk_set_memory_ratio)(int preset) = nullptr;

  // playback (state 1 playing, 2 paused; position in percent, < 0 on error)
  int (*playback_start_file)(const char* path) = nullptr;
  int (*playback_next_channel)() = nullptr;
  int (*playback_stop)() = nullptr;
  int (*playback_get_state)() = nullptr;
  int (*playback_set_state)(int state) = nullptr;
  int (*playback_get_position)() = nullptr;
  int (*playback_seek)(int percent) = nullptr;

  // still capture into shared memory (live, value)
  int (*snapshot_capture)(int live, int value) = nullptr;

  // The pauses of the loop's sequences; tests replace it to see them.
  void (*pause_ms)(uint32_t ms) = nullptr;
};

// The process-wide table.
SystemOps& system_ops();
// Puts `ops` in place (tests); returns the previous table.
SystemOps replace_system_ops(const SystemOps& ops);

}  // namespace fenwix
