// Engine services every fenwix module uses: the control-queue wrappers, the
// debug print with its level switches, the tick and sleeps, the command
// runner and the attribute-file readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/control_message.h"
#include "common/tick.h"

namespace fenwix {

using dashcam::ControlMessage;
using dashcam::get_elapsed_ms;
using dashcam::get_tick_ms;

// Control queue. init_message_queues opens both queues once, before any
// thread exists; it returns 1, or 0 with a log line when either queue cannot
// be opened (start-up then ends with a non-zero status).
int init_message_queues();
int control_queue_id();
// 0 on success, -1 on failure (the message is lost; never waits).
int send_control_message(const ControlMessage& msg);
// 76 (bytes received) or -1. Blocking unless `nowait`. A blocking receive
// retries only on EINTR; on a removed queue it returns -1 after a short pause
// so a receiving loop never spins.
int recv_control_message(ControlMessage* msg, int32_t mailbox, bool nowait);
// The same for a message that must not be lost (an event start, the
// recordings' close, the last report): while the queue is full it waits for
// room, up to `wait_ms`. 0, or -1 when it is still full then (or broken).
int send_control_message_wait(const ControlMessage& msg, uint32_t wait_ms);
constexpr uint32_t kMustSendWaitMs = 1000;
// Blocking receive bounded by a time-out: 76, or -1 on time-out or failure.
int recv_control_message_timeout(ControlMessage* msg, int32_t mailbox, int timeout_ms);
int drain_control_messages(int32_t mailbox);
// Sends mailbox + code (value 0); logs "%s:%d::msgsnd error : \n" with
// `src` and `line` on failure. Returns 1 when the message is on the queue,
// -1 when it was lost (full queue or no queue), so a caller can tell.
int send_control_code_from(int32_t mailbox, int32_t code, const char* src, int line);
// The caller's own file gives the tag.
#define send_control_code(mailbox, code) \
  ::fenwix::send_control_code_from((mailbox), (code), ::fenwix::source_tag(__FILE__).c_str(), __LINE__)
// A source file's log tag: its path below fenwix/ without the extension
// ("system/system.app").
std::string source_tag(const char* file);
// The same for a module's own senders: mailbox, code, value, param; same
// log line and result.
int send_control_value_from(int32_t mailbox, int32_t code, int32_t value, int32_t param, const char* src,
                            int line);

// send_control_value_from with the wait of send_control_message_wait.
int send_control_value_wait_from(int32_t mailbox, int32_t code, int32_t value, int32_t param, uint32_t wait_ms,
                                 const char* src, int line);

// Debug print with ten level switches (all off at start).
int set_debug_level(const char* value, const char* level);
bool debug_level_on(int level);
int dbg_printf_src(const char* file, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int dbg_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int sleep_ms(uint32_t ms);

// The running flag: 1 from the start, 0 once a power-off path has switched
// the blending off and stopped capture (the recording side then skips its
// pauses and refuses new event files).
void set_system_alive(int alive);
int get_system_alive();

// Runs an outside program of the device (argument vector, no shell) and
// logs its words. Returns 0 whatever the result, as the device's callers
// expect; run_system_command_status gives the exit status.
int run_system_command(const std::vector<std::string>& argv);
int run_system_command_status(const std::vector<std::string>& argv);

// Attribute files (logical paths). read: at most size-1 bytes, NUL added;
// 0 or -1 (size 0 is an error). write: 1 or 0.
int read_sysfs_file(const char* path, char* buffer, size_t size);
int write_sysfs_file(const char* path, const char* text);

// Attaches a shared-memory segment cockpit created (never creates one);
// nullptr when it is not there.
void* get_shm(int32_t key, size_t size);
void release_shm(void* address);

// Event-number hook of the event, snapshot and camera code; records nothing.
int system_log_event(int event, int value);

}  // namespace fenwix
