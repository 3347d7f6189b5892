// The control queue in the user interface.
#include "SystemMsgQ.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "common/msgq.h"

using dashcam::ControlMessage;

namespace {

enum class Heading { Recorder, Player, Ldws };

// How a report becomes an event: the status word, then the value: none, the
// message's own value as decimal text, or a fixed word.
struct Report {
  int32_t code;
  Heading heading;
  const char* status;
  bool numericValue;
  const char* fixedValue;
  const char* logLine;
};

// The first row with a matching code wins, and numericValue takes precedence over fixedValue. A
// player position of 1200 becomes status "pos" with value "1200", while an event end becomes
// status "rec" with the fixed value "evtend". A row without a log line is forwarded silently.
constexpr Report kReports[] = {
    {dashcam::MSG_UI_ACC_NOTEQUAL, Heading::Recorder, "accnotequal", false, nullptr, "MSG_UI_ACC_NOTEQUAL"},
    {dashcam::MSG_UI_REC_STOP_CFM, Heading::Recorder, "stopcfm", false, nullptr, "MSG_UI_REC_STOP_CFM"},
    {dashcam::MSG_UI_REC_RESTART_CFM, Heading::Recorder, "startcfm", false, nullptr, "MSG_UI_REC_RESTART_CFM"},
    {dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, Heading::Recorder, "rrestartcfm", false, nullptr,
     "MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM"},
    {dashcam::MSG_UI_SWITCH_PARK_CFM, Heading::Recorder, "parking", false, nullptr, "MSG_UI_SWITCH_PARK_CFM"},
    {dashcam::MSG_UI_SWITCH_NOR_CFM, Heading::Recorder, "drive", false, nullptr, "MSG_UI_SWITCH_NOR_CFM"},
    {dashcam::MSG_UI_PLAYER_CHANNEL, Heading::Player, "switch", true, nullptr, nullptr},
    {dashcam::MSG_UI_PLAYER_END, Heading::Player, "stop", false, nullptr, nullptr},
    {dashcam::MSG_UI_PLAYER_QUIT, Heading::Player, "quit", false, nullptr, nullptr},
    {dashcam::MSG_UI_PLAYER_POS, Heading::Player, "pos", true, nullptr, nullptr},
    {dashcam::MSG_UI_PLAYER_FPS, Heading::Player, "fps", true, nullptr, nullptr},
    {dashcam::MSG_UI_PLAYER_FRAMES, Heading::Player, "frames", true, nullptr, nullptr},
    {dashcam::MSG_UI_PLAYER_CAPTURE_CFM, Heading::Player, "capture", true, nullptr, nullptr},
    {dashcam::MSG_UI_DISK_READONLY, Heading::Recorder, "readonly", false, nullptr, "MSG_UI_DISK_READONLY"},
    {dashcam::MSG_UI_REC_READY, Heading::Recorder, "ready", false, nullptr, "MSG_UI_REC_READY"},
    {dashcam::MSG_UI_REC_NOR, Heading::Recorder, "rec", false, "nor", nullptr},
    {dashcam::MSG_UI_REC_NOR_END, Heading::Recorder, "rec", false, "norend", nullptr},
    {dashcam::MSG_UI_REC_MOT, Heading::Recorder, "rec", false, "mot", nullptr},
    {dashcam::MSG_UI_REC_MOT_END, Heading::Recorder, "rec", false, "motend", nullptr},
    {dashcam::MSG_UI_REC_EVT, Heading::Recorder, "rec", false, "evt", nullptr},
    {dashcam::MSG_UI_REC_EVT_END, Heading::Recorder, "rec", false, "evtend", nullptr},
    {dashcam::MSG_UI_REC_CAP_END, Heading::Recorder, "rec", false, "capend", nullptr},
    {dashcam::MSG_LDWS_ENABLE, Heading::Ldws, "ldenable", true, nullptr, nullptr},
    {dashcam::MSG_LDWS_WARNING, Heading::Ldws, "ldwarning", true, nullptr, nullptr},
};

const char* heading_text(Heading h) {
  switch (h) {
    case Heading::Recorder:
      return "VONKINPUTEVENT.RECORDER";
    case Heading::Player:
      return "VONKINPUTEVENT.PLAYER";
    case Heading::Ldws:
      return "VONKINPUTEVENT.LDWS";
  }
  return "";
}

}  // namespace

SystemMsgQ::SystemMsgQ() : MMSThread("MMSThread", 0, true) {}

SystemMsgQ::~SystemMsgQ() {
  // The thread normally sits in a blocking receive, so it is cancelled first and then given up to
  // 2 s to finish while the queue members still exist.
  if (isRunning()) {
    cancel();
    wait(2000);
  }
}

