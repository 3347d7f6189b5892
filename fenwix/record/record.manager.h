// Record manager: the mode word (driving/parking and which files are being
// written), mailbox 600, the recording threads that feed the continuous and
// event writers from the encoder's data queue, and the reports to cockpit.
//
// The writers and the data queue are reached through two small tables,
// installed before init_recoding: the writers (open/close/write for the
// continuous file, the same for the event file) and its environment (the
// data-queue pop clients, the encoder's mode switch, the ACC field and the
// running flag); record.module.cpp installs the engine's. Missing entries are skipped, so the state machine runs and
// reports even on a unit that records nothing.
#pragma once

#include <cstdint>

#include "encoder/fsh.h"
#include "system/system.modes.h"

namespace fenwix {


// Writer operations. The write ones take the 72-byte header copy (possibly
// with its channel renumbered) and the whole entry; 1 = handled.
struct RecordWriterOps {
  void (*open)() = nullptr;
  void (*close)() = nullptr;
  int (*write)(const uint8_t* fsh, const uint8_t* entry) = nullptr;
  // kind: the event kinds of the file to open (never 0: an event whose kind
  // was lost is filed as an event, not as a parking motion file).
  void (*open_event)(uint32_t kind) = nullptr;
  void (*close_event)() = nullptr;
  int (*write_event)(const uint8_t* fsh, const uint8_t* entry) = nullptr;
  void (*set_event_type)(uint32_t flags) = nullptr;
};

// Who reads through a pop client (the data queue treats them differently).
enum RecordClientRole : int { ROLE_CONTINUOUS = 0, ROLE_EVENT = 1, ROLE_NETWORK = 2 };

struct RecordEnvironment {
  int (*pop_create)(uint32_t channel_mask, int role) = nullptr;  // client id or -1
  int (*pop_close)(int id) = nullptr;
  int (*pop_reset)(int id) = nullptr;
  // The event rewind by the trigger's time (board ms since 1970); when
  // missing, or without a trigger time, pop_reset is used.
  int (*pop_reset_at)(int id, int64_t trigger_ms) = nullptr;
  // Copies the next entry into buf; its length (0: none).
  uint32_t (*pop)(int id, uint8_t* buf, uint32_t size) = nullptr;
  // Network record mode 1: the continuous thread's copy for the streamer.
  int (*push_rtsp)(const uint8_t* fsh, const uint8_t* entry) = nullptr;
  void (*encoder_apply_mode)(int driving) = nullptr;
  int (*get_acc)() = nullptr;           // ACC field of SystemConfig
  int (*system_alive)() = nullptr;      // 0 once a power-off began
  void (*save_voice)(int on) = nullptr; // Record.bAudio of channel 0
  // MAX_CAMERA_CHANNEL as the camera plan last set it; read at every start
  // of recording (ready, mode change), since a capture restart changes it.
  int (*camera_count)() = nullptr;
  // Wakes every pop waiting for encoder output (a close must not wait for it).
  void (*wake_pops)() = nullptr;
};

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

void record_manager_set_writers(const RecordWriterOps& ops);
// The platform side on the engine's own data queue and encoder.
RecordEnvironment record_environment_data_queue();
void record_manager_set_environment(const RecordEnvironment& p);
void record_manager_set_settings(const RecordSettings& s);
// ACC state used when no get_acc is installed (the system loop stores it).
void record_manager_set_acc(int on);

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
