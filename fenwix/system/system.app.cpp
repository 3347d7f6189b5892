// fenwix's start-up (AppInit, the handshake, the camera choice), the system
// loop on mailbox 200 and the three ways down.
//
// Start-up order: kernel tuning, signal handler, AppInit (banner, devices,
// debug levels, queues, device description, config.dat, recovery, the
// handshake with cockpit, kernel modules, cameras, memory tuning), then the
// module steps of system.modules.cpp, then AppStart on this thread. Calls
// into other modules go through system_ops() so that a module that is not
// built yet is simply absent, and tests can watch every call.
#include "system/system.app.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "board/ipc.h"
#include "board/paths.h"
#include "common/tick.h"
#include "encoder/encoder.video.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"
#include "system/system.modes.h"
#include "system/system.modules.h"
#include "system/system.ops.h"

#define RED "\033[1;31m"
#define GREEN "\033[1;32m"
#define RESET "\033[0m"

namespace fenwix {

using dashcam::ControlMessage;

namespace {

constexpr const char* kSrc = "system/system.app";
// How often a slow command's pause looks for a queued power-off.
constexpr uint32_t kPowerOffLookMs = 50;
// Value of MSG_UI_PLAYER_CAPTURE_CFM when no frame was copied (a success
// carries 0).
constexpr int32_t kCaptureFailed = -1;

std::atomic<bool> g_closing{false};
// What the loop itself started or stopped, so that a restart never starts a
// second set of data-queue clients on top of running ones.
bool g_recording_running = false;
bool g_capture_running = true;

SystemOps& ops() { return system_ops(); }

// Said once per entry: a loop that polls a missing module (the capture
// wait asks for the playback state 100 times) must not flood the log.
void not_built(const char* what) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!said.insert(what).second) return;
  }
  std::printf("[%s] %s: module not built\n", kSrc, what);
}

// Calls an entry of the table; an empty entry is logged and gives `none`.
template <typename Fn, typename... A>
auto call(Fn fn, const char* what, decltype(fn(std::declval<A>()...)) none, A... a) -> decltype(fn(a...)) {
  if (fn == nullptr) {
    not_built(what);
    return none;
  }
  return fn(a...);
}
template <typename Fn, typename... A>
void call_void(Fn fn, const char* what, A... a) {
  if (fn == nullptr) {
    not_built(what);
    return;
  }
  fn(a...);
}

void take_power_off_first();

// A slow command's pause: a power-off queued meanwhile cuts it short.
void pause(uint32_t ms) {
  take_power_off_first();
  if (ops().pause_ms != nullptr) {
    ops().pause_ms(ms);
  } else {
    const uint64_t until = dashcam::mono_ms() + ms;
    for (uint64_t now = dashcam::mono_ms(); now < until; now = dashcam::mono_ms()) {
      sleep_ms(static_cast<uint32_t>(std::min<uint64_t>(until - now, kPowerOffLookMs)));
      take_power_off_first();
    }
  }
  take_power_off_first();
}

SystemConfig* cfg() { return GetSystemConfig(); }

int record_status() {
  // Without a record manager nothing is open.
  return ops().get_record_status != nullptr ? ops().get_record_status() : 0;
}

bool busy() { return ops().get_record_switching != nullptr && ops().get_record_switching() != 0; }

// When the last switch set the busy flag (monotonic ms); cockpit's echo of
// the mode report clears the flag, and a switch whose echo never comes (a
// dropped report, a hand-sent switch) is cleared by the loop after
// kSwitchConfirmBoundMs, so impacts are never ignored for good.
uint64_t g_busy_since = 0;

void set_busy() {
  g_busy_since = dashcam::mono_ms();
  call_void(ops().set_record_switching, "set_record_switching", 1);
}

// The bound has passed without the echo: clear the flag and report the mode
// again (cockpit's echo of it then finds nothing to clear). A stop (the
// menu's, for a screen) was confirmed by its own report and nothing
// records: a mode report would hand the display back to the live view over
// the screen the driver has open, so the flag is only cleared.
void clear_unconfirmed_switch() {
  const uint32_t mode = call(ops().get_system_mode, "get_system_mode", 0u);
  call_void(ops().set_record_switching, "set_record_switching", 0);
  if (record_status() == 0) {
    std::printf("[%s:%d] busy flag cleared after %u ms with recording stopped\n", kSrc, __LINE__,
                kSwitchConfirmBoundMs);
    return;
  }
  std::printf("[%s:%d] mode switch unconfirmed after %u ms: busy flag cleared, mode %#x reported again\n", kSrc,
              __LINE__, kSwitchConfirmBoundMs, mode);
  if (mode == SYSTEM_MODE_PARKING)
    send_control_value_from(dashcam::MBOX_UI, dashcam::MSG_UI_SWITCH_PARK_CFM, 0, 0, kSrc, __LINE__);
  else if (mode == SYSTEM_MODE_NORMAL)
    send_control_value_from(dashcam::MBOX_UI, dashcam::MSG_UI_SWITCH_NOR_CFM, 0, 0, kSrc, __LINE__);
}