bool SystemMsgQ::openQ() {
  controlQ_ = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  auxQ_ = dashcam::msgq_open(dashcam::MSGQ_AUX_KEY);
  return true;
}

// Turns the queue layer's result into the return value and errno that callers test. threadMain
// depends on EIDRM to tell a removed queue from a failure worth retrying. A plain error sets no
// errno here and leaves it as it stands.
int SystemMsgQ::recvQ(ControlMessage* msg, int32_t mailbox, bool nowait) {
  switch (dashcam::msgq_recv(controlQ_, mailbox, msg, nowait)) {
    case dashcam::RecvResult::Ok:
      return static_cast<int>(dashcam::CONTROL_MSG_SIZE);
    case dashcam::RecvResult::Empty:
      errno = ENOMSG;
      return -1;
    case dashcam::RecvResult::Gone:
      errno = EIDRM;
      return -1;
    case dashcam::RecvResult::Error:
      break;
  }
  return -1;
}

int SystemMsgQ::putQ(const ControlMessage& msg) { return dashcam::msgq_send(controlQ_, msg); }

void SystemMsgQ::sendLocked(const ControlMessage& msg, int line) {
  // rc lives outside the locked block so that the error is printed after the mutex is released and
  // a slow stderr does not hold up other senders. The line number passed in tells sendQ and
  // sendQText apart, since both print the same name.
  int rc;
  {
    std::lock_guard<std::mutex> lk(sendMutex_);
    rc = putQ(msg);
  }
  if (rc != 0) std::fprintf(stderr, "[%s:%d] msgsnd error\r\n\033[0m", "sendQ", line);
}

void SystemMsgQ::sendQ(int32_t mailbox, int32_t code, int32_t value) {
  ControlMessage m;
  m.mailbox = mailbox;
  m.code = code;
  m.value = value;
  sendLocked(m, __LINE__);
}

void SystemMsgQ::sendQText(int32_t mailbox, int32_t code, const std::string& text) {
  ControlMessage m;
  // The comparison is >= because the NUL needs a place too: with the 64-byte field 63 characters
  // fit and 64 are refused. The copy below takes size + 1 bytes and so includes the NUL.
  if (text.size() >= sizeof m.text) {
    CLOG("text of %zu bytes does not fit the message: not sent", text.size());
    return;
  }
  m.mailbox = mailbox;
  m.code = code;
  std::memcpy(m.text, text.c_str(), text.size() + 1);
  sendLocked(m, __LINE__);
}

void SystemMsgQ::sendBlendIfChanged(uint8_t value, std::atomic<uint8_t>& cache) {
  // The exchange stores the new value and returns the old one in a single step, so when two
  // threads bring the same new value only one of them sends. The cache changes before the send and
  // does not depend on its success.
  if (cache.exchange(value) == value) return;
  sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_BLEND, value);
}

// Works only on its arguments, so it can be called without a queue or a running thread. *logLine
// is set in every case, also when the result is false: MSG_UI_CLOSED_FENWIX gives a log line but
// no event.
bool SystemMsgQ::reportEvent(const ControlMessage& msg, MMSEvent* out, const char** logLine) {
  *logLine = msg.code == dashcam::MSG_UI_CLOSED_FENWIX ? "MSG_UI_CLOSED_FENWIX" : nullptr;
  for (const Report& r : kReports) {
    if (r.code != msg.code) continue;
    *logLine = r.logLine;
    out->setHeading(heading_text(r.heading));
    out->setData("status", r.status);
    if (r.numericValue)
      out->setData("value", std::to_string(msg.value));
    else if (r.fixedValue)
      out->setData("value", r.fixedValue);
    return true;
  }
  return false;
}

void SystemMsgQ::threadMain() {
  CLOG("SystemMsgQ Running");
  while (!getQuit()) {
    ControlMessage msg;
    // This receive blocks, so the quit flag is looked at only between messages. Ending the thread
    // from outside takes a message or a cancel.
    if (recvQ(&msg, dashcam::MBOX_UI, false) < 1) {
      // A removed queue would fail at once for ever: stop instead of spin.
      if (errno == EIDRM) {
        CLOG("control queue removed");
        return;
      }
      // Failures other than a removed queue are treated as passing, and the receive is simply
      // tried again.
      continue;
    }
    MMSEvent ev;
    const char* line = nullptr;
    const bool makes_event = reportEvent(msg, &ev, &line);
    if (line) CLOG("%s", line);
    // The quit flag ends the loop instead of a return, so control reaches the SHUTDOWN event
    // below. The return for a removed queue leaves without posting it.
    if (msg.code == dashcam::MSG_UI_CLOSED_FENWIX) setQuit(true);
    if (makes_event) ev.send();
  }
  MMSEvent("VONKINPUTEVENT.SHUTDOWN").send();
}
