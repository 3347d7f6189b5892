// The video path's wiring into the engine: the settings sources of the
// encoder, the data queue and the overlay, and their start steps.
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

EncoderVideoConfig config_from_engine() {
  EncoderVideoConfig e;
  const SystemConfig* c = GetSystemConfig();
  const DeviceConfig* d = GetDeviceConfig();
  e.cameras = MAX_CAMERA_CHANNEL >= 2 ? 2 : 1;
  if (c) {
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
  }
  if (d) {
    e.sub_w[0] = d->frontCamera.subWidth;
    e.sub_h[0] = d->frontCamera.subHeight;
    e.sub_w[1] = d->rearCamera.subWidth;
    e.sub_h[1] = d->rearCamera.subHeight;
    e.snapshot = d->snapShot;
    e.network_enable = d->network.enable;
    e.live_display = d->liveDisplay;
    e.rear_sensor_type = d->rearCamera.sensorType;
  }
  return e;
}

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

OverlayInputs overlay_from_engine() {
  OverlayInputs in;
  const SystemConfig* c = GetSystemConfig();
  const DeviceConfig* d = GetDeviceConfig();
  if (c) {
    const GpsRunFields gps = GetGpsRun();
    in.gps_fix = gps.fix != 0;
    in.speed_kmh = gps.speed_kmh;
    in.satellites = gps.satellites;
    in.lane_side = c->LDWS.nWarnSide;
    in.front_resol = c->Camera[0].Record.nResol;
    in.rear_resol = c->Camera[1].Record.nResol;
    in.pal = c->System.bPAL;
  }
  in.front_enabled = d ? d->frontCamera.enable == 1 : true;
  in.rear_enabled = d ? d->rearCamera.enable == 1 : false;
  return in;
}

}  // namespace

int encoder_module_start() {
  encoder_video_set_config_source(config_from_engine);
  data_queue_set_rate_source(rates_from_engine);
  // The capture bring-up starts, configures and stops the motion detector.
  encoder_video_set_motion_setup(motion_setup_after_capture);
  return init_encoder();
}

void encoder_module_stop() {
  deinit_data_queue();
  encoder_stop_all();
}

int overlay_module_start() {
  overlay_set_input_source(overlay_from_engine);
  return init_overlay_manager();
}

void overlay_module_stop() { deinit_overlay_manager(); }

}  // namespace fenwix
