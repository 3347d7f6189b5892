// What the parts of system/system.app share (private to them): the log
// source, the value checks of the handshake and the loop, the loop's view of
// what runs, its pauses and busy flag, and the loop's handlers, grouped by
// concern in their files and listed by code in system.app.loop.cpp.
#pragma once

#include <cstdint>

#include "common/control_message.h"
#include "system/system.app.h"
#include "system/system.config.h"

#define RED "\033[1;31m"
#define GREEN "\033[1;32m"
#define RESET "\033[0m"

namespace fenwix::app {

using dashcam::ControlMessage;

// Every part logs as the one module it is.
constexpr const char* kSrc = "system/system.app";

inline SystemConfig* cfg() { return GetSystemConfig(); }
void send_mbox(int32_t mailbox, int32_t code, int32_t value, int32_t param, int line);

// 0 = nothing open (also before the record manager runs).
int record_status();

// ---- values taken from the queue (system.app.cpp)

inline bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
// True when the value may be used; an out-of-range value is logged.
bool value_ok(const ControlMessage& m);
// The lane field a code sets; other codes are ignored.
void set_lane_field(int32_t code, int32_t value);
// Parking quality 2, 1, 0 for value 0, 1, 2, and each camera's parking
// resolution its supportResolution0.
void apply_park_quality(int32_t value);
// Value 0..3 of MSG_UI_SET_LIVE_LAYOUT to the layout stored.
int32_t live_layout_for(int32_t value);

// ---- the loop (system.app.loop.cpp)

// What the loop itself started or stopped, so that a restart never starts a
// second set of data-queue clients on top of running ones.
struct LoopRunning {
  bool recording = false;
  bool capture = true;
};
LoopRunning& loop_running();
// A slow command's pause: a power-off queued meanwhile cuts it short.
void pause(uint32_t ms);
// Whatever waits on mailbox 200 is taken in order; a power-off among it is
// carried out at once (it never returns), ahead of the commands before it.
void take_power_off_first();
// The record manager's busy flag: set by a switch, cleared by cockpit's
// echo of the mode report (or by the loop once the echo is overdue).
bool busy();
void set_busy();

// ---- handlers: one per code (or group of codes), the message as taken

using LoopHandler = void (*)(const ControlMessage& m);

// recording and mode switches (system.app.recording.cpp)
void on_rec_stop(const ControlMessage& m);
void on_rec_restart(const ControlMessage& m);
void on_rec_reset(const ControlMessage& m);
void on_switch_recmode(const ControlMessage& m);
void on_rear_restart_pre(const ControlMessage& m);
void on_rear_restart(const ControlMessage& m);
void on_park_restart(const ControlMessage& m);
void on_switch_confirmed(const ControlMessage& m);

// display, sensors and the lane warning (system.app.controls.cpp)
void on_zoom(const ControlMessage& m);
void on_live_layout(const ControlMessage& m);
void on_display_output(const ControlMessage& m);
void on_blend(const ControlMessage& m);
void on_colour_key(const ControlMessage& m);
void on_motion_sensitivity(const ControlMessage& m);
void on_gsensor_sensitivity(const ControlMessage& m);
void on_short_key(const ControlMessage& m);
void on_front_motion(const ControlMessage& m);
void on_gps_reopen(const ControlMessage& m);
void on_lane_field(const ControlMessage& m);
void on_lane_apply(const ControlMessage& m);

// playback and stills (system.app.player.cpp)
void on_player_ready(const ControlMessage& m);
void on_player_start(const ControlMessage& m);
void on_player_switch(const ControlMessage& m);
void on_player_quit(const ControlMessage& m);
void on_player_pause(const ControlMessage& m);
void on_player_position(const ControlMessage& m);
void on_player_seek(const ControlMessage& m);
void on_player_capture(const ControlMessage& m);
void on_live_capture(const ControlMessage& m);

}  // namespace fenwix::app
