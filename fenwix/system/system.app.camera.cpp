// The camera choice: the camera model policy (which cameras, capture
// windows and rates the device description allows, with the rear camera
// detected or not) and the camera plan of each (re)start.
#include <cstdio>
#include <cstdlib>

#include "encoder/encoder.video.h"
#include "hal/orchard/hal_capture.h"
#include "system/system.app.h"
#include "system/system.app.internal.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"

namespace fenwix {

using app::cfg;

// A node that cannot be read counts as no rear camera, and so does text that does not start with a
// number. Only zero or non-zero matters to decide_camera_plan.
int rear_camera_present() {
  char buf[8] = {};
  if (read_sysfs_file(kRearPresenceNode, buf, sizeof buf) != 0) return 0;
  return std::atoi(buf);
}

// Works on its inputs alone and touches no device; apply_camera_model gathers the inputs and
// carries out the result. A disabled front camera returns the defaults at once.
CameraModelOut decide_camera_model(const CameraModelIn& in) {
  CameraModelOut out;
  if (!in.front_enable) return out;
  auto window = [&](int w, int h, int cw, int ch) {
    out.window = true;
    out.front_window = {w, h, cw, ch};
  };
  const bool det = in.rear_detected;
  switch (in.front_sensor) {
    case 0:
      if (in.use_detect_rear != 0 && !det) {
        out.count = 1;
        out.set_rear_enable = true;
        window(1280, 720, 1280, 720);
        out.rear_path = -1;
      } else if (in.use_detect_rear != 0) {
        out.count = 2;
        window(1280, 720, 1280, 720);
        out.rear_path = 1;
      } else {
        // With detection off, two channels are assumed without looking at the probe, and no window
        // or rear path is chosen.
        out.count = 2;
      }
      break;
    case 11: window(1920, 1080, 1920, 1080); break;
    case 12: window(1280, 720, 1280, 720); break;
    case 7:
      out.count = det ? 2 : 1;
      out.rear_path = det ? 1 : -1;
      break;
    case 10:
      // With detection off, the first supported resolution picks the window: 0 gives 1920x1080 in
      // both pairs, 1 gives 1920x1080 with 1280x720. Other values set no window.
      if (in.use_detect_rear == 0) {
        if (in.front_res0 == 0) window(1920, 1080, 1920, 1080);
        else if (in.front_res0 == 1) window(1920, 1080, 1280, 720);
      } else if (!det) {
        out.count = 1;
        window(1920, 1080, 1920, 1080);
        out.rear_path = -1;
      } else if (in.use_detect_rear == 1) {
        out.count = 2;
        window(1920, 1080, 1280, 720);
        out.rear_path = 1;
        // This also changes the rate choice below, which then takes the front as 1280x720 whatever
        // size the description gives.
        out.set_front_size = true;
        out.set_rear_enable = true;
      } else {
        // Mode 2, and any other detection mode with a rear camera found:
        // both cameras, the front at its full frame.
        out.count = 2;
        window(1920, 1080, 1920, 1080);
        out.rear_path = 1;
        out.set_rear_enable = true;
      }
      break;
    // An unlisted sensor sets no window, count or rear path, but the rates below are still
    // decided.
    default: break;
  }

  // The input was read before any change is applied, so the enable and the front size decided
  // above must be merged in here.
  const bool rear_enable = in.rear_enable || out.set_rear_enable;
  const int fw = out.set_front_size ? 1280 : in.front_w;
  const int fh = out.set_front_size ? 720 : in.front_h;
  out.rear_window = rear_enable && in.rear_sensor == 5;
  out.substream = (in.front_substream && rear_enable && in.rear_substream) ? 1 : 0;

  auto any_other = [&] {
    out.fps[0] = out.fps[1] = 25;
    out.park_fps[0] = out.park_fps[1] = 25;
    out.resol[0] = 0;
    out.resol[1] = 1;
  };
  // Rates stay unset when the front is 1280x720 and the rear, if enabled, is 1280x720 or 720x480.
  // A 1920x1080 front alone gets 30 and 0; the same front with a rear camera enabled gets 25 and
  // 25.
  if (rear_enable) {
    const bool rear_ok = (in.rear_w == 1280 && in.rear_h == 720) || (in.rear_w == 720 && in.rear_h == 480);
    if (!(fw == 1280 && fh == 720 && rear_ok)) any_other();
  } else if (fw == 1920 && fh == 1080) {
    out.fps[0] = 30;
    out.fps[1] = 0;
    out.resol[0] = 0;
    out.park_fps[0] = 30;
    out.park_fps[1] = 0;
  } else if (!(fw == 1280 && fh == 720)) {
    any_other();
  }
  out.pal_cap = in.pal;
  return out;
}

// Must run after the device description and the configuration are loaded, since it reads and
// changes both.
void apply_camera_model() {
  DeviceConfig* d = GetDeviceConfig();
  SystemConfig* c = cfg();
  CameraModelIn in;
  in.front_enable = d->frontCamera.enable != 0;
  in.rear_enable = d->rearCamera.enable != 0;
  in.front_sensor = d->frontCamera.sensorType;
  in.rear_sensor = d->rearCamera.sensorType;
  in.use_detect_rear = d->useDetectRearCam;
  in.front_w = d->frontCamera.width;
  in.front_h = d->frontCamera.height;
  in.rear_w = d->rearCamera.width;
  in.rear_h = d->rearCamera.height;
  in.front_res0 = static_cast<int>(d->frontCamera.supportResolution0);
  in.rear_res0 = static_cast<int>(d->rearCamera.supportResolution0);
  in.front_substream = d->frontCamera.supportSubstream == 1;
  in.rear_substream = d->rearCamera.supportSubstream == 1;
  in.pal = c->System.bPAL == 1;
  in.max_channels = MAX_CAMERA_CHANNEL;
  int w = 0, h = 0;
  // A successful call is not enough: a reported size of 0x0 still means no rear camera. The probe
  // is skipped when the front camera is disabled.
  if (in.front_enable && hal_capture_isconnected_camera(1, &w, &h) >= 0)
    in.rear_detected = !(w == 0 && h == 0);

  const CameraModelOut out = decide_camera_model(in);
  if (!in.front_enable) return;

  // A count of 0 means the policy has no say, so the current channel count stays.
  if (out.count > 0) MAX_CAMERA_CHANNEL = static_cast<uint8_t>(out.count);
  if (in.front_sensor == 0 && in.use_detect_rear != 0 && !in.rear_detected)
    std::printf(">>>>> app[%s:%d] No rear camera: only the HD front camera is used\n", __func__, __LINE__);
  if (out.set_rear_enable) SetCameraEnable(1);
  if (out.set_front_size) {
    SetCameraSize(0, 1280, 720);
    SetCameraSupportResolution0(0, 1);
    SetCameraSupportResolution1(0, 255);
  }
  if (out.window) {
    const CameraWindow& fw = out.front_window;
    for (int camera : {0, 2}) hal_capture_set_camera_frame(camera, fw.w, fw.h, fw.cw, fw.ch);
  }
  // Three states: 0 leaves the encoder alone, 1 passes status 0, and -1 passes status -1.
  if (out.rear_path != 0)
    encoder_set_first_camera_status(1, out.rear_path > 0 ? 0 : -1);
  if (out.rear_window)
    for (int camera : {1, 3}) hal_capture_set_camera_frame(camera, 720, 480, 720, 480);

  if (out.substream) {
    c->RecMan.bSubStream = 1;
    for (int k = 2; k < 4; ++k) {
      c->Camera[k].Record.nFPS = 25;
      c->Camera[k].ParkRecord.nFPS = 25;
      c->Camera[k].Record.nResol = 5;
    }
    std::printf(">>>>> app[%s:%d] Use substream\n", __func__, __LINE__);
  } else {
    c->RecMan.bSubStream = 0;
    std::printf(">>>>> app[%s:%d] Not Use substream\n", __func__, __LINE__);
  }
  c->RecMan.bAVI = 1;
  for (int k = 0; k < 2; ++k) {
    // A negative value keeps the configured one, while 0 is a real rate and is stored.
    if (out.fps[k] >= 0) c->Camera[k].Record.nFPS = static_cast<uint8_t>(out.fps[k]);
    if (out.park_fps[k] >= 0) c->Camera[k].ParkRecord.nFPS = static_cast<uint8_t>(out.park_fps[k]);
    if (out.resol[k] >= 0) c->Camera[k].Record.nResol = static_cast<uint8_t>(out.resol[k]);
  }
  // Comes after the rates are stored so that it can cap them: 30 becomes 25 and 0 stays 0. The
  // parking rate is set to 25 whatever it was.
  if (out.pal_cap) {
    for (int k = 0; k < MAX_CAMERA_CHANNEL && k < 5; ++k) {
      if (c->Camera[k].Record.nFPS > 25) c->Camera[k].Record.nFPS = 25;
      c->Camera[k].ParkRecord.nFPS = 25;
      std::printf(">>>>>>>>>>>>>> PAL mode : recordFPS(%d):%d, ParkingFPS(%d):%d <<<<<<<<<<<\n", k,
                  c->Camera[k].Record.nFPS, k, c->Camera[k].ParkRecord.nFPS);
    }
  }
}

// Example: restart 1 with no rear camera gives one channel, 30 for camera 0 and 25 for camera 1;
// restart 0 gives camera 1 a rate of 0 instead.
CameraPlan decide_camera_plan(int restart, int parking, int park_rec, int rear_present) {
  CameraPlan p;
  // Tested before the rear camera, so parking without parking recording uses one channel even when
  // a rear camera is present. A restart never takes this branch.
  if (restart == 0 && parking == 1 && park_rec == 0) {
    p.count = 1;
    p.fps[0] = 30;
    p.fps[1] = 0;
    p.park_fps[0] = 30;
    p.park_fps[1] = 0;
  } else if (rear_present != 0) {
    p.count = 2;
    p.fps[0] = p.fps[1] = 25;
    p.park_fps[0] = p.park_fps[1] = 25;
  } else {
    p.count = 1;
    p.fps[0] = 30;
    p.park_fps[0] = 30;
    p.fps[1] = p.park_fps[1] = restart == 1 ? 25 : 0;
  }
  return p;
}

// AppInit calls this right after apply_camera_model, so the channel count and the rates of cameras
// 0 and 1 set here replace the model's. Resolutions and the substream entries 2 and 3 are kept.
void set_camera_plan(int restart, int parking) {
  SystemConfig* c = cfg();
  const CameraPlan p = decide_camera_plan(restart, parking, c->Run.nParkRec, rear_camera_present());
  MAX_CAMERA_CHANNEL = static_cast<uint8_t>(p.count);
  for (int k = 0; k < 2; ++k) {
    c->Camera[k].Record.nFPS = static_cast<uint8_t>(p.fps[k]);
    c->Camera[k].ParkRecord.nFPS = static_cast<uint8_t>(p.park_fps[k]);
  }
}

}  // namespace fenwix
