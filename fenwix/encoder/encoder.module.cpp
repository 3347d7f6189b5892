// The video path's wiring into the engine: the data queue's rate source
// and the start steps.
#include "encoder/encoder.module.h"

#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.overlay.h"
#include "encoder/encoder.video.h"
#include "event/event.motion.h"
#include "hal/orchard/hal_encoder.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.device.h"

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

}  // namespace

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
