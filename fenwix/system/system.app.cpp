// fenwix's start-up (AppInit and the handshake with cockpit) and what the
// handshake and the system loop share: the value checks, the lane fields,
// the parking quality and the live layout.
//
// Start-up order: kernel tuning, signal handler, AppInit (banner, devices,
// debug levels, queues, device description, config.dat, recovery, the
// handshake with cockpit, kernel modules, cameras, memory tuning), then the
// module steps of system.modules.cpp, then AppStart on this thread. The
// other parts of this module: the camera policy and plan
// (system.app.camera.cpp), the system loop (system.app.loop.cpp, with its
// handlers in system.app.recording.cpp, system.app.controls.cpp and
// system.app.player.cpp) and the three ways down (system.app.shutdown.cpp).
#include "system/system.app.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/disk.vonk.h"
#include "record/record.manager.h"
#include "system/system.app.internal.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"
#include "system/system.modules.h"

namespace fenwix {

namespace app {
namespace {

void log_out_of_range(const ControlMessage& m, int32_t lo, int32_t hi) {
  const char* n = dashcam::msg_code_name(m.code);
  std::printf("[%s] %s(%d): value %d out of range %d..%d, ignored\n", kSrc, n ? n : "?", m.code, m.value, lo,
              hi);
}

// Range of a value taken from the queue, by code; false when the code has
// no range of its own.
bool value_range(int32_t code, int32_t* lo, int32_t* hi) {
  switch (code) {
    case dashcam::MSG_UI_SET_FACTORY: *lo = 0; *hi = 1; return true;
    case dashcam::MSG_UI_SET_ACC: *lo = 0; *hi = 1; return true;
    case dashcam::MSG_UI_SET_UTC: *lo = 0; *hi = 98; return true;
    case dashcam::MSG_UI_SET_PARK_REC: *lo = 0; *hi = 2; return true;
    case dashcam::MSG_UI_SET_MEMORYRATIO: *lo = 0; *hi = 3; return true;
    case dashcam::MSG_UI_SET_PARK_QUALITY: *lo = 0; *hi = 2; return true;
    case dashcam::MSG_UI_SET_CHANNELS: *lo = 1; *hi = 2; return true;
    case dashcam::MSG_UI_GSENSOR_SENSORTIVITY: *lo = 0; *hi = 5; return true;
    case dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY: *lo = 0; *hi = 4; return true;
    case dashcam::MSG_UI_MOTION_SENSITIVITY: *lo = 0; *hi = 255; return true;
    case dashcam::MSG_LDWS_SET_ENABLE: *lo = 0; *hi = 3; return true;
    case dashcam::MSG_LDWS_SET_TOP_LINE:
    case dashcam::MSG_LDWS_SET_BOTTOM_LINE: *lo = 0; *hi = 272; return true;
    case dashcam::MSG_LDWS_SET_LEFT_TIRE:
    case dashcam::MSG_LDWS_SET_RIGHT_TIRE: *lo = 0; *hi = 480; return true;
    case dashcam::MSG_LDWS_SET_LEFT_OFFSET:
    case dashcam::MSG_LDWS_SET_RIGHT_OFFSET: *lo = 0; *hi = 10; return true;
    case dashcam::MSG_LDWS_SET_CALIBRATION: *lo = 0; *hi = 1; return true;
    default: return false;
  }
}

// The lane field a code sets (the handshake and the loop share it).
int32_t* lane_field(int32_t code) {
  auto& l = cfg()->LDWS;
  switch (code) {
    case dashcam::MSG_LDWS_SET_ENABLE: return &l.nMode;
    case dashcam::MSG_LDWS_SET_TOP_LINE: return &l.nTopLineY;
    case dashcam::MSG_LDWS_SET_BOTTOM_LINE: return &l.nBottomLineY;
    case dashcam::MSG_LDWS_SET_LEFT_TIRE: return &l.nLeftTireX;
    case dashcam::MSG_LDWS_SET_RIGHT_TIRE: return &l.nRightTireX;
    case dashcam::MSG_LDWS_SET_CALIBRATION: return &l.nCalibration;
    case dashcam::MSG_LDWS_SET_LEFT_OFFSET: return &l.nLeftOffset;
    case dashcam::MSG_LDWS_SET_RIGHT_OFFSET: return &l.nRightOffset;
    default: return nullptr;
  }
}

}  // namespace

void send_mbox(int32_t mailbox, int32_t code, int32_t value, int32_t param, int line) {
  send_control_value_from(mailbox, code, value, param, kSrc, line);
}

int record_status() { return static_cast<int>(get_record_status()); }

bool value_ok(const ControlMessage& m) {
  int32_t lo = 0, hi = 0;
  if (!value_range(m.code, &lo, &hi) || in_range(m.value, lo, hi)) return true;
  log_out_of_range(m, lo, hi);
  return false;
}

void set_lane_field(int32_t code, int32_t value) {
  // The record is packed: copy rather than store through a member pointer.
  int32_t* f = lane_field(code);
  if (f != nullptr) std::memcpy(static_cast<void*>(f), &value, sizeof value);
}

void apply_park_quality(int32_t value) {
  int q = 2 - value;
  std::printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", "AppStart", __LINE__, q);
  for (int k = 0; k < 2; ++k) {
    cfg()->Camera[k].ParkRecord.nQuality = static_cast<uint8_t>(q);
    cfg()->Camera[k].ParkRecord.nResol = static_cast<uint8_t>(GetCameraSupportResolution0(k));
  }
}

int32_t live_layout_for(int32_t value) {
  static const int32_t kMap[4] = {0, 2, 1, 3};
  return kMap[value];
}

}  // namespace app

using namespace app;

const char* app_version_text() {
  static char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d/%02d%02d%02d", 2, 3, 3, 14, 3, 13);
  return text;
}

// ------------------------------------------------------------ kernel tuning

void tune_kernel_at_start() {
  write_sysfs_file("/proc/sys/vm/vfs_cache_pressure", "10000\n");
  write_sysfs_file("/sys/block/mmcblk0/queue/scheduler", "noop\n");
  write_sysfs_file("/proc/sys/vm/dirty_expire_centisecs", "1000\n");
  write_sysfs_file("/proc/sys/vm/dirty_writeback_centisecs", "200\n");
}

void tune_memory() {
  write_sysfs_file("/proc/sys/vm/min_free_kbytes", "4096\n");
  write_sysfs_file("/proc/sys/vm/dirty_expire_centisecs", "500\n");
  write_sysfs_file("/proc/sys/vm/dirty_writeback_centisecs", "500\n");
  write_sysfs_file("/proc/sys/vm/dirty_background_ratio", "5\n");
  write_sysfs_file("/proc/sys/vm/dirty_ratio", "1\n");
  write_sysfs_file("/proc/sys/vm/vfs_cache_pressure", "1\n");
  write_sysfs_file("/proc/sys/vm/overcommit_ratio", "100\n");
  sleep_ms(10);
}

// ------------------------------------------------------------ AppInit

int AppInit(int, char**) {
  std::printf("**********  START Application  **********\n");
  std::printf("        APP. VERSION       = %s\n", app_version_text());
  std::printf("        COMPILED           = %s %s\n", __TIME__, __DATE__);
  std::printf("        ProcessID = %d\n", static_cast<int>(getpid()));
  std::printf("*****************************************\n");

  run_module_steps(ModulePhase::Devices);  // speaker, audio input, watchdog

  set_debug_level("1", "1");
  set_debug_level("1", "3");
  set_debug_level("0", "6");

  std::printf(">>>>>1.[app] First, system call is used by this\n");
  write_sysfs_file("/proc/sys/kernel/hung_task_timeout_secs", "0\n");
  std::printf(">>>>>2.[app] First, system call is used by this\n");

  if (init_message_queues() != 1) {
    std::printf("[%s:%d] ERROR: control queue cannot be opened\n", kSrc, __LINE__);
    std::fflush(stdout);
    std::exit(kFatalStartExit);
  }

  std::string err;
  if (DeviceConfigOpen(&err) == nullptr) {
    // The description's reader has printed its line; without it the engine
    // cannot run, and cockpit reboots on our exit.
    std::fflush(stdout);
    std::exit(kFatalStartExit);
  }

  if (LoadSystemConfig(0, nullptr) == nullptr) {
    std::printf("ERROR. load config\n");
    std::fflush(stdout);
    std::exit(kFatalStartExit);
  }

  run_module_steps(ModulePhase::Recovery);  // repair of unfinished recordings: Driving, Event, Parking

  SystemWaitingCfgComplete();

  load_device_drivers();

  apply_camera_model();
  set_camera_plan(1, 0);

  tune_memory();
  return 1;
}

// ------------------------------------------------------------ handshake

int handshake_handle_message(const ControlMessage& m) {
  using namespace dashcam;
  SystemConfig* c = cfg();
  if (m.code == MSG_UI_CFG_COMPLETE) {
    std::printf("[%s] handshake: MSG_UI_CFG_COMPLETE\n", kSrc);
    return 1;
  }
  if (!value_ok(m)) return 0;
  switch (m.code) {
    case MSG_UI_SET_FACTORY: c->Run.bFactory = m.value; break;
    case MSG_UI_SET_GSENSOR_DEBUG: c->Run.bGsensorDebug = 1; break;
    case MSG_UI_SET_ACC: c->Run.nAcc = m.value; break;
    case MSG_UI_SET_UTC: c->Run.nUtc = m.value; break;
    case MSG_UI_SET_PARK_REC: c->Run.nParkRec = m.value; break;
    case MSG_UI_SET_MEMORYRATIO: disk_apply_ratio_preset(static_cast<int>(m.value)); break;
    case MSG_UI_SET_PARK_QUALITY:
      if (in_range(m.value, 0, 2)) apply_park_quality(m.value);
      break;
    case MSG_UI_SET_LIVE_LAYOUT:
      if (in_range(m.value, 0, 3)) c->nLiveLayout = live_layout_for(m.value);
      break;
    case MSG_UI_SET_CHANNELS: MAX_CAMERA_CHANNEL = static_cast<uint8_t>(m.value & 0xff); break;
    case MSG_LDWS_SET_ENABLE:
    case MSG_LDWS_SET_TOP_LINE:
    case MSG_LDWS_SET_BOTTOM_LINE:
    case MSG_LDWS_SET_LEFT_TIRE:
    case MSG_LDWS_SET_RIGHT_TIRE:
    case MSG_LDWS_SET_LEFT_OFFSET:
    case MSG_LDWS_SET_RIGHT_OFFSET: set_lane_field(m.code, m.value); break;
    case MSG_LDWS_SET_APPLY: c->LDWS.bApply = 1; break;
    default: {
      const char* n = msg_code_name(m.code);
      std::printf("[%s] handshake: %s(%d) dropped\n", kSrc, n ? n : "?", m.code);
      return 0;
    }
  }
  const char* n = msg_code_name(m.code);
  std::printf("[%s] handshake: %s = %d\n", kSrc, n ? n : "?", m.value);
  return 0;
}

int SystemWaitingCfgComplete() {
  std::printf(GREEN "\n\nRunning %s(%d) ...\n\n" RESET, __func__, __LINE__);
  SystemConfig* c = cfg();
  c->Run.dGpsSpeed = 0;
  c->Run.bGpsFix = 0;
  c->Run.nGpsSatellites = 0;
  c->Run.nAcc = 1;
  c->Run.bFactory = 0;
  c->Run.bGsensorDebug = 0;
  c->Run.nParkRec = 0;
  c->LDWS.nMode = 0;
  c->LDWS.bApply = 0;
  c->LDWS.nCalibration = 0;
  c->LDWS.nTopLineY = 0;
  c->LDWS.nWarnSide = 0;
  c->LDWS.nBottomLineY = 272;
  c->LDWS.nLeftTireX = 30;
  c->LDWS.nRightTireX = 450;
  c->LDWS.nLeftOffset = 5;
  c->LDWS.nRightOffset = 5;
  c->LDWS.nWarnState = 0;

  ControlMessage first{};
  first.mailbox = dashcam::MBOX_UI;
  first.code = dashcam::MSG_UI_CFG_COMPLETE;
  send_control_message(first);  // cockpit does not look at it

  for (;;) {
    ControlMessage m{};
    if (recv_control_message(&m, dashcam::MBOX_SYSTEM, false) < 0) continue;
    if (handshake_handle_message(m) == 1) return 1;
  }
}

}  // namespace fenwix
