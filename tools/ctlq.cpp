// ctlq: sends, receives and watches ControlMessages on the control queue, for
// tests and for people poking at a running board.
//
//   ctlq send MAILBOX CODE [--value N] [--param N] [--text S]
//   ctlq recv MAILBOX [--timeout MS]
//   ctlq watch MAILBOX [--count N] [--timeout MS]
//   ctlq codes [MAILBOX]
//
// MAILBOX is a name (MBOX_UI, or just UI) or a number; CODE is a name
// (MSG_UI_REC_READY) or a number. The queue key is shifted by
// BOARD_IPC_OFFSET like in every program of the board. A received message is
// printed as one line:
//   mailbox=2000 code=MSG_UI_REC_READY(2048) value=0 param=0 text=""
//
// Exit status: 0 done; 1 failure (queue error, full queue, time-out, or a
// watch that saw fewer than --count messages); 2 bad command line.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/control_message.h"
#include "common/msgq.h"
#include "common/tick.h"

namespace {

using dashcam::ControlMessage;
using dashcam::RecvResult;

constexpr int kOk = 0;
constexpr int kFail = 1;
constexpr int kUsage = 2;

int usage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "ctlq: %s\n", why);
  std::fprintf(stderr,
               "usage: ctlq send MAILBOX CODE [--value N] [--param N] [--text S]\n"
               "       ctlq recv MAILBOX [--timeout MS]\n"
               "       ctlq watch MAILBOX [--count N] [--timeout MS]\n"
               "       ctlq codes [MAILBOX]\n"
               "MAILBOX: MBOX_DISK MBOX_SYSTEM MBOX_EVENT MBOX_AUDIO_REC MBOX_RECORD MBOX_VOICE MBOX_UI or a number\n"
               "CODE: a message name (MSG_UI_REC_READY) or a number\n");
  return kUsage;
}

std::optional<long long> parse_number(std::string_view s) {
  long long v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int32_t> parse_i32(std::string_view s) {
  auto v = parse_number(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// A mailbox: a number (any positive System V type), or a known name, with
// or without its MBOX_ prefix and in any case.
std::optional<int32_t> parse_mailbox(std::string_view s) {
  if (auto n = parse_i32(s)) {
    if (*n <= 0) return std::nullopt;  // the kernel takes only positive types
    return n;
  }
  std::string u = upper(s);
  if (auto m = dashcam::mailbox_from_name(u)) return m;
  return dashcam::mailbox_from_name("MBOX_" + u);
}

std::optional<int32_t> parse_code(std::string_view s) {
  if (auto n = parse_i32(s)) return n;
  std::string u = upper(s);
  auto c = dashcam::msg_code_from_name(u);
  if (!c) c = dashcam::msg_code_from_name("MSG_" + u);
  return c;
}

// The text with quotes, backslashes and bytes outside printable ASCII escaped,
// so one message is always one line.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(*p));
    } else if (*p < 0x20 || *p >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", *p);
      out += b;
    } else {
      out.push_back(static_cast<char>(*p));
    }
  }
  out.push_back('"');
  return out;
}

void print_message(const ControlMessage& m) {
  const char* name = dashcam::msg_code_name(m.code);
  std::printf("mailbox=%d code=%s(%d) value=%d param=%d text=%s\n", m.mailbox, name ? name : "UNKNOWN", m.code,
              m.value, m.param, quoted(m.text).c_str());
  std::fflush(stdout);
}

int open_queue() {
  int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  if (q < 0) std::fprintf(stderr, "ctlq: cannot open the control queue: %s\n", std::strerror(errno));
  return q;
}

// Receives one message within the time-out (negative: wait for ever).
RecvResult receive(int q, int32_t mailbox, int timeout_ms, ControlMessage* m) {
  if (timeout_ms < 0) return dashcam::msgq_recv(q, mailbox, m, false);
  return dashcam::msgq_recv_timeout(q, mailbox, m, timeout_ms);
}

int report_failure(RecvResult r, int32_t mailbox) {
  if (r == RecvResult::Gone)
    std::fprintf(stderr, "ctlq: the control queue was removed\n");
  else
    std::fprintf(stderr, "ctlq: receive on mailbox %d failed: %s\n", mailbox, std::strerror(errno));
  return kFail;
}

struct Options {
  std::optional<int32_t> value, param;
  std::optional<std::string> text;
  std::optional<long long> count, timeout;
};

// Parses "--name VALUE" pairs; `allowed` lists the names the command takes.
bool parse_options(int argc, char** argv, std::string_view allowed, Options* o, std::string* err) {
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.substr(0, 2) != "--" || allowed.find(std::string(a.substr(2)) + " ") == std::string_view::npos) {
      *err = "unexpected argument " + std::string(a);
      return false;
    }
    if (i + 1 >= argc) {
      *err = std::string(a) + " needs a value";
      return false;
    }
    std::string_view v = argv[++i];
    if (a == "--text") {
      o->text = std::string(v);
      continue;
    }
    if (a == "--value" || a == "--param") {
      auto n = parse_i32(v);
      if (!n) {
        *err = std::string(a) + ": not a 32-bit number: " + std::string(v);
        return false;
      }
      (a == "--value" ? o->value : o->param) = n;
      continue;
    }
    auto n = parse_number(v);
    if (!n || *n < 0 || *n > INT32_MAX) {
      *err = std::string(a) + ": not a count of 0 or more: " + std::string(v);
      return false;
    }
    (a == "--count" ? o->count : o->timeout) = n;
  }
  return true;
}

