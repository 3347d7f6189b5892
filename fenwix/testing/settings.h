// The engine's settings as tests give them: written into the system
// configuration and the device description, where the modules read them, so
// that a test drives the real path from settings to hardware requests.
#pragma once

#include <cstdint>

#include "encoder/encoder.video.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace fenwix::testsettings {

// The video settings: the cameras, their recording blocks, the sub-streams
// and the device description's part. The cameras in the plan are enabled.
inline void use_video_settings(const EncoderVideoConfig& e) {
  SystemConfig* c = GetSystemConfig();
  DeviceConfig* d = GetDeviceConfig();
  MAX_CAMERA_CHANNEL = static_cast<uint8_t>(e.cameras >= 2 ? 2 : 1);
  c->System.bPAL = static_cast<uint8_t>(e.pal);
  c->RecMan.bSubStream = static_cast<uint8_t>(e.substream);
  for (int k = 0; k < 4; ++k) {
    c->Camera[k].Record.nFPS = static_cast<uint8_t>(e.cam[k].fps);
    c->Camera[k].Record.nResol = static_cast<uint8_t>(e.cam[k].resol);
    c->Camera[k].Record.nQuality = static_cast<uint8_t>(e.cam[k].quality);
    c->Camera[k].ParkRecord.nFPS = static_cast<uint8_t>(e.cam[k].park_fps);
    c->Camera[k].ParkRecord.nResol = static_cast<uint8_t>(e.cam[k].park_resol);
    c->Camera[k].ParkRecord.nQuality = static_cast<uint8_t>(e.cam[k].park_quality);
  }
  d->frontCamera.enable = 1;
  d->rearCamera.enable = e.cameras >= 2 ? 1 : 0;
  d->frontCamera.subWidth = e.sub_w[0];
  d->frontCamera.subHeight = e.sub_h[0];
  d->rearCamera.subWidth = e.sub_w[1];
  d->rearCamera.subHeight = e.sub_h[1];
  d->snapShot = static_cast<uint8_t>(e.snapshot);
  d->network.enable = static_cast<uint8_t>(e.network_enable);
  d->liveDisplay = static_cast<uint8_t>(e.live_display);
  d->rearCamera.sensorType = static_cast<uint8_t>(e.rear_sensor_type);
}

// What the GPS reader and the lane warning publish, as the time stamp shows it.
inline void use_gps_and_lane(bool fix, double speed_kmh, int32_t satellites, int32_t lane_side) {
  SetGpsRun(GpsRunFields{speed_kmh, fix ? 1 : 0, satellites});
  GetSystemConfig()->LDWS.nWarnSide = lane_side;
}

}  // namespace fenwix::testsettings
