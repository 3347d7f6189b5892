// The three ways down: the orderly power-off (MSG_POWER_OFF), the quick one
// (MSG_POWER_OFF_ALL_INSTANTLY) and the close after a fatal signal.
//
// Every way down closes the recordings before it stops the encoder: an event
// writer flushing its last seconds must still get frames. The record-status
// wait is bounded from the start of the close, and the hard limit ends the
// process even when a step hangs.
#include "system/system.app.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tick.h"
#include "encoder/encoder.video.h"
#include "hal/orchard/rsc.h"
#include "record/record.manager.h"
#include "system/system.app.internal.h"
#include "system/system.manager.h"
#include "system/system.modules.h"

namespace fenwix {

using namespace app;

namespace {

std::atomic<bool> g_closing{false};

// The recordings' close must not be lost: a control queue filled with
// reports cockpit has not read refuses the message, and the file would stay
// open (and unindexed) until the exit limit ends the process.
void send_record_close_for_shutdown(int line) {
  if (send_control_value_wait_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CLOSE, 0, 0, kMustSendWaitMs, kSrc, line) ==
      1)
    return;
  std::printf("[SYSTEM] control queue full: closing the recordings directly\n");
  record_manager_request_close();
}

// The last report, tried again for a while when the queue is full, so that a
// cockpit that reads late still learns the engine is down.
void send_closed_report() {
  ControlMessage r{};
  r.mailbox = dashcam::MBOX_UI;
  r.code = dashcam::MSG_UI_CLOSED_FENWIX;
  const uint64_t until = dashcam::mono_ms() + kClosedReportRetryMs;
  while (send_control_message(r) != 0) {
    if (errno != EAGAIN || dashcam::mono_ms() >= until) {
      std::printf("[SYSTEM] MSG_UI_CLOSED_FENWIX not sent: %s\n", std::strerror(errno));
      return;
    }
    sleep_ms(20);
  }
}

bool begin_close() {
  bool expected = false;
  return g_closing.compare_exchange_strong(expected, true);
}

// A second way down while one is under way: wait for the first to end the
// process (the hard limit covers a hang).
[[noreturn]] void wait_for_other_close() {
  for (;;) sleep_ms(1000);
}

// Waits for the record status to reach 0 until `deadline` (monotonic ms),
// polling every `step_ms`. Returns the last status.
int wait_record_closed(uint64_t deadline, uint32_t step_ms) {
  int st = record_status();
  while (st != 0 && dashcam::mono_ms() < deadline) {
    sleep_ms(step_ms);
    st = record_status();
  }
  return st;
}

void stop_encoder_for_close() {
  encoder_stop_all();
  std::printf("[%s:%d] close capture/encoder, and power off rear camera\n", "SystemPowerOff", __LINE__);
}

// The end of every way down. The module threads still run here, so the
// static destructors that exit() would run must not: one of them waiting on
// a lock or a condition a module thread holds hangs the process until the
// hard limit. quick_exit runs only the leak report and ends.
// Nothing the engine owns stays in the queue after it: what the close sent
// to modules not built yet, and close messages a module ended before reading.
void drain_engine_mailboxes() {
  drain_unread_mailboxes();
  for (int32_t box : {dashcam::MBOX_DISK, dashcam::MBOX_SYSTEM, dashcam::MBOX_EVENT, dashcam::MBOX_AUDIO_REC,
                      dashcam::MBOX_RECORD, dashcam::MBOX_VOICE}) {
    ControlMessage m{};
    int n = 0;
    while (recv_control_message(&m, box, true) > 0) ++n;
    if (n > 0) std::printf("[SYSTEM] %d record(s) for mailbox %d left unread at exit: dropped\n", n, box);
  }
}

[[noreturn]] void finish_exit() {
  drain_engine_mailboxes();
  std::fflush(stdout);
  std::fflush(stderr);
  restore_default_signals();
  std::quick_exit(0);
}

// The start of every way down: one close at a time, the hard limit armed,
// the GUI's blending off and the running flag down. Returns the start of
// the close (monotonic ms), from which the record-status wait is bounded.
uint64_t start_close() {
  if (!begin_close()) wait_for_other_close();
  arm_exit_limit();
  const uint64_t start = dashcam::mono_ms();
  hal_display_alphablend_set_onoff(0);
  set_system_alive(0);
  return start;
}

// The wait for the recordings to close, logged when it ran out.
void wait_recordings_closed(uint64_t start) {
  const int st = wait_record_closed(start + kCloseWaitMs, 1);
  if (st != 0) std::printf("[SYSTEM] record status %#x after %u ms, going on\n", st, kCloseWaitMs);
}

}  // namespace

void SystemPowerOff(int how) {
  const uint64_t start = start_close();
  send_mbox(dashcam::MBOX_VOICE, dashcam::MSG_VOICE_CLOSE, 0, 0, __LINE__);
  send_record_close_for_shutdown(__LINE__);
  send_mbox(dashcam::MBOX_DISK, dashcam::MSG_DISK_MAN_CLOSE, 0, 0, __LINE__);
  std::printf("[SYSTEM] Waiting for recording module closing\n");
  wait_recordings_closed(start);
  if (how == 2) stop_encoder_for_close();
  std::printf("[SYSTEM] Recorder  closing\n");
  run_system_command({"/bin/sync"});
  send_closed_report();
  finish_exit();
}

void SystemPowerOffInstantly(int how) {
  const uint64_t start = start_close();
  send_record_close_for_shutdown(__LINE__);
  send_mbox(dashcam::MBOX_DISK, dashcam::MSG_DISK_MAN_CLOSE, 0, 0, __LINE__);
  std::printf("[SYSTEM] Waiting for recording module closing : record:%#x\n", record_status());
  int st = wait_record_closed(start + kCloseWaitMs, 100);
  std::printf("[SYSTEM] Waiting for recording module closing : record:%#x\n", st);
  if (how == 2) stop_encoder_for_close();
  run_system_command({"/bin/sync"});
  finish_exit();
}

void SystemSignalShutdown() {
  std::printf("[%s:%d] [SYSTEM] Recorder  SIGNAL\n", __func__, __LINE__);
  const uint64_t start = start_close();
  send_mbox(dashcam::MBOX_VOICE, dashcam::MSG_VOICE_CLOSE, 0, 0, __LINE__);
  send_record_close_for_shutdown(__LINE__);
  wait_recordings_closed(start);
  stop_encoder_for_close();
  std::printf("[%s:%d] [SYSTEM] Recorder  closing\n", __func__, __LINE__);
  run_system_command({"/bin/sync"});
  finish_exit();
}

}  // namespace fenwix
