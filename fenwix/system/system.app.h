// fenwix's start-up, the start-up handshake with cockpit, the camera choice,
// the system loop on mailbox 200 and the three ways down (orderly power-off,
// quick power-off, fatal signal). One module in several files by concern
// (system.app.cpp lists them); the signal path is system.signal.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/control_message.h"

namespace fenwix {

// Start-up before any module thread exists; returns 1 or ends the program.
int AppInit(int argc, char** argv);
// The handshake on mailbox 200; returns once MSG_UI_CFG_COMPLETE arrived.
int SystemWaitingCfgComplete();
// One handshake message; returns 1 when it ended the handshake.
int handshake_handle_message(const dashcam::ControlMessage& m);

// Kernel tuning of main (before the signal handler) and of AppInit (after
// the modules are loaded). Both write the board's procfs/sysfs nodes.
void tune_kernel_at_start();
void tune_memory();

// ---- cameras

// Reads the rear-camera presence node; its value, or 0 when unreadable.
int rear_camera_present();

// What the camera model policy decides from the device description.
struct CameraModelIn {
  bool front_enable = false, rear_enable = false;
  int front_sensor = 0, rear_sensor = 0;
  int use_detect_rear = 0;
  bool rear_detected = false;
  int front_w = 0, front_h = 0, rear_w = 0, rear_h = 0;
  int front_res0 = 0, rear_res0 = 0;
  bool front_substream = false, rear_substream = false;
  bool pal = false;
  int max_channels = 1;  // MAX_CAMERA_CHANNEL before the policy
};
struct CameraWindow {
  int w = 0, h = 0, cw = 0, ch = 0;
};
struct CameraModelOut {
  int count = -1;             // MAX_CAMERA_CHANNEL, -1 = unchanged
  bool window = false;        // front window for /dev/video0 and /dev/video2
  CameraWindow front_window;
  int rear_path = 0;          // 0 unchanged, 1 on, -1 off
  bool rear_window = false;   // 720 x 480 for /dev/video1 and /dev/video3
  // device description changes
  bool set_rear_enable = false;
  bool set_front_size = false;  // 1280 x 720, res0 1, res1 255
  // SystemConfig: sub-stream blocks and frame rates (-1 = unchanged)
  int substream = 0;
  int fps[2] = {-1, -1}, park_fps[2] = {-1, -1}, resol[2] = {-1, -1};
  bool pal_cap = false;  // cap the frame rates of cameras < count at 25
};
CameraModelOut decide_camera_model(const CameraModelIn& in);
// Gathers the inputs, decides and applies (device description, SystemConfig,
// capture windows, rear path).
void apply_camera_model();

struct CameraPlan {
  int count = 1;
  int fps[2] = {30, 25};
  int park_fps[2] = {30, 25};
};
CameraPlan decide_camera_plan(int restart, int parking, int park_rec, int rear_present);
void set_camera_plan(int restart, int parking);

// ---- system loop

// The loop: posts MSG_RECORD_READY (not in factory mode) and then handles
// mailbox 200 for ever.
[[noreturn]] void AppStart();
// One message of the loop. The two power-off codes do not return.
void system_handle_message(const dashcam::ControlMessage& m);
void SET_SYSTEM_ACC(int state);
// What the loop believes runs (recording, capture). AppStart sets it at
// entry; tests set it to start a handler from a known state.
void set_loop_running_state(bool recording, bool capture);

// The pauses of the loop's slow commands (a capture restart leaves the
// encoder time between its steps). The device's own sleep in short steps
// and carry out a power-off queued meanwhile; a test puts its own in place
// to see where each pause falls among the devices' requests.
class LoopPauses {
 public:
  virtual ~LoopPauses() = default;
  virtual void pause(uint32_t ms) = 0;
};
// Puts `p` in place (nullptr: the device's own); returns the previous one.
LoopPauses* set_loop_pauses(LoopPauses* p);

// Stops recording; waits for the record status to reach 0 for at most
// limit_ms (6 s in the loop), then logs and goes on. Returns true when the
// status reached 0.
bool recording_stop(uint32_t limit_ms = 6000);
void recording_start();
void capture_stop();
void capture_restart_full();
void capture_restart();
void parking_onechannel_capture_start(int parking);

// The playback path check of MSG_UI_PLAYER_START: a logical path under
// /mnt/SD0/{Driving,Event,Parking,Keeping} naming a regular file whose name
// is a recording name, without "..".
bool playback_path_acceptable(const char* text, std::string* why);

// ---- shutdown
[[noreturn]] void SystemPowerOff(int how);
[[noreturn]] void SystemPowerOffInstantly(int how);
[[noreturn]] void SystemSignalShutdown();

// Bounds of the power-off paths, from the start of the close: the wait for
// the recordings to close, and the hard limit after which the process is
// ended even if a step hangs. The 1.5 s between them leave room for the
// encoder stop, the sync and the report, which follow the wait.
constexpr uint32_t kCloseWaitMs = 6000;
constexpr uint32_t kCloseHardLimitMs = 7500;
// How long the last report waits for room in a full control queue.
constexpr uint32_t kClosedReportRetryMs = 1000;
// How long a mode switch waits for cockpit's echo of the mode report before
// the loop clears the busy flag itself and reports the mode again.
constexpr uint32_t kSwitchConfirmBoundMs = 10000;

// The signal path: sig_handler for SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT,
// SIGTERM and SIGFPE. The handler only writes a fixed line and wakes the
// close thread, which runs `callback`; a fault signal never returns to the
// faulting code, and the process is gone within kCloseHardLimitMs.
int install_signal_handler(void (*callback)());
void restore_default_signals();
// Starts the hard limit now (idempotent): the process ends within
// kCloseHardLimitMs whatever the close does.
void arm_exit_limit();

// Sends the start banner's version text ("2.3.3/140313").
const char* app_version_text();

}  // namespace fenwix