void send_mbox(int32_t mailbox, int32_t code, int32_t value, int32_t param, int line) {
  send_control_value_from(mailbox, code, value, param, kSrc, line);
}

// The recordings' close must not be lost: a control queue filled with
// reports cockpit has not read refuses the message, and the file would stay
// open (and unindexed) until the exit limit ends the process.
void send_record_close_for_shutdown(int line) {
  if (send_control_value_wait_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CLOSE, 0, 0, kMustSendWaitMs, kSrc, line) ==
      1)
    return;
  std::printf("[SYSTEM] control queue full: closing the recordings directly\n");
  call_void(ops().request_record_close, "request_record_close");
}

// The last report, tried again for a while when the queue is full, so that a
// cockpit that reads late still learns the engine is down.
void send_closed_report() {
  ControlMessage r{};
  r.mailbox = dashcam::MBOX_UI;
  r.code = dashcam::MSG_UI_CLOSED_FENWIX;
  const uint64_t until = dashcam::mono_ms() + kClosedReportRetryMs;
  while (send_control_message(r) != 0) {
    if (errno != EAGAIN || dashcam::mono_ms() >= until) {
      std::printf("[SYSTEM] MSG_UI_CLOSED_FENWIX not sent: %s\n", std::strerror(errno));
      return;
    }
    sleep_ms(20);
  }
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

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

// True when the value may be used; an out-of-range value is logged.
bool value_ok(const ControlMessage& m) {
  int32_t lo = 0, hi = 0;
  if (!value_range(m.code, &lo, &hi) || in_range(m.value, lo, hi)) return true;
  log_out_of_range(m, lo, hi);
  return false;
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

void set_lane_field(int32_t code, int32_t value) {
  // The record is packed: copy rather than store through a member pointer.
  int32_t* f = lane_field(code);
  if (f != nullptr) std::memcpy(static_cast<void*>(f), &value, sizeof value);
}

// Parking quality 2, 1, 0 for value 0, 1, 2, and each camera's parking
// resolution its supportResolution0.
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

bool begin_close() {
  bool expected = false;
  return g_closing.compare_exchange_strong(expected, true);
}

// A second way down while one is under way: wait for the first to end the
// process (the hard limit covers a hang).
[[noreturn]] void wait_for_other_close() {
  for (;;) sleep_ms(1000);
}

// Waits for the record status to reach 0 until `deadline` (monotonic ms),
// polling every `step_ms`. Returns the last status.
int wait_record_closed(uint64_t deadline, uint32_t step_ms) {
  int st = record_status();
  while (st != 0 && dashcam::mono_ms() < deadline) {
    sleep_ms(step_ms);
    st = record_status();
  }
  return st;
}

void stop_encoder_for_close() {
  call(ops().encoder_stop_all, "encoder_stop_all", 0);
  std::printf("[%s:%d] close capture/encoder, and power off rear camera\n", "SystemPowerOff", __LINE__);
}

// The end of every way down. The module threads still run here, so the
// static destructors that exit() would run must not: one of them waiting on
// a lock or a condition a module thread holds hangs the process until the
// hard limit. quick_exit runs only the leak report and ends.
// Nothing the engine owns stays in the queue after it: what the close sent
// to modules not built yet, and close messages a module ended before reading.
void drain_engine_mailboxes() {
  drain_unread_mailboxes();
  for (int32_t box : {dashcam::MBOX_DISK, dashcam::MBOX_SYSTEM, dashcam::MBOX_EVENT, dashcam::MBOX_AUDIO_REC,
                      dashcam::MBOX_RECORD, dashcam::MBOX_VOICE}) {
    ControlMessage m{};
    int n = 0;
    while (recv_control_message(&m, box, true) > 0) ++n;
    if (n > 0) std::printf("[SYSTEM] %d record(s) for mailbox %d left unread at exit: dropped\n", n, box);
  }
}

[[noreturn]] void finish_exit() {
  drain_engine_mailboxes();
  std::fflush(stdout);
  std::fflush(stderr);
  restore_default_signals();
  std::quick_exit(0);
}

bool is_recording_name(const char* n) {
  // yyyymmdd-hhmmss_TAG_Xd.ext, as every recording and kept copy is named
  auto digits = [&](int from, int count) {
    for (int i = from; i < from + count; ++i)
      if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    return true;
  };
  auto letters = [&](int from, int count) {
    for (int i = from; i < from + count; ++i)
      if (!std::isalpha(static_cast<unsigned char>(n[i]))) return false;
    return true;
  };
  if (std::strlen(n) != 26) return false;
  return digits(0, 8) && n[8] == '-' && digits(9, 6) && n[15] == '_' && letters(16, 3) && n[19] == '_' &&
         letters(20, 1) && digits(21, 1) && n[22] == '.' && letters(23, 2) &&
         std::isalnum(static_cast<unsigned char>(n[25]));
}

}  // namespace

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
    case MSG_UI_SET_MEMORYRATIO:
      call(ops().disk_set_memory_ratio, "disk_set_memory_ratio", 0, static_cast<int>(m.value));
      break;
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

// ------------------------------------------------------------ cameras

int rear_camera_present() {
  char buf[8] = {};
  if (read_sysfs_file(kRearPresenceNode, buf, sizeof buf) != 0) return 0;
  return std::atoi(buf);
}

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
    default: break;
  }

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
  if (in.front_enable && call(ops().capture_isconnected_camera, "hal_capture_isconnected_camera", 0, 1, &w, &h) >= 0)
    in.rear_detected = !(w == 0 && h == 0);

  const CameraModelOut out = decide_camera_model(in);
  if (!in.front_enable) return;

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
    for (const char* dev : {"/dev/video0", "/dev/video2"})
      call(ops().capture_set_camera_frame, "hal_capture_set_camera_frame", 0, dev, fw.w, fw.h, fw.cw, fw.ch);
  }
  if (out.rear_path != 0)
    call(ops().encoder_set_first_camera_status, "encoder_set_first_camera_status", 0, 1,
         out.rear_path > 0 ? 0 : -1);
  if (out.rear_window)
    for (const char* dev : {"/dev/video1", "/dev/video3"})
      call(ops().capture_set_camera_frame, "hal_capture_set_camera_frame", 0, dev, 720, 480, 720, 480);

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
    if (out.fps[k] >= 0) c->Camera[k].Record.nFPS = static_cast<uint8_t>(out.fps[k]);
    if (out.park_fps[k] >= 0) c->Camera[k].ParkRecord.nFPS = static_cast<uint8_t>(out.park_fps[k]);
    if (out.resol[k] >= 0) c->Camera[k].Record.nResol = static_cast<uint8_t>(out.resol[k]);
  }
  if (out.pal_cap) {
    for (int k = 0; k < MAX_CAMERA_CHANNEL && k < 5; ++k) {
      if (c->Camera[k].Record.nFPS > 25) c->Camera[k].Record.nFPS = 25;
      c->Camera[k].ParkRecord.nFPS = 25;
      std::printf(">>>>>>>>>>>>>> PAL mode : recordFPS(%d):%d, ParkingFPS(%d):%d <<<<<<<<<<<\n", k,
                  c->Camera[k].Record.nFPS, k, c->Camera[k].ParkRecord.nFPS);
    }
  }
}

