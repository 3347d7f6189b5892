// The lane-departure warning's state machine and the warning-sound thread
// (see lanefind.audio.h).
#include "lanefind/lanefind.audio.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/control_message.h"
#include "hal/orchard/audio/hal_audio.h"
#include "lanefind/lanefind.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

// Decides after each lane search whether to warn, and plays the sound on a separate thread.
// VONK_Warning updates the speed gate, then moves g_warn between LANE_DEPARTED and LANE_WATCHING
// from the finder's departure result, and give_warning posts a play message to MBOX_VOICE.
// t_play_audio_manager takes it from there, which keeps the play call off the lane thread. g_warn
// has no lock because it belongs to the lane thread; the running flag and the play count are
// atomic.
constexpr const char* kSrc = "lanefind/audio";

// The warning's one instance, used by the lane thread alone.
struct Warning {
  int32_t state = LANE_DEPARTED;  // a warning needs a clean lane first
  // Counts clean searches while departed and departures while watching; each state change sets it
  // back to 0.
  int counter = 0;
  int countdown = LANE_RESET_COUNTDOWN;
  int side = LANE_SIDE_NONE;
  // The last gate value reported, kept so that lanefind_speed_gate sends a message on a change
  // only.
  int gate = 0;
  uint32_t warned_at = 0;  // tick of the last warning sound, 0 = none
};
Warning g_warn;

pthread_t g_sound_thread;
std::atomic<bool> g_sound_running{false};
std::atomic<uint32_t> g_played{0};

void report(int32_t code, int32_t value, int line) {
  send_control_value_from(dashcam::MBOX_UI, code, value, 0, "lanefind/lanefind.audio", line);
}

void warning_expiry() {
  // A side shown for exactly 3000 ms still stays; it clears on the first pass after that.
  if (g_warn.warned_at == 0 || get_elapsed_ms(g_warn.warned_at, get_tick_ms()) <= LANE_WARN_SHOW_MS) return;
  g_warn.warned_at = 0;
  GetSystemConfig()->LDWS.nWarnSide = 0;
  // Repeats the current gate value, so MSG_LDWS_ENABLE also arrives when the gate has not changed.
  report(dashcam::MSG_LDWS_ENABLE, g_warn.gate, __LINE__);
}

void give_warning() {
  SystemConfig* c = GetSystemConfig();
  // VONK_Warning has already moved to LANE_DEPARTED by now, so a warning dropped here is not made
  // up for when the fix or speed returns.
  if (GetGpsFix() != 1 || g_warn.gate == 0) return;
  c->LDWS.nWarnSide = g_warn.side;
  send_control_value_from(dashcam::MBOX_VOICE, dashcam::MSG_VOICE_PLAY_WARNING, 0, 0, "lanefind/lanefind.audio",
                          __LINE__);
  const uint32_t now = get_tick_ms();
  g_warn.warned_at = now != 0 ? now : 1;  // 0 means "none"
  report(dashcam::MSG_LDWS_WARNING, g_warn.side, __LINE__);
}

}  // namespace

double lanefind_gate_speed(int mode) {
  switch (mode) {
    case 1: return 50;
    case 2: return 60;
    case 3: return 70;
    default: return 65535;  // off: never
  }
}

void lanefind_speed_gate() {
  const SystemConfig* c = GetSystemConfig();
  const double speed = GetGpsSpeed();
  // The comparison is strict and the same threshold serves both directions: in mode 2, 60 km/h is
  // off and 60.5 is on.
  const bool above = speed > lanefind_gate_speed(c->LDWS.nMode);
  if (above && g_warn.gate == 0) {
    g_warn.gate = 1;
    report(dashcam::MSG_LDWS_ENABLE, 1, __LINE__);
  } else if (!above && g_warn.gate != 0) {
    g_warn.gate = 0;
    report(dashcam::MSG_LDWS_ENABLE, 0, __LINE__);
  }
}

void lanefind_warning_idle() {
  lanefind_speed_gate();
  warning_expiry();
}

