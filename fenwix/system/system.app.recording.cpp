// The system loop's recording side: the sequences that stop and start the
// recordings and the capture path (a restart, a reset, the drive and park
// switches, the rear camera's restart), and the handlers of their codes.
#include "system/system.app.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "common/tick.h"
#include "encoder/encoder.video.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "hal/orchard/hal_capture.h"
#include "hal/orchard/hal_encoder.h"
#include "hal/orchard/rsc.h"
#include "record/record.manager.h"
#include "system/system.app.internal.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"
#include "system/system.modes.h"

namespace fenwix {

using namespace app;

void SET_SYSTEM_ACC(int state) {
  std::printf(RED "%s :ACC = %s\n" RESET, "SET_SYSTEM_ACC", state != 0 ? "HI" : "LO");
  cfg()->Run.nAcc = state;
}

static bool parking_mode() { return get_system_mode() == SYSTEM_MODE_PARKING; }

bool recording_stop(uint32_t limit_ms) {
  if (parking_mode()) {
    std::printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", "recording_stop");
    motion_set_parking(0);
  } else {
    std::printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", "recording_stop");
  }
  send_mbox(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_EVENT_STOP, 0, 1, __LINE__);
  send_control_value_wait_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CLOSE, 0, 0, kMustSendWaitMs, kSrc, __LINE__);
  loop_running().recording = false;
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
  reset_system_mode();
  send_mbox(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_READY, 0, 0, __LINE__);
  loop_running().recording = true;
  if (parking_mode()) {
    std::printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", "recording_start");
    motion_set_parking(1);
  } else {
    std::printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", "recording_start");
  }
  event_manager_reset();
}

void capture_stop() {
  hal_display_set_output(0);
  hal_capture_stop_all();
  hal_encoder_stop();
  pause(200);
  hal_encoder_reset();
  loop_running().capture = false;
}

static void common_capture_start() {
  encoder_video_start_for_plan();
  pause(50);
  hal_capture_init(MAX_CAMERA_CHANNEL, encoder_video_params());
  pause(50);
  // Only the planned cameras' channels, as the bring-up starts them: a rear
  // camera left streaming under a front-only plan would feed the data queue
  // at its old rate, and its refused frames took the sound with them.
  for (int ch : encoder_capture_channels(MAX_CAMERA_CHANNEL, GetDeviceConfig() ? GetDeviceConfig()->rearCamera.sensorType : 0))
    hal_capture_start(ch);
  hal_display_select_source(0);
  hal_display_set_mode(0);
  loop_running().capture = true;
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
  encoder_video_apply_mode(acc_on ? 1 : 0);
  for (int k = 0; k < 2; ++k) {
    if (acc_on)
      c->Camera[k].Record.nResol = saved[k];
    else
      c->Camera[k].ParkRecord.nResol = saved[k];
  }
  pause(250);
  encoder_video_apply_mode(acc_on ? 1 : 0);
  pause(250);
  common_capture_start();
  hal_display_set_output(1);
}

void capture_restart() {
  set_camera_plan(0, 0);
  encoder_video_make_param(const_cast<EncoderParam*>(encoder_video_params()));
  pause(250);
  common_capture_start();
  hal_display_set_output(1);
}

void parking_onechannel_capture_start(int parking) {
  set_camera_plan(0, parking == 1 ? 1 : 0);
  encoder_video_apply_mode(parking == 1 ? 0 : 1);
  pause(1000);
  std::printf(RED "\n\n %s(%d) MAX_CAMERA_CHANNEL = %d\n" RESET, __func__, __LINE__, MAX_CAMERA_CHANNEL);
  common_capture_start();
}

// Before a restart: what still runs is stopped first, so the restart never
// adds a second set of writers and data-queue clients.
static void stop_what_runs() {
  if (loop_running().recording) recording_stop();
  if (loop_running().capture) capture_stop();
}

// ------------------------------------------------------------ handlers

namespace app {

namespace {

// What every stop for a command does: the switch marked busy, then the
// recordings and the capture path stopped.
void stop_for_switch() {
  set_busy();
  recording_stop();
  capture_stop();
}

// The start of a drive or park switch on the one-camera plan (parking 1) or
// the driving plan (0).
void start_for_switch(int parking, const char* who) {
  std::printf("%s : Capture Starting ...\n", who);
  parking_onechannel_capture_start(parking);
  pause(1000);
  std::printf("%s : Recording Starting ...\n", who);
  recording_start();
}

}  // namespace

void on_rec_stop(const ControlMessage&) {
  std::printf(RED "\n\n %s(%d) MSG_UI_REC_STOP\n" RESET, "AppStart", __LINE__);
  stop_for_switch();
  send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_STOP_CFM);
}

void on_rec_restart(const ControlMessage& m) {
  set_busy();
  stop_what_runs();
  if (m.value == 1)
    capture_restart_full();
  else
    capture_restart();
  pause(1000);
  recording_start();
}

void on_rec_reset(const ControlMessage&) {
  stop_for_switch();
  pause(1000);
  capture_restart_full();
  pause(1000);
  recording_start();
}

// The event manager leaves the mode the unit is in: value 0 parks, any
// other value drives.
void on_switch_recmode(const ControlMessage& m) {
  std::printf(RED "Recording: MSG_UI_SWITCH_RECMODE ...\n" RESET);
  set_busy();
  if (m.value == 0) {
    event_change_system_mode(SYSTEM_MODE_NORMAL, 1);
    SET_SYSTEM_ACC(0);
  } else {
    event_change_system_mode(SYSTEM_MODE_PARKING, 1);
    SET_SYSTEM_ACC(1);
  }
}

// The rear camera's restart in two halves: the stop (confirmed to cockpit)
// and, on cockpit's word, the start on the driving plan.
void on_rear_restart_pre(const ControlMessage&) {
  std::printf("Driving : Recording Stopping ...\n");
  SET_SYSTEM_ACC(1);
  stop_for_switch();
  send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM);
}

void on_rear_restart(const ControlMessage&) {
  stop_what_runs();
  start_for_switch(0, "Driving");
}

// Parking on the front camera alone.
void on_park_restart(const ControlMessage&) {
  std::printf("Parking : Recording Stopping ...\n");
  SET_SYSTEM_ACC(0);
  stop_for_switch();
  start_for_switch(1, "Parking");
}

// cockpit's echo of a mode report: the switch is over.
void on_switch_confirmed(const ControlMessage& m) {
  if (m.code == dashcam::MSG_UI_SWITCH_PARK_CFM)
    std::printf("Parking : MSG_UI_SWITCH_PARK_CFM...\n");
  else
    std::printf("Driving : MSG_UI_SWITCH_NOR_CFM...\n");
  set_record_switching(0);
}

}  // namespace app

}  // namespace fenwix