CameraPlan decide_camera_plan(int restart, int parking, int park_rec, int rear_present) {
  CameraPlan p;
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

void set_camera_plan(int restart, int parking) {
  SystemConfig* c = cfg();
  const CameraPlan p = decide_camera_plan(restart, parking, c->Run.nParkRec, rear_camera_present());
  MAX_CAMERA_CHANNEL = static_cast<uint8_t>(p.count);
  for (int k = 0; k < 2; ++k) {
    c->Camera[k].Record.nFPS = static_cast<uint8_t>(p.fps[k]);
    c->Camera[k].ParkRecord.nFPS = static_cast<uint8_t>(p.park_fps[k]);
  }
}

// ------------------------------------------------------------ loop sequences

void SET_SYSTEM_ACC(int state) {
  std::printf(RED "%s :ACC = %s\n" RESET, "SET_SYSTEM_ACC", state != 0 ? "HI" : "LO");
  cfg()->Run.nAcc = state;
}

static bool parking_mode() {
  return call(ops().get_system_mode, "get_system_mode", 0u) == SYSTEM_MODE_PARKING;
}

bool recording_stop(uint32_t limit_ms) {
  if (parking_mode()) {
    std::printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", "recording_stop");
    call(ops().motion_set_parking, "motion_set_parking", 0, 0);
  } else {
    std::printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", "recording_stop");
  }
  send_mbox(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_EVENT_STOP, 0, 1, __LINE__);
  send_control_value_wait_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CLOSE, 0, 0, kMustSendWaitMs, kSrc, __LINE__);
  g_recording_running = false;
  const uint64_t deadline = dashcam::mono_ms() + limit_ms;
  int st = record_status();
  while (st != 0 && dashcam::mono_ms() < deadline) {
    usleep(100);
    st = record_status();
  }
  if (st != 0) {
    std::printf("[%s:%d] recording_stop: record status %#x after %u ms, going on\n", kSrc, __LINE__, st,
                limit_ms);
    return false;
  }
  return true;
}

