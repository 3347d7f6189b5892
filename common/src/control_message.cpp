// Name tables for the message codes and mailboxes.
#include "common/control_message.h"

#include <charconv>
#include <cstring>

namespace dashcam {
namespace {

// Translates between numbers and names by walking two constant tables from the top, the code table
// being built from the same list as the MsgCode enum. Lookups by name fall back to parse_int, so
// decimal text is accepted even for a number that has no row.
struct CodeRow {
  const char* name;
  int32_t code;
  int32_t mailbox;
};

constexpr CodeRow kCodes[] = {
#define X(name, number, mbox) {#name, number, mbox},
#include "common/msg_codes.def"
#undef X
};

struct MailboxRow {
  const char* name;
  int32_t number;
};

constexpr MailboxRow kMailboxes[] = {
    {"MBOX_DISK", MBOX_DISK},   {"MBOX_SYSTEM", MBOX_SYSTEM}, {"MBOX_EVENT", MBOX_EVENT},
    {"MBOX_AUDIO_REC", MBOX_AUDIO_REC}, {"MBOX_RECORD", MBOX_RECORD},
    {"MBOX_VOICE", MBOX_VOICE}, {"MBOX_UI", MBOX_UI},
};

// The whole text must be a number that fits 32 bits: "7012" gives 7012, while "70x", "+5" and ""
// give nothing.
std::optional<int32_t> parse_int(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The first row with the number wins, so row order matters where two names share one.
const char* msg_code_name(int32_t code) {
  for (const auto& r : kCodes)
    if (r.code == code) return r.name;
  return nullptr;
}

std::optional<int32_t> msg_code_from_name(std::string_view name) {
  for (const auto& r : kCodes)
    if (name == r.name) return r.code;
  return parse_int(name);
}

int32_t msg_code_default_mailbox(int32_t code) {
  for (const auto& r : kCodes)
    if (r.code == code) return r.mailbox;
  return 0;
}

const char* mailbox_name(int32_t mailbox) {
  for (const auto& r : kMailboxes)
    if (r.number == mailbox) return r.name;
  return nullptr;
}

std::optional<int32_t> mailbox_from_name(std::string_view name) {
  for (const auto& r : kMailboxes)
    if (name == r.name) return r.number;
  return parse_int(name);
}

}  // namespace dashcam
