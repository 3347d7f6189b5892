// Event manager: merges impact, motion and event-key proposals into one
// running event and asks the record manager to open and end its file.
//
// Each source owns one EventRecord: it writes the record's times and then
// posts its start message to mailbox 300; t_event_manager reads the times
// when the message arrives. The running event (flags, start_t, end_t) is
// changed only under the manager's lock, so a reset from the system loop
// during a mode switch cannot interleave with a merge or a release.
#pragma once

#include <atomic>
#include <cstdint>

#include "system/system.modes.h"

namespace fenwix {

// One proposed event: kind bit and board-clock seconds (0 = none).
struct EventRecord {
  std::atomic<uint32_t> kind{0};
  std::atomic<int32_t> start_t{0};
  std::atomic<int32_t> end_t{0};
  // The trigger's board time in ms (0 = only start_t is known).
  std::atomic<int64_t> trigger_ms{0};
  void clear_times() {
    start_t = 0;
    end_t = 0;
    trigger_ms = 0;
  }
  int64_t trigger_time_ms() const {
    const int64_t t = trigger_ms;
    return t > 0 ? t : int64_t(start_t) * 1000;
  }
};

// Event lengths in seconds after the trigger (SystemConfig's
// Sensor.nPostEventRecTime and Motion.nPostEventRecTime of channel 0).
void event_manager_set_post_times(int sensor_post_s, int manual_post_s);

// Allocates the manager, starts the G-sensor thread and t_event_manager. 1
// or 0. motion: the motion detector's record (motion_event_init); without
// one the manager keeps a motion record that nothing ever fills.
int init_event_manager(EventRecord* motion = nullptr);
// True once t_event_manager has thrown away the stale messages of mailbox
// 300 and serves it; anything posted before may be lost with them.
bool event_manager_serving();
// Stops t_event_manager and the G-sensor thread and frees the state. The
// device never calls it (the sensing threads run until exit); tests do.
void deinit_event_manager();

uint32_t event_manager_get_flags();
int32_t event_manager_get_end_time();
int32_t event_manager_get_start_time();

// Posts MSG_EVENT_KEY unless an impact or manual event is being recorded.
// Always -1.
int send_event_key();
// The sensing side of a drive/park switch: `left` is the mode being left,
// `stop_value` goes with MSG_RECORD_EVENT_STOP. Returns 1.
int event_change_system_mode(uint32_t left, int32_t stop_value);
int event_manager_reset();

// The board clock stepped by delta_s during an event: the running event
// and the records of its kinds keep their length, so one event file
// continues instead of being cut and restarted. `new_frame_s` is the first
// frame time on the new clock: an event that began after the step (its
// pre-event frames reach back over it) already has its times on the new
// clock and is left as it is. True when the event's times were moved.
bool event_manager_time_jumped(int32_t delta_s, int64_t new_frame_s);

// Merge and release, as t_event_manager runs them (exposed for tests).
int event_manager_merge(EventRecord* r);
int event_manager_release(EventRecord* r);

// The manager's own manual record and the motion record it uses.
EventRecord* event_manager_manual_record();
EventRecord* event_manager_motion_record();

}  // namespace fenwix
