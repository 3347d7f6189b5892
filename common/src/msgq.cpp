// System V control-queue wrappers.
#include "common/msgq.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/ipc.h"
#include "common/tick.h"

namespace dashcam {
namespace {

// Large enough for any record a stray sender might put on the queue, so an
// oversized one can be taken off (and dropped) instead of wedging a mailbox.
struct RawWire {
  // The kernel's message layout needs the type first, as a long. The size given to msgrcv counts
  // only the data after it.
  long mtype;
  char data[8192];
};

void to_message(const ControlBody& b, long mtype, ControlMessage* out) {
  out->mailbox = static_cast<int32_t>(mtype);
  out->code = b.code;
  std::memcpy(out->text, b.text, sizeof out->text);
  // A sender may have filled the whole array, so the end is forced before anyone reads it as a
  // string.
  out->text[sizeof out->text - 1] = '\0';
  out->value = b.value;
  out->param = b.param;
}

}  // namespace

// Opens the queue if the key has one and creates it otherwise; -1 means failure, with errno set.
int msgq_open(int32_t device_key) {
  return msgget(board::ipc_key(device_key), IPC_CREAT | board::kIpcMode);
}

int msgq_send(int qid, const ControlMessage& msg) {
  ControlMessageWire w{};
  w.mtype = msg.mailbox;
  w.body.code = msg.code;
  std::memcpy(w.body.text, msg.text, sizeof w.body.text);
  w.body.text[sizeof w.body.text - 1] = '\0';
  w.body.value = msg.value;
  w.body.param = msg.param;
  // The mailbox number serves as the System V message type, which must be positive.
  if (w.mtype <= 0) {
    errno = EINVAL;
    return -1;
  }
  // With IPC_NOWAIT a full queue fails at once with EAGAIN instead of blocking the sender.
  return msgsnd(qid, &w, CONTROL_MSG_SIZE, IPC_NOWAIT);
}

RecvResult msgq_recv(int qid, int32_t mailbox, ControlMessage* out, bool nowait) {
  // Type 0 or below would take other mailboxes' messages.
  if (mailbox <= 0) {
    errno = EINVAL;
    return RecvResult::Error;
  }
  RawWire raw;
  for (;;) {
    // MSG_NOERROR cuts a record larger than the buffer; without it the call would fail and leave
    // the record on the queue.
    ssize_t n = msgrcv(qid, &raw, sizeof raw.data, mailbox, MSG_NOERROR | (nowait ? IPC_NOWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOMSG) return RecvResult::Empty;
      if (errno == EIDRM || errno == EINVAL) return RecvResult::Gone;
      return RecvResult::Error;
    }
    // A record of the wrong size has already been taken off, so the loop goes on to the next one.
    // Without waiting, it ends in Empty when none is left.
    if (static_cast<size_t>(n) != CONTROL_MSG_SIZE) {
      std::fprintf(stderr, "[common/msgq:%d] dropped a record of %zd bytes on mailbox %d (expected %zu)\n",
                   __LINE__, n, mailbox, CONTROL_MSG_SIZE);
      continue;
    }
    ControlBody body;
    std::memcpy(&body, raw.data, sizeof body);
    to_message(body, raw.mtype, out);
    return RecvResult::Ok;
  }
}

// Polls every 2 ms or so, since msgrcv has no timeout of its own. The queue is tried before the
// clock, so a zero or negative timeout still makes one attempt.
RecvResult msgq_recv_timeout(int qid, int32_t mailbox, ControlMessage* out, int timeout_ms) {
  const uint64_t end = mono_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    RecvResult r = msgq_recv(qid, mailbox, out, true);
    if (r != RecvResult::Empty) return r;
    if (mono_ms() >= end) return RecvResult::Empty;
    timespec ts{0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// Removes this mailbox's messages only. Any result but Ok ends the loop, so a removed queue cannot
// keep it spinning.
void msgq_drain(int qid, int32_t mailbox) {
  ControlMessage m;
  while (msgq_recv(qid, mailbox, &m, true) == RecvResult::Ok) {
  }
}

}  // namespace dashcam
