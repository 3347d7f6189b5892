// Thin wrappers over the System V control queue, used by both programs.
// Sends never wait (a full queue loses the message); receives are typed by
// mailbox, take only whole 76-byte records and retry only on EINTR.
#pragma once

#include "common/control_message.h"

namespace dashcam {

// Opens (creating when needed) the queue with the given device key, shifted
// for the simulated board, mode board::kIpcMode. Returns the id or -1.
int msgq_open(int32_t device_key);

// Sends one record with IPC_NOWAIT. Returns 0 or -1 (errno set).
int msgq_send(int qid, const ControlMessage& msg);

enum class RecvResult { Ok, Empty, Gone, Error };

// Receives the oldest record for `mailbox`. Blocking unless `nowait`.
// A record of the wrong length is dropped with a log line and the receive
// goes on; the text is always NUL-terminated. Gone means the queue was
// removed (EIDRM/EINVAL): a blocking loop must stop then, not spin. A
// mailbox of 0 or below is refused (Error, EINVAL): it would not be typed.
RecvResult msgq_recv(int qid, int32_t mailbox, ControlMessage* out, bool nowait);

// Receives for at most timeout_ms (polling the queue); Empty on time-out.
RecvResult msgq_recv_timeout(int qid, int32_t mailbox, ControlMessage* out, int timeout_ms);

// Throws away every waiting record of a mailbox.
void msgq_drain(int qid, int32_t mailbox);

}  // namespace dashcam
