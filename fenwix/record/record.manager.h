// Record manager: the mode word (driving/parking and which files are being
// written), mailbox 600, the recording threads that feed the continuous and
// event writers from the encoder's data queue, and the reports to cockpit.
//
// It calls the AVI writers (record.write_avi1*.h) and the data queue's pop
// clients by name; the ACC state is SystemConfig's Run.nAcc, the voice
// setting Record.bAudio of camera 0, the cameras MAX_CAMERA_CHANNEL, and a
// power-off under way the system's running flag. With RecMan.bAVI off the
// state machine runs and reports without writing (a unit that records
// nothing).
#pragma once

#include <cstdint>

#include "encoder/fsh.h"
#include "system/system.modes.h"

namespace fenwix {

struct RecordSettings {
  int sub_stream = 0;     // RecMan.bSubStream
  int avi_enabled = 1;    // RecMan.bAVI
  int voice = 1;          // Record.bAudio of channel 0
  int network_mode = 0;   // DeviceConfig NETWORK "enable"
  int camera_count = 1;   // MAX_CAMERA_CHANNEL
  // How long the end-of-event flush may take before the manager ends the
  // event file itself.
  int flush_bound_ms = 12000;
};

// Read by init_recoding (record.module.cpp takes them from config.dat and
// the device description).
void record_manager_set_settings(const RecordSettings& s);

// Set-up; 1, or 0 when t_record_manager could not start. An allocation
// failure aborts the program, as the device does.
int init_recoding();
// Stops every thread of the manager and frees it (tests; the device never
// tears the manager down).
void deinit_recoding();

uint32_t get_record_status();
uint32_t get_system_mode();
int is_recording();
int is_event_recording();
int record_manager_exists();
int get_voice_record();
int get_record_switching();
void set_record_switching(int busy);
// The same without the 250 ms pause (tests and the switch's own clear).
void set_record_switching_nowait(int busy);
uint32_t record_manager_mode();
uint32_t record_manager_event_end();
// The kinds of the event file being written (0: none).
uint32_t record_manager_event_kind();
int record_manager_camera_count();
// Has the manager's thread close the recordings at its next turn (within
// 200 ms), as MSG_RECORD_CLOSE does, without going through the control queue.
void record_manager_request_close();
int record_manager_network_mode();

int send_record_ready();
// kind: the event kinds; trigger_ms: the trigger's board time (ms since
// 1970, 0 = unknown), for the pre-event rewind by time.
int send_record_event_start(uint32_t kind = 0, int64_t trigger_ms = 0);
// value 0: the file ends with the entries past end_t (board-clock seconds,
// the event's end); 1: at the next entry.
int send_record_event_stop(int32_t value, int32_t end_t = 0);
int send_record_change_mode(uint32_t mode);
int send_record_close();

void apply_voice_record(int on);
void reset_system_mode();

// The board clock stepped by delta_s (the event writer sees it in the
// frames' times); new_frame_s is the first frame time on the new clock. The
// flushing event's end moves along, unless the event began after the step
// (its pre-event frames reach back over it): its times are on the new clock
// already.
void record_manager_time_jumped(int32_t delta_s, int64_t new_frame_s);
// The sum of the steps seen so far, in seconds, and the first frame time on
// the clock after the last one: the event manager follows them to move its
// running event along.
int64_t record_clock_steps();
int64_t record_last_step_frame_s();

// Header dump for debugging ("FSH" when label is null).
void dump_fsh(const uint8_t* fsh, const char* label);

}  // namespace fenwix