int cmd_send(int argc, char** argv) {
  if (argc < 2) return usage("send needs MAILBOX and CODE");
  auto mbox = parse_mailbox(argv[0]);
  if (!mbox) return usage(("unknown mailbox " + std::string(argv[0])).c_str());
  auto code = parse_code(argv[1]);
  if (!code) return usage(("unknown message code " + std::string(argv[1])).c_str());
  Options o;
  std::string err;
  if (!parse_options(argc - 2, argv + 2, "value param text ", &o, &err)) return usage(err.c_str());
  ControlMessage m{};
  m.mailbox = *mbox;
  m.code = *code;
  m.value = o.value.value_or(0);
  m.param = o.param.value_or(0);
  if (o.text) {
    if (o.text->size() >= sizeof m.text) {
      std::fprintf(stderr, "ctlq: --text is %zu bytes; the record holds at most %zu\n", o.text->size(),
                   sizeof m.text - 1);
      return kUsage;
    }
    std::memcpy(m.text, o.text->data(), o.text->size());
  }
  int q = open_queue();
  if (q < 0) return kFail;
  if (dashcam::msgq_send(q, m) != 0) {
    std::fprintf(stderr, "ctlq: send to mailbox %d failed (message lost): %s\n", m.mailbox,
                 errno == EAGAIN ? "queue full" : std::strerror(errno));
    return kFail;
  }
  return kOk;
}

int cmd_recv(int argc, char** argv) {
  if (argc < 1) return usage("recv needs MAILBOX");
  auto mbox = parse_mailbox(argv[0]);
  if (!mbox) return usage(("unknown mailbox " + std::string(argv[0])).c_str());
  Options o;
  std::string err;
  if (!parse_options(argc - 1, argv + 1, "timeout ", &o, &err)) return usage(err.c_str());
  int q = open_queue();
  if (q < 0) return kFail;
  ControlMessage m{};
  const int timeout = o.timeout ? static_cast<int>(*o.timeout) : -1;
  RecvResult r = receive(q, *mbox, timeout, &m);
  if (r == RecvResult::Ok) {
    print_message(m);
    return kOk;
  }
  if (r == RecvResult::Empty) {
    std::fprintf(stderr, "ctlq: no message for mailbox %d within %d ms\n", *mbox, timeout);
    return kFail;
  }
  return report_failure(r, *mbox);
}

// Without --count a watch runs until --timeout (or for ever); with --count
// it ends after that many messages and fails when the time-out comes first.
int cmd_watch(int argc, char** argv) {
  if (argc < 1) return usage("watch needs MAILBOX");
  auto mbox = parse_mailbox(argv[0]);
  if (!mbox) return usage(("unknown mailbox " + std::string(argv[0])).c_str());
  Options o;
  std::string err;
  if (!parse_options(argc - 1, argv + 1, "count timeout ", &o, &err)) return usage(err.c_str());
  int q = open_queue();
  if (q < 0) return kFail;
  const uint64_t end = o.timeout ? dashcam::mono_ms() + static_cast<uint64_t>(*o.timeout) : 0;
  long long seen = 0;
  while (!o.count || seen < *o.count) {
    int left = -1;
    if (o.timeout) {
      uint64_t now = dashcam::mono_ms();
      left = now >= end ? 0 : static_cast<int>(end - now);
    }
    ControlMessage m{};
    RecvResult r = receive(q, *mbox, left, &m);
    if (r == RecvResult::Ok) {
      print_message(m);
      ++seen;
      continue;
    }
    if (r != RecvResult::Empty) return report_failure(r, *mbox);
    if (!o.count) return kOk;  // the watch ran its time
    std::fprintf(stderr, "ctlq: %lld of %lld messages for mailbox %d within %lld ms\n", seen, *o.count, *mbox,
                 *o.timeout);
    return kFail;
  }
  return kOk;
}

// Lists the message codes (of one mailbox, or all), one per line as
// "NUMBER NAME MAILBOX", in the order of the system's code table.
int cmd_codes(int argc, char** argv) {
  std::optional<int32_t> only;
  if (argc > 1) return usage("codes takes at most one MAILBOX");
  if (argc == 1) {
    only = parse_mailbox(argv[0]);
    if (!only) return usage(("unknown mailbox " + std::string(argv[0])).c_str());
  }
  struct Row {
    const char* name;
    int32_t number, mailbox;
  };
  static constexpr Row kRows[] = {
#define X(name, number, mbox) {#name, number, mbox},
#include "common/msg_codes.def"
#undef X
  };
  for (const Row& r : kRows) {
    if (only && r.mailbox != *only) continue;
    const char* mb = dashcam::mailbox_name(r.mailbox);
    std::printf("%5d %-44s %s(%d)\n", r.number, r.name, mb ? mb : "?", r.mailbox);
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "send") return cmd_send(argc - 2, argv + 2);
  if (cmd == "recv") return cmd_recv(argc - 2, argv + 2);
  if (cmd == "watch") return cmd_watch(argc - 2, argv + 2);
  if (cmd == "codes") return cmd_codes(argc - 2, argv + 2);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    usage();
    return kOk;
  }
  return usage(("unknown command " + std::string(cmd)).c_str());
}
