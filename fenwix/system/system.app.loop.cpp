// The system loop on mailbox 200: a table from each command code to its
// handler (grouped by concern in system.app.recording.cpp,
// system.app.controls.cpp and system.app.player.cpp), the look for a queued
// power-off that goes ahead of slow commands, the pauses of those commands
// and the mode switch's busy flag.
#include "system/system.app.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "common/tick.h"
#include "record/record.manager.h"
#include "system/system.app.internal.h"
#include "system/system.config.h"
#include "system/system.manager.h"
#include "system/system.modes.h"

namespace fenwix {

using namespace app;

namespace {

// How often a slow command's pause looks for a queued power-off.
constexpr uint32_t kPowerOffLookMs = 50;

LoopRunning g_running;
LoopPauses* g_pauses = nullptr;

// When the last switch set the busy flag (monotonic ms); cockpit's echo of
// the mode report clears the flag, and a switch whose echo never comes (a
// dropped report, a hand-sent switch) is cleared by the loop after
// kSwitchConfirmBoundMs, so impacts are never ignored for good.
uint64_t g_busy_since = 0;

// The bound has passed without the echo: clear the flag and report the mode
// again (cockpit's echo of it then finds nothing to clear). A stop (the
// menu's, for a screen) was confirmed by its own report and nothing
// records: a mode report would hand the display back to the live view over
// the screen the driver has open, so the flag is only cleared.
void clear_unconfirmed_switch() {
  const uint32_t mode = get_system_mode();
  set_record_switching(0);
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

// ------------------------------------------------------------ the loop's own codes

void on_power_on(const ControlMessage&) {
  std::printf("%s ############### MSG_POWER_ON ###############\n", "AppStart");
}
[[noreturn]] void on_power_off(const ControlMessage&) { SystemPowerOff(2); }
[[noreturn]] void on_power_off_instantly(const ControlMessage&) { SystemPowerOffInstantly(2); }
void on_utc(const ControlMessage& m) { cfg()->Run.nUtc = m.value; }
void on_park_rec(const ControlMessage& m) { cfg()->Run.nParkRec = m.value; }
void on_park_quality(const ControlMessage& m) {
  if (in_range(m.value, 0, 2)) apply_park_quality(m.value);
}

struct LoopEntry {
  int32_t code;
  LoopHandler handle;
};

// Every code the loop acts on. Codes not listed (the handshake's, those of
// other mailboxes, unknown ones) are ignored.
const LoopEntry kHandlers[] = {
    // power and the loop's own settings
    {dashcam::MSG_POWER_ON, on_power_on},
    {dashcam::MSG_POWER_OFF, on_power_off},
    {dashcam::MSG_POWER_OFF_ALL_INSTANTLY, on_power_off_instantly},
    {dashcam::MSG_UI_SET_UTC, on_utc},
    {dashcam::MSG_UI_SET_PARK_REC, on_park_rec},
    {dashcam::MSG_UI_SET_PARK_QUALITY, on_park_quality},

    // recording and mode switches
    {dashcam::MSG_UI_REC_STOP, on_rec_stop},
    {dashcam::MSG_UI_REC_RESTART, on_rec_restart},
    {dashcam::MSG_UI_REC_RESET, on_rec_reset},
    {dashcam::MSG_UI_SWITCH_RECMODE, on_switch_recmode},
    {dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE, on_rear_restart_pre},
    {dashcam::MSG_UI_SWITCH_RECMODE_RRESTART, on_rear_restart},
    {dashcam::MSG_UI_SWITCH_RECMODE_PARK_RESTART, on_park_restart},
    {dashcam::MSG_UI_SWITCH_PARK_CFM, on_switch_confirmed},
    {dashcam::MSG_UI_SWITCH_NOR_CFM, on_switch_confirmed},

    // display
    {dashcam::MSG_UI_SET_ZOOM, on_zoom},
    {dashcam::MSG_UI_SET_LIVE_LAYOUT, on_live_layout},
    {dashcam::MSG_UI_SET_DISPLAY_OUTPUT, on_display_output},
    {dashcam::MSG_UI_SET_BLEND, on_blend},
    {dashcam::MSG_UI_SET_COLORKEY, on_colour_key},

    // sensors
    {dashcam::MSG_UI_MOTION_SENSITIVITY, on_motion_sensitivity},
    {dashcam::MSG_UI_GSENSOR_SENSORTIVITY, on_gsensor_sensitivity},
    {dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY, on_gsensor_sensitivity},
    {dashcam::MSG_UI_SHORT_KEY, on_short_key},
    {dashcam::MSG_UI_FCAM_MOTION, on_front_motion},
    {dashcam::MSG_UI_GPS_REOPEN, on_gps_reopen},

    // playback and stills
    {dashcam::MSG_UI_PLAYER_READY, on_player_ready},
    {dashcam::MSG_UI_PLAYER_START, on_player_start},
    {dashcam::MSG_UI_PLAYER_SWITCH, on_player_switch},
    {dashcam::MSG_UI_PLAYER_QUIT, on_player_quit},
    {dashcam::MSG_UI_PLAYER_PAUSE, on_player_pause},
    {dashcam::MSG_UI_PLAYER_POS, on_player_position},
    {dashcam::MSG_UI_PLAYER_SEEK, on_player_seek},
    {dashcam::MSG_UI_PLAYER_CAPTURE, on_player_capture},
    {dashcam::MSG_UI_LIVE_CAPTURE, on_live_capture},

    // lane warning
    {dashcam::MSG_LDWS_SET_ENABLE, on_lane_field},
    {dashcam::MSG_LDWS_SET_TOP_LINE, on_lane_field},
    {dashcam::MSG_LDWS_SET_BOTTOM_LINE, on_lane_field},
    {dashcam::MSG_LDWS_SET_LEFT_TIRE, on_lane_field},
    {dashcam::MSG_LDWS_SET_RIGHT_TIRE, on_lane_field},
    {dashcam::MSG_LDWS_SET_CALIBRATION, on_lane_field},
    {dashcam::MSG_LDWS_SET_LEFT_OFFSET, on_lane_field},
    {dashcam::MSG_LDWS_SET_RIGHT_OFFSET, on_lane_field},
    {dashcam::MSG_LDWS_SET_APPLY, on_lane_apply},
};

// Commands taken off mailbox 200 while looking for a power-off, in their
// order. The queue's own size bounds what a look can take; the cap guards
// against a peer that floods the mailbox faster than commands finish.
std::deque<ControlMessage> g_pending;
constexpr size_t kPendingMax = 1024;

bool is_power_off(int32_t code) {
  return code == dashcam::MSG_POWER_OFF || code == dashcam::MSG_POWER_OFF_ALL_INSTANTLY;
}

}  // namespace

namespace app {

LoopRunning& loop_running() { return g_running; }

void pause(uint32_t ms) {
  take_power_off_first();
  if (g_pauses != nullptr) {
    g_pauses->pause(ms);
  } else {
    const uint64_t until = dashcam::mono_ms() + ms;
    for (uint64_t now = dashcam::mono_ms(); now < until; now = dashcam::mono_ms()) {
      sleep_ms(static_cast<uint32_t>(std::min<uint64_t>(until - now, kPowerOffLookMs)));
      take_power_off_first();
    }
  }
  take_power_off_first();
}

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

bool busy() { return get_record_switching() != 0; }

void set_busy() {
  g_busy_since = dashcam::mono_ms();
  set_record_switching(1);
}

}  // namespace app

LoopPauses* set_loop_pauses(LoopPauses* p) {
  LoopPauses* old = g_pauses;
  g_pauses = p;
  return old;
}

void set_loop_running_state(bool recording, bool capture) {
  g_running.recording = recording;
  g_running.capture = capture;
}

void system_handle_message(const ControlMessage& in) {
  ControlMessage m = in;
  m.text[sizeof m.text - 1] = '\0';
  if (!value_ok(m)) return;
  for (const LoopEntry& e : kHandlers) {
    if (e.code != m.code) continue;
    e.handle(m);
    return;
  }
}

void AppStart() {
  g_running.capture = true;
  g_running.recording = false;
  if (cfg()->Run.bFactory == 0) {
    send_mbox(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_READY, 0, 0, __LINE__);
    g_running.recording = true;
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

}  // namespace fenwix
