// The lane-departure warning and its sound. After every lane search
// VONK_Warning turns the finder's departure decisions into the warning: a
// departure must be seen by four searches in a row (or one sudden widening
// of the lane), the warning needs a GPS fix and the speed gate of the lane
// mode (mode 1/2/3: above 50/60/70 km/h), and once given the state stays
// "departed" until the lane has been seen cleanly four times again. A
// warning plays the built-in sound on the speaker (t_play_audio_manager on
// mailbox 1900), shows the side in LDWS.nWarnSide for 3 s (the time stamp's
// side letter) and reports MSG_LDWS_WARNING to cockpit; the gate's changes
// are reported as MSG_LDWS_ENABLE.
//
// The gate and the 3 s display are also evaluated on passes that did not
// search (speed under 40 km/h, lane warning off, parking), so that a car that
// slows down is disarmed and a shown side always clears.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

constexpr int32_t LANE_WATCHING = 0;
constexpr int32_t LANE_DEPARTED = 1;
constexpr int32_t LANE_SIDE_LEFT = 1;
constexpr int32_t LANE_SIDE_RIGHT = 2;
constexpr int32_t LANE_SIDE_NONE = 3;
constexpr uint32_t LANE_WARN_SHOW_MS = 3000;
constexpr int LANE_RESET_COUNTDOWN = 90;

// The built-in warning sound: signed 16-bit little-endian mono PCM at
// 22050 Hz, 65,084 bytes (a two-tone chime made at build time).
constexpr size_t LANE_WARNING_SOUND_BYTES = 65084;
extern const unsigned char lane_warning_sound[LANE_WARNING_SOUND_BYTES];

// Speed threshold of a lane mode (mode 0 and unknown modes: never).
double lanefind_gate_speed(int mode);

// After a search (the argument, the number of candidates, is not used).
void VONK_Warning(int candidates);
// The gate alone: on above the mode's threshold, off otherwise; sends
// MSG_LDWS_ENABLE on a change.
void lanefind_speed_gate();
// A pass without a search: the gate and the end of a shown warning.
void lanefind_warning_idle();

// The warning's state, as the finder reads and changes it.
int32_t lanefind_warning_state();
void lanefind_set_departure_counter(int n);
void lanefind_set_warning_side(int side);
int lanefind_warning_side();
int lanefind_speed_gate_on();
// Back to the start values: departed, counter 0, countdown 90, side none,
// gate off, no warning shown (tests).
void lanefind_warning_reset();

// The warning-sound thread. init: 1 when it runs, else the creation result.
int init_play_audio_manager();
// The start-up step: 1 when the thread runs, else 0.
int lanefind_audio_module_init();
void* t_play_audio_manager(void*);
// Sends MSG_VOICE_CLOSE; 1.
int close_play_audio_manager();
// Waits for the thread to end (tests; the device never joins it).
void join_play_audio_manager();
// Warnings played since start (tests).
uint32_t lanefind_sounds_played();

}  // namespace fenwix
