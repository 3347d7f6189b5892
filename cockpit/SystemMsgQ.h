// cockpit's end of the control queue. Every send of the program goes through
// one object under its send mutex; its thread takes every report of mailbox
// 2000 (MBOX_UI) and posts it as a framework event with the heading
// "VONKINPUTEVENT.RECORDER", ".PLAYER" or ".LDWS" and the data "status" and,
// where the code has one, "value". MSG_UI_CLOSED_FENWIX ends the thread,
// which then posts "VONKINPUTEVENT.SHUTDOWN".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/control_message.h"
#include "mms.h"

class SystemMsgQ : public MMSThread {
 public:
  SystemMsgQ();
  // Ends a receiving thread before the members it uses go (the device never
  // destroys it; tests do).
  ~SystemMsgQ() override;

  // Opens (creates) the control and auxiliary queues. Always true: a queue
  // that cannot be had shows as failed sends and receives.
  bool openQ();
  // One receive of a record for `mailbox`; the record's size (76) or -1 with
  // errno (ENOMSG: nothing waiting with nowait; EIDRM: the queue is gone).
  int recvQ(dashcam::ControlMessage* msg, int32_t mailbox, bool nowait);
  // One non-blocking send; 0 or -1 (errno set).
  int putQ(const dashcam::ControlMessage& msg);
  // Sends code and value to a mailbox under the send mutex; a failure is
  // logged ("msgsnd error") and the message lost.
  void sendQ(int32_t mailbox, int32_t code, int32_t value);
  // As sendQ with the text field instead of the value. A text that does not
  // fit the 64-byte field (with its NUL) is refused with a log line rather
  // than cut into another file's name.
  void sendQText(int32_t mailbox, int32_t code, const std::string& text);
  // MSG_UI_SET_BLEND to the system loop only when `value` differs from the
  // cache, which then holds it.
  void sendBlendIfChanged(uint8_t value, std::atomic<uint8_t>& cache);
  void setSendState(int flag) { sendState_ = flag; }

  void threadMain() override;

  // The event a report becomes: false for the codes that make none (every
  // code the table does not name, and MSG_UI_CLOSED_FENWIX). *logLine is
  // the debug line the code logs first, or nullptr.
  static bool reportEvent(const dashcam::ControlMessage& msg, MMSEvent* out, const char** logLine);

  const std::string ctrlName = "SystemMsgQ";

 private:
  void sendLocked(const dashcam::ControlMessage& msg, int line);

  std::atomic<int> sendState_{1};
  std::mutex sendMutex_;
  std::atomic<int> controlQ_{-1};
  std::atomic<int> auxQ_{-1};
};