void recording_start() {
  call_void(ops().reset_system_mode, "reset_system_mode");
  send_mbox(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_READY, 0, 0, __LINE__);
  g_recording_running = true;
  if (parking_mode()) {
    std::printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", "recording_start");
    call(ops().motion_set_parking, "motion_set_parking", 0, 1);
  } else {
    std::printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", "recording_start");
  }
  call(ops().event_manager_reset, "event_manager_reset", 0);
}

void capture_stop() {
  call(ops().display_set_output, "hal_display_set_output", 0, 0);
  call(ops().capture_stop_all, "hal_capture_stop_all", 0);
  call(ops().encoder_stop, "hal_encoder_stop", 0);
  pause(200);
  call(ops().encoder_reset, "hal_encoder_reset", 0);
  g_capture_running = false;
}

static void common_capture_start() {
  call(ops().encoder_start, "hal_encoder_start", 0);
  pause(50);
  call(ops().capture_init, "hal_capture_init", 0, static_cast<int>(MAX_CAMERA_CHANNEL));
  pause(50);
  // Only the planned cameras' channels, as the bring-up starts them: a rear
  // camera left streaming under a front-only plan would feed the data queue
  // at its old rate, and its refused frames took the sound with them.
  for (int ch : encoder_capture_channels(MAX_CAMERA_CHANNEL, GetDeviceConfig() ? GetDeviceConfig()->rearCamera.sensorType : 0))
    call(ops().capture_start, "hal_capture_start", 0, ch);
  call(ops().display_select_source, "hal_display_select_source", 0, 0);
  call(ops().display_set_mode, "hal_display_set_mode", 0, 0);
  g_capture_running = true;
}

void capture_restart_full() {
  SystemConfig* c = cfg();
  set_camera_plan(0, 0);
  std::printf("MAX_CAMERA_CHANNEL = %d\n", MAX_CAMERA_CHANNEL);
  const bool acc_on = c->Run.nAcc == 1;
  uint8_t saved[2];
  for (int k = 0; k < 2; ++k) {
    saved[k] = acc_on ? c->Camera[k].Record.nResol : c->Camera[k].ParkRecord.nResol;
    if (acc_on)
      c->Camera[k].Record.nResol = 2;
    else
      c->Camera[k].ParkRecord.nResol = 3;
  }
  call(ops().encoder_video_apply_mode, "encoder_video_apply_mode", 0, acc_on ? 1 : 0);
  for (int k = 0; k < 2; ++k) {
    if (acc_on)
      c->Camera[k].Record.nResol = saved[k];
    else
      c->Camera[k].ParkRecord.nResol = saved[k];
  }
  pause(250);
  call(ops().encoder_video_apply_mode, "encoder_video_apply_mode", 0, acc_on ? 1 : 0);
  pause(250);
  common_capture_start();
  call(ops().display_set_output, "hal_display_set_output", 0, 1);
}

void capture_restart() {
  set_camera_plan(0, 0);
  call(ops().encoder_video_make_param, "encoder_video_make_param", 0);
  pause(250);
  common_capture_start();
  call(ops().display_set_output, "hal_display_set_output", 0, 1);
}

