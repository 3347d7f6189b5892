// The one record of the control queue, the mailboxes, the message codes and
// the System V keys shared by cockpit and fenwix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dashcam {

// Mailboxes: the System V message type names the receiving thread.
enum Mailbox : int32_t {
  MBOX_DISK = 100,
  MBOX_SYSTEM = 200,
  MBOX_EVENT = 300,
  MBOX_AUDIO_REC = 500,
  MBOX_RECORD = 600,
  MBOX_VOICE = 1900,
  MBOX_UI = 2000,
};

// Message codes. A number that travels both ways (2000, 2031, 2032, 2038,
// 2040) has one name, used for the command and for the report.
enum MsgCode : int32_t {
#define X(name, number, mbox) name = number,
#include "common/msg_codes.def"
#undef X
};

// Queue and shared-memory keys as the device names them; on the simulated
// board board::ipc_key() shifts them so that test runs do not meet.
constexpr int32_t MSGQ_CONTROL_KEY = 4753;
constexpr int32_t MSGQ_AUX_KEY = 8888;
constexpr int32_t SHM_OVERLAY_KEY = 1577;
constexpr int32_t SHM_LANE_KEY = 1588;
constexpr int32_t SHM_CAPTURE_KEY = 2580;
constexpr int32_t SHM_RTSP_KEY = 1234;

constexpr size_t SHM_OVERLAY_SIZE = 36;
constexpr size_t SHM_LANE_SIZE = 364;
constexpr size_t SHM_CAPTURE_SIZE = 1920 * 1080 * 2;

// The record after the System V type word: 76 bytes, little-endian, fields
// back to back. On the wire the type word is a long (8 bytes on a 64-bit
// host), so the struct the kernel sees is ControlMessageWire below.
struct ControlBody {
  int32_t code;
  char text[64];
  int32_t value;
  int32_t param;
};
static_assert(sizeof(ControlBody) == 76, "control record body is 76 bytes");
static_assert(offsetof(ControlBody, code) == 0);
static_assert(offsetof(ControlBody, text) == 4);
static_assert(offsetof(ControlBody, value) == 68);
static_assert(offsetof(ControlBody, param) == 72);

constexpr size_t CONTROL_MSG_SIZE = sizeof(ControlBody);

// The record as the programs use it: mailbox plus body.
struct ControlMessage {
  int32_t mailbox = 0;
  int32_t code = 0;
  char text[64] = {};
  int32_t value = 0;
  int32_t param = 0;
};

// What msgsnd/msgrcv take: the long type, then the 76-byte body.
struct ControlMessageWire {
  long mtype;
  ControlBody body;
};

// Name of a code ("MSG_UI_REC_READY"); for a number used both ways, the
// mailbox picks the meaning. Unknown codes give nullptr.
const char* msg_code_name(int32_t code);
// Code for a name, or for a decimal number given as text.
std::optional<int32_t> msg_code_from_name(std::string_view name);
// The mailbox a code is normally sent to, or 0 when the code is unknown.
int32_t msg_code_default_mailbox(int32_t code);
const char* mailbox_name(int32_t mailbox);
std::optional<int32_t> mailbox_from_name(std::string_view name);

}  // namespace dashcam