void VONK_Warning(int) {
  // Comes first so that a departure found in this pass is judged by the current speed.
  lanefind_speed_gate();
  const int dep = lanefind_departure();
  LaneResult& r = *lanefind_result();
  if (g_warn.state == LANE_DEPARTED) {
    // Counts searches spent departed. From 90, the 90th leaves 0 and the 91st goes below zero,
    // which restarts the countdown whether or not the finder is reset.
    if (--g_warn.countdown < 0) {
      g_warn.countdown = LANE_RESET_COUNTDOWN;
      if (r.left_accepted > r.left_far || r.right_accepted > r.right_far) {
        std::printf("%s: VONK_ResetInternalVars()\n", "VONK_Warning");
        VONK_ResetInternalVars();
        lanefind_compute_region();
      }
    }
  } else {
    g_warn.countdown = LANE_RESET_COUNTDOWN;
  }
  if (g_warn.state == LANE_DEPARTED) {
    if (lanefind_history_consistent() == 0) g_warn.counter = 0;
    if (r.left_accepted < r.left_far || r.right_accepted < r.right_far) g_warn.counter = 0;
    if (dep == 0) {
      // Needs four clean searches: three that found both lines raise the counter 0, 1, 2, 3, and
      // the next one without a departure switches to watching. A clean search that did not find
      // both lines starts the count over.
      if (g_warn.counter > 2) {
        g_warn.counter = 0;
        g_warn.state = LANE_WATCHING;
        lanefind_update_reference(1);
      } else {
        g_warn.counter = r.found == LANE_FOUND_BOTH ? g_warn.counter + 1 : 0;
      }
    }
  } else if (dep != 0 && g_warn.counter <= 2) {
    g_warn.counter++;
  } else if (dep != 0) {
    g_warn.counter = 0;
    g_warn.state = LANE_DEPARTED;
    // Any other non-zero result keeps the side already stored, for instance by
    // lanefind_set_warning_side.
    if (dep == 1) g_warn.side = LANE_SIDE_LEFT;
    if (dep == 2) g_warn.side = LANE_SIDE_RIGHT;
    give_warning();
  } else {
    g_warn.counter = 0;
  }
  GetSystemConfig()->LDWS.nWarnState = g_warn.state;
  r.warn_state = g_warn.state;
  warning_expiry();
}

int32_t lanefind_warning_state() { return g_warn.state; }
// A value above 2 set while watching lets the very next departure warn, without waiting for the
// fourth.
void lanefind_set_departure_counter(int n) { g_warn.counter = n; }
void lanefind_set_warning_side(int side) { g_warn.side = side; }
int lanefind_warning_side() { return g_warn.side; }
int lanefind_speed_gate_on() { return g_warn.gate; }
// Restores the lane thread's values alone; LDWS.nWarnSide and LDWS.nWarnState stay as they are and
// no message is sent.
void lanefind_warning_reset() { g_warn = Warning{}; }

void* t_play_audio_manager(void*) {
  pthread_setname_np(pthread_self(), "lane_sound");
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "t_play_audio_manager",
              static_cast<long>(::syscall(SYS_gettid)));
  for (;;) {
    ControlMessage m{};
    if (recv_control_message(&m, dashcam::MBOX_VOICE, false) < 0) continue;
    if (m.code == dashcam::MSG_VOICE_PLAY_WARNING) {
      hal_audio_play_buffer(lane_warning_sound, sizeof lane_warning_sound);
      g_played++;
    } else if (m.code == dashcam::MSG_VOICE_CLOSE) {
      break;
    }
  }
  // Lets init_play_audio_manager start a new thread after a close message ended this one.
  g_sound_running = false;
  return nullptr;
}

int init_play_audio_manager() {
  if (g_sound_running) return 1;
  // Set before the thread exists, because setting it afterwards could overwrite the false of a
  // thread that had already finished.
  g_sound_running = true;
  const int rc = pthread_create(&g_sound_thread, nullptr, t_play_audio_manager, nullptr);
  if (rc != 0) {
    g_sound_running = false;
    std::printf("%s:%d:: ERROR. t_play_audio_manager Loop : TH_CREATE\n", kSrc, __LINE__);
    return rc;
  }
  return 1;
}

int lanefind_audio_module_init() { return init_play_audio_manager() == 1 && g_sound_running ? 1 : 0; }

// Just posts the message; the thread ends once it reaches it, after the play messages queued
// ahead.
int close_play_audio_manager() {
  send_control_value_from(dashcam::MBOX_VOICE, dashcam::MSG_VOICE_CLOSE, 0, 0, "lanefind/lanefind.audio", __LINE__);
  return 1;
}

void join_play_audio_manager() {
  // The zero value stands for no thread, so a call without a start, or a second call after the
  // join, does nothing.
  if (g_sound_thread != pthread_t{}) pthread_join(g_sound_thread, nullptr);
  g_sound_thread = pthread_t{};
}

uint32_t lanefind_sounds_played() { return g_played; }

}  // namespace fenwix