void parking_onechannel_capture_start(int parking) {
  set_camera_plan(0, parking == 1 ? 1 : 0);
  call(ops().encoder_video_apply_mode, "encoder_video_apply_mode", 0, parking == 1 ? 0 : 1);
  pause(1000);
  std::printf(RED "\n\n %s(%d) MAX_CAMERA_CHANNEL = %d\n" RESET, __func__, __LINE__, MAX_CAMERA_CHANNEL);
  common_capture_start();
}

// Before a restart: what still runs is stopped first, so the restart never
// adds a second set of writers and data-queue clients.
static void stop_what_runs() {
  if (g_recording_running) recording_stop();
  if (g_capture_running) capture_stop();
}

bool playback_path_acceptable(const char* text, std::string* why) {
  static const char* const kFolders[] = {"/mnt/SD0/Driving/", "/mnt/SD0/Event/", "/mnt/SD0/Parking/",
                                         "/mnt/SD0/Keeping/"};
  const size_t len = strnlen(text, 64);
  if (len >= 64) {
    *why = "not terminated";
    return false;
  }
  if (std::strstr(text, "..") != nullptr) {
    *why = "contains ..";
    return false;
  }
  const char* name = nullptr;
  for (const char* f : kFolders) {
    const size_t fl = std::strlen(f);
    if (std::strncmp(text, f, fl) == 0) name = text + fl;
  }
  if (name == nullptr) {
    *why = "not in a recording folder";
    return false;
  }
  if (std::strchr(name, '/') != nullptr || !is_recording_name(name)) {
    *why = "not a recording name";
    return false;
  }
  struct stat st{};
  if (::lstat(board::path(text).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  return true;
}

// ------------------------------------------------------------ the loop

void system_handle_message(const ControlMessage& in) {
  using namespace dashcam;
  ControlMessage m = in;
  m.text[sizeof m.text - 1] = '\0';
  SystemConfig* c = cfg();
  if (!value_ok(m)) return;
  switch (m.code) {
    case MSG_POWER_ON: std::printf("%s ############### MSG_POWER_ON ###############\n", "AppStart"); break;
    case MSG_POWER_OFF: SystemPowerOff(2);
    case MSG_POWER_OFF_ALL_INSTANTLY: SystemPowerOffInstantly(2);
    case MSG_UI_SET_UTC: c->Run.nUtc = m.value; break;
    case MSG_UI_REC_STOP:
      std::printf(RED "\n\n %s(%d) MSG_UI_REC_STOP\n" RESET, "AppStart", __LINE__);
      set_busy();
      recording_stop();
      capture_stop();
      send_control_code(MBOX_UI, MSG_UI_REC_STOP_CFM);
      break;
    case MSG_UI_REC_RESTART:
      set_busy();
      stop_what_runs();
      if (m.value == 1)
        capture_restart_full();
      else
        capture_restart();
      pause(1000);
      recording_start();
      break;
    case MSG_UI_REC_RESET:
      set_busy();
      recording_stop();
      capture_stop();
      pause(1000);
      capture_restart_full();
      pause(1000);
      recording_start();
      break;
    case MSG_UI_MOTION_SENSITIVITY:
      call(ops().motion_set_sensitivity, "motion_set_sensitivity", 0, static_cast<int>(m.value));
      break;
    case MSG_UI_GSENSOR_SENSORTIVITY:
    case MSG_UI_PARK_GSENSOR_SENSORTIVITY: {
      const bool park = m.code == MSG_UI_PARK_GSENSOR_SENSORTIVITY;
      const int cur = park ? c->Sensor.nSenseParkGsensor : c->Sensor.nSenseGsensor;
      if (m.value != cur) {
        if (park)
          call(ops().gsensor_set_park_gravity, "gsensor_set_park_gravity", 0, static_cast<int>(m.value));
        else
          call(ops().gsensor_set_gravity, "gsensor_set_gravity", 0, static_cast<int>(m.value));
        std::printf("[%s:%d] MSG_UI_GSENSOR_SENSORTIVITY changed : %d \n", "AppStart", __LINE__, m.value);
      }
      std::printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", "AppStart", __LINE__, m.value);
      break;
    }
    case MSG_UI_SET_PARK_REC: c->Run.nParkRec = m.value; break;
    case MSG_UI_SET_PARK_QUALITY:
      if (in_range(m.value, 0, 2)) apply_park_quality(m.value);
      break;
    case MSG_UI_SET_ZOOM:
      if (m.value == 1)
        call(ops().display_set_window, "hal_display_set_window", 0);
      else
        call(ops().display_clear_window, "hal_display_clear_window", 0);
      break;
    case MSG_UI_SET_LIVE_LAYOUT:
      if (in_range(m.value, 0, 3))
        c->nLiveLayout = live_layout_for(m.value);
      else
        std::printf("[%s] MSG_UI_SET_LIVE_LAYOUT(%d): layout %d out of range, the stored one is kept\n", kSrc,
                    m.code, m.value);
      call(ops().display_set_layout, "hal_display_set_layout", 0, 0, static_cast<int>(c->nLiveLayout));
      break;
    case MSG_UI_SET_DISPLAY_OUTPUT:
      call(ops().display_set_output, "hal_display_set_output", 0, static_cast<int>(m.value));
      break;
    case MSG_UI_SET_BLEND:
      call(ops().display_alphablend_set_level, "hal_display_alphablend_set_level", 0, 160);
      call(ops().display_alphablend_set_onoff, "hal_display_alphablend_set_onoff", 0, static_cast<int>(m.value));
      break;
    case MSG_UI_SHORT_KEY:
      if (busy()) break;
      std::printf("------------- Short KEY ---------------\n");
      // Through the event manager's sender when it runs, so a key during an
      // impact event is refused there.
      if (ops().send_event_key)
        ops().send_event_key();
      else
        send_control_value_wait_from(MBOX_EVENT, MSG_EVENT_KEY, 0, 0, kMustSendWaitMs, kSrc, __LINE__);
      break;
    case MSG_UI_FCAM_MOTION:
      if (busy()) break;
      call(ops().motion_set_fcam_motion, "motion_set_fcam_motion", 0);
      break;
    case MSG_UI_GPS_REOPEN: call(ops().gps_request_reopen, "gps_request_reopen", 0); break;
    case MSG_UI_SET_COLORKEY:
      if (m.value != 0)
        call(ops().display_alphablend_set_colorkey, "hal_display_alphablend_set_colorkey", 0, 255, 0, 255);
      else
        call(ops().display_alphablend_set_colorkey, "hal_display_alphablend_set_colorkey", 0, 75, 81, 97);
      break;
    case MSG_UI_SWITCH_RECMODE:
      std::printf(RED "Recording: MSG_UI_SWITCH_RECMODE ...\n" RESET);
      set_busy();
      if (m.value == 0) {
        call(ops().event_change_system_mode, "event_change_system_mode", 0, SYSTEM_MODE_NORMAL, 1);
        SET_SYSTEM_ACC(0);
      } else {
        call(ops().event_change_system_mode, "event_change_system_mode", 0, SYSTEM_MODE_PARKING, 1);
        SET_SYSTEM_ACC(1);
      }
      break;
    case MSG_UI_SWITCH_RECMODE_RRESTART_PRE:
      std::printf("Driving : Recording Stopping ...\n");
      SET_SYSTEM_ACC(1);
      set_busy();
      recording_stop();
      capture_stop();
      send_control_code(MBOX_UI, MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM);
      break;
    case MSG_UI_SWITCH_RECMODE_RRESTART:
      stop_what_runs();
      std::printf("Driving : Capture Starting ...\n");
      parking_onechannel_capture_start(0);
      pause(1000);
      std::printf("Driving : Recording Starting ...\n");
      recording_start();
      break;
    case MSG_UI_SWITCH_RECMODE_PARK_RESTART:
      std::printf("Parking : Recording Stopping ...\n");
      SET_SYSTEM_ACC(0);
      set_busy();
      recording_stop();
      capture_stop();
      std::printf("Parking : Capture Starting ...\n");
      parking_onechannel_capture_start(1);
      pause(1000);
      std::printf("Parking : Recording Starting ...\n");
      recording_start();
      break;
    case MSG_UI_SWITCH_PARK_CFM:
      std::printf("Parking : MSG_UI_SWITCH_PARK_CFM...\n");
      call_void(ops().set_record_switching, "set_record_switching", 0);
      break;
    case MSG_UI_SWITCH_NOR_CFM:
      std::printf("Driving : MSG_UI_SWITCH_NOR_CFM...\n");
      call_void(ops().set_record_switching, "set_record_switching", 0);
      break;
    case MSG_UI_PLAYER_READY: std::printf("############### Not Yet : MSG_UI_PLAYER_READY ######\n"); break;
    case MSG_UI_PLAYER_START: {
      std::printf("Receive Message :  MSG_UI_PLAYER_START %s \n", m.text);
      std::string why;
      if (!playback_path_acceptable(m.text, &why)) {
        std::printf("[%s:%d] MSG_UI_PLAYER_START refused (%s)\n", kSrc, __LINE__, why.c_str());
        // The player screen learns that nothing will play.
        send_mbox(MBOX_UI, MSG_UI_PLAYER_END, 0, 0, __LINE__);
        break;
      }
      call(ops().playback_start_file, "playback_start_file", 0, static_cast<const char*>(m.text));
      break;
    }
    case MSG_UI_PLAYER_SWITCH: call(ops().playback_next_channel, "playback_next_channel", 0); break;
    case MSG_UI_PLAYER_QUIT: call(ops().playback_stop, "playback_stop", 0); break;
    case MSG_UI_PLAYER_PAUSE:
      if (call(ops().playback_get_state, "playback_get_state", 0) == 1)
        call(ops().playback_set_state, "playback_set_state", 0, 2);
      else
        call(ops().playback_set_state, "playback_set_state", 0, 1);
      break;
    case MSG_UI_PLAYER_POS: {
      int pos = call(ops().playback_get_position, "playback_get_position", -1);
      ControlMessage r{};
      r.mailbox = MBOX_UI;
      r.code = MSG_UI_PLAYER_POS;
      r.value = pos < 0 ? 0 : pos;
      if (send_control_message(r) != 0) std::printf("%s:%d::msgsnd error : \n", kSrc, __LINE__);
      break;
    }
    case MSG_UI_PLAYER_SEEK: call(ops().playback_seek, "playback_seek", 0, static_cast<int>(m.value)); break;
    case MSG_UI_PLAYER_CAPTURE: {
      bool paused = false;
      for (int i = 0; i < 100 && !paused; ++i) {
        paused = call(ops().playback_get_state, "playback_get_state", 0) == 2;
        if (!paused) pause(10);
      }
      if (!paused || ops().snapshot_capture == nullptr) {
        // No frame to copy: say so rather than confirm a torn one.
        std::printf("[%s:%d] MSG_UI_PLAYER_CAPTURE: %s, no frame\n", kSrc, __LINE__,
                    paused ? "no capture module" : "playback never paused");
        send_mbox(MBOX_UI, MSG_UI_PLAYER_CAPTURE_CFM, kCaptureFailed, 0, __LINE__);
        break;
      }
      pause(250);
      ops().snapshot_capture(0, m.value);
      break;
    }
    case MSG_UI_LIVE_CAPTURE: call(ops().snapshot_capture, "snapshot_capture", 0, 1, 0); break;
    case MSG_LDWS_SET_ENABLE:
      std::printf("----- MSG_LDWS_SET_ENABLE ---------------\n");
      set_lane_field(m.code, m.value);
      break;
    case MSG_LDWS_SET_TOP_LINE:
    case MSG_LDWS_SET_BOTTOM_LINE:
    case MSG_LDWS_SET_LEFT_TIRE:
    case MSG_LDWS_SET_RIGHT_TIRE:
    case MSG_LDWS_SET_CALIBRATION:
    case MSG_LDWS_SET_LEFT_OFFSET:
    case MSG_LDWS_SET_RIGHT_OFFSET: set_lane_field(m.code, m.value); break;
    case MSG_LDWS_SET_APPLY: c->LDWS.bApply = 1; break;
    default: break;  // among them the handshake-only codes
  }
}

void set_loop_running_state(bool recording, bool capture) {
  g_recording_running = recording;
  g_capture_running = capture;
}

namespace {

// Commands taken off mailbox 200 while looking for a power-off, in their
// order. The queue's own size bounds what a look can take; the cap guards
// against a peer that floods the mailbox faster than commands finish.
std::deque<ControlMessage> g_pending;
constexpr size_t kPendingMax = 1024;

bool is_power_off(int32_t code) {
  return code == dashcam::MSG_POWER_OFF || code == dashcam::MSG_POWER_OFF_ALL_INSTANTLY;
}

// Whatever waits on mailbox 200 is taken in order; a power-off among it is
// carried out at once (it never returns), ahead of the commands before it.
void take_power_off_first() {
  ControlMessage m{};
  while (g_pending.size() < kPendingMax && recv_control_message(&m, dashcam::MBOX_SYSTEM, true) > 0) {
    if (is_power_off(m.code)) {
      if (!g_pending.empty())
        std::printf("[SYSTEM] power-off ahead of %zu queued commands\n", g_pending.size());
      system_handle_message(m);
    }
    g_pending.push_back(m);
  }
}

}  // namespace

void AppStart() {
  g_capture_running = true;
  g_recording_running = false;
  if (cfg()->Run.bFactory == 0) {
    send_mbox(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_READY, 0, 0, __LINE__);
    g_recording_running = true;
  }
  for (;;) {
    ControlMessage m{};
    // A switch left unconfirmed past its bound is cleared first, whatever
    // waits in the queue.
    if (busy() && dashcam::mono_ms() >= g_busy_since + kSwitchConfirmBoundMs) {
      clear_unconfirmed_switch();
      continue;
    }
    take_power_off_first();
    if (!g_pending.empty()) {
      m = g_pending.front();
      g_pending.pop_front();
    } else if (busy()) {
      const uint64_t now = dashcam::mono_ms();
      const uint64_t due = g_busy_since + kSwitchConfirmBoundMs;
      if (now >= due || recv_control_message_timeout(&m, dashcam::MBOX_SYSTEM, static_cast<int>(due - now)) < 0)
        continue;
    } else if (recv_control_message(&m, dashcam::MBOX_SYSTEM, false) < 0) {
      continue;
    }
    system_handle_message(m);
  }
}

// ------------------------------------------------------------ shutdown
//
// Every way down closes the recordings before it stops the encoder: an event
// writer flushing its last seconds must still get frames. The record-status
// wait is bounded from the start of the close, and the hard limit ends the
// process even when a step hangs.

void SystemPowerOff(int how) {
  if (!begin_close()) wait_for_other_close();
  arm_exit_limit();
  const uint64_t start = dashcam::mono_ms();
  call(ops().display_alphablend_set_onoff, "hal_display_alphablend_set_onoff", 0, 0);
  set_system_alive(0);
  send_mbox(dashcam::MBOX_VOICE, dashcam::MSG_VOICE_CLOSE, 0, 0, __LINE__);
  send_record_close_for_shutdown(__LINE__);
  send_mbox(dashcam::MBOX_DISK, dashcam::MSG_DISK_MAN_CLOSE, 0, 0, __LINE__);
  std::printf("[SYSTEM] Waiting for recording module closing\n");
  int st = wait_record_closed(start + kCloseWaitMs, 1);
  if (st != 0) std::printf("[SYSTEM] record status %#x after %u ms, going on\n", st, kCloseWaitMs);
  if (how == 2) stop_encoder_for_close();
  std::printf("[SYSTEM] Recorder  closing\n");
  run_system_command({"/bin/sync"});
  send_closed_report();
  finish_exit();
}

void SystemPowerOffInstantly(int how) {
  if (!begin_close()) wait_for_other_close();
  arm_exit_limit();
  const uint64_t start = dashcam::mono_ms();
  call(ops().display_alphablend_set_onoff, "hal_display_alphablend_set_onoff", 0, 0);
  set_system_alive(0);
  send_record_close_for_shutdown(__LINE__);
  send_mbox(dashcam::MBOX_DISK, dashcam::MSG_DISK_MAN_CLOSE, 0, 0, __LINE__);
  std::printf("[SYSTEM] Waiting for recording module closing : record:%#x\n", record_status());
  int st = wait_record_closed(start + kCloseWaitMs, 100);
  std::printf("[SYSTEM] Waiting for recording module closing : record:%#x\n", st);
  if (how == 2) stop_encoder_for_close();
  run_system_command({"/bin/sync"});
  finish_exit();
}

void SystemSignalShutdown() {
  if (!begin_close()) wait_for_other_close();
  arm_exit_limit();
  const uint64_t start = dashcam::mono_ms();
  std::printf("[%s:%d] [SYSTEM] Recorder  SIGNAL\n", __func__, __LINE__);
  call(ops().display_alphablend_set_onoff, "hal_display_alphablend_set_onoff", 0, 0);
  set_system_alive(0);
  send_mbox(dashcam::MBOX_VOICE, dashcam::MSG_VOICE_CLOSE, 0, 0, __LINE__);
  send_record_close_for_shutdown(__LINE__);
  int st = wait_record_closed(start + kCloseWaitMs, 1);
  if (st != 0) std::printf("[SYSTEM] record status %#x after %u ms, going on\n", st, kCloseWaitMs);
  stop_encoder_for_close();
  std::printf("[%s:%d] [SYSTEM] Recorder  closing\n", __func__, __LINE__);
  run_system_command({"/bin/sync"});
  finish_exit();
}

}  // namespace fenwix
