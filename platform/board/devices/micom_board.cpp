// The board's power microcontroller on a pseudo-terminal (see micom_board.h).
#include "devices/micom_board.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "board/journal.h"
#include "board/node.h"
#include "board/paths.h"
#include "common/micom.h"
#include "devices/peer_files.h"
#include "common/tick.h"

namespace devices {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockPath = "/board/micom/lock";
constexpr int kSplitGapMs = 30;
constexpr uint64_t kTempGraceMs = 30000;

const char* onoff(bool on) { return on ? "on" : "off"; }

std::string state_text(const MicomState& s) {
  char raw[16] = "-";
  if (s.tempRaw >= 0) std::snprintf(raw, sizeof raw, "0x%04X", s.tempRaw);
  char buf[384];
  std::snprintf(buf, sizeof buf,
                "acc %s\next-power %s\nvolt %.3f\ntemp %.3f\ntemp-raw %s\nkey %s\npower-key %s\nsilent %s\n"
                "bad-checksum %s\nbad-id %s\nshort %s\nsplit %s\n",
                onoff(s.acc), onoff(s.jack), s.volts, s.celsius, raw, s.key.empty() ? "-" : s.key.c_str(),
                onoff(s.powerKeyHeld), onoff(s.silent), onoff(s.badChecksum), onoff(s.badId), onoff(s.shortFrame),
                onoff(s.split));
  return buf;
}

// "-" (none), or 0..0xFFFF in hex ("0xFFF8") or decimal.
bool parse_raw(const std::string& v, int* out) {
  if (v == "-") {
    *out = -1;
    return true;
  }
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 0);
  if (end == v.c_str() || *end != '\0' || n < 0 || n > 0xFFFF) return false;
  *out = static_cast<int>(n);
  return true;
}

bool parse_onoff(const std::string& v, bool* out) {
  if (v == "on" || v == "1") *out = true;
  else if (v == "off" || v == "0") *out = false;
  else return false;
  return true;
}

bool parse_number(const std::string& v, double lo, double hi, double* out) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0' || !(d >= lo && d <= hi)) return false;
  *out = d;
  return true;
}

// One setting into s; false when the name or value is not known.
bool apply(MicomState& s, const std::string& what, const std::string& value) {
  if (what == "acc") return parse_onoff(value, &s.acc);
  if (what == "ext-power") return parse_onoff(value, &s.jack);
  if (what == "silent") return parse_onoff(value, &s.silent);
  if (what == "bad-checksum") return parse_onoff(value, &s.badChecksum);
  if (what == "split") return parse_onoff(value, &s.split);
  if (what == "bad-id") return parse_onoff(value, &s.badId);
  if (what == "short") return parse_onoff(value, &s.shortFrame);
  if (what == "power-key") return parse_onoff(value, &s.powerKeyHeld);
  if (what == "volt") return parse_number(value, 0.0, 60.0, &s.volts);
  if (what == "temp-raw") return parse_raw(value, &s.tempRaw);
  if (what == "temp") {
    // A temperature in degrees replaces a raw field given before.
    if (!parse_number(value, -40.0, 127.0, &s.celsius)) return false;
    s.tempRaw = -1;
    return true;
  }
  if (what == "key") {
    if (value == "-") s.key.clear();
    else if (value == "power" || value == "short") s.key = value;
    else if (value == "event") s.key = "short";  // the event key is the short key
    else return false;
    return true;
  }
  return false;
}

MicomState parse_state(const std::string& text) {
  MicomState s;
  std::istringstream in(text);
  std::string what, value;
  while (in >> what >> value) apply(s, what, value);  // temp before temp-raw
  return s;
}

// Holds the state file's lock for a read-modify-write across processes.
class StateLock : public BoardFileLock {
 public:
  StateLock() : BoardFileLock(kLockPath) {}
};

MicomState read_unlocked() {
  std::string text;
  if (board::read_node(kMicomStatePath, &text) != 0) return MicomState{};
  return parse_state(text);
}

void write_unlocked(const MicomState& s) { replace_node(kMicomStatePath, state_text(s)); }

void write_all(int fd, const unsigned char* b, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    b += w;
    n -= static_cast<size_t>(w);
  }
}

void append_log(const char* line) {
  const std::string p = board::path(kMicomLogPath);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, reinterpret_cast<const unsigned char*>(line), std::strlen(line));
  ::close(fd);
}

void log_command(const unsigned char* f) {
  const char* name = dashcam::micom_command_name(f[1]);
  char line[96];
  std::snprintf(line, sizeof line, "%llu %s %02X %02X\n", static_cast<unsigned long long>(dashcam::mono_ms()),
                name ? name : "unknown", f[1], f[2]);
  append_log(line);
}

// Bytes that made no command frame (a frame torn by two writers, noise).
void log_noise(size_t n) {
  char line[64];
  std::snprintf(line, sizeof line, "%llu noise %zu\n", static_cast<unsigned long long>(dashcam::mono_ms()), n);
  append_log(line);
}

}  // namespace

MicomState micom_read_state() {
  StateLock lock;
  return read_unlocked();
}

bool micom_set(const std::string& what, const std::string& value, std::string* err) {
  StateLock lock;
  MicomState s = read_unlocked();
  if (!apply(s, what, value)) {
    *err = "unknown setting or value: " + what + " " + value;
    return false;
  }
  write_unlocked(s);
  return true;
}

bool MicomBoard::start(std::string* err) {
  if (!pty_.open(dashcam::MICOM_PORT, err)) return false;
  master_ = pty_.master;
  {
    // A fresh microcontroller starts from what the state file says (or
    // the defaults), with no key press left over from an earlier run.
    StateLock lock;
    MicomState s = read_unlocked();
    s.key.clear();
    write_unlocked(s);
  }
  quit_ = false;
  powered_ = true;
  tempCutAtMs_ = 0;
  thread_ = std::thread([this] { run(); });
  return true;
}

void MicomBoard::stop() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
  pty_.close();
  master_ = -1;
}

void MicomBoard::run() {
  unsigned char buf[64];
  size_t have = 0;
  while (!quit_) {
    if (tempCutAtMs_ != 0 && powered_ && dashcam::mono_ms() >= tempCutAtMs_) {
      powered_ = false;
      board::journal("micom temperature cut");
      board::write_node("/board/power", "poweroff\n");
    }
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r <= 0 || (p.revents & POLLIN) == 0) {
      if (r > 0) ::usleep(50 * 1000);  // no reader on the far side yet
      continue;
    }
    ssize_t n = ::read(master_, buf + have, sizeof buf - have);
    if (n <= 0) continue;
    have += static_cast<size_t>(n);
    // Frames begin with the command tag; anything before one is line noise.
    size_t i = 0, noise = 0;
    while (have - i >= dashcam::MICOM_COMMAND_SIZE) {
      if (buf[i] != dashcam::MICOM_COMMAND_TAG || !dashcam::micom_command_valid(buf + i, dashcam::MICOM_COMMAND_SIZE)) {
        ++i;
        ++noise;
        continue;
      }
      if (noise) log_noise(noise);
      noise = 0;
      handle(buf + i);
      i += dashcam::MICOM_COMMAND_SIZE;
    }
    if (noise) log_noise(noise);
    std::memmove(buf, buf + i, have - i);
    have -= i;
  }
}

void MicomBoard::handle(const unsigned char* f) {
  ++commands_;
  log_command(f);
  if (!powered_) return;
  const uint8_t cmd = f[1];
  if (cmd == dashcam::MICOM_CMD_POLL) {
    answer();
    return;
  }
  const char* name = dashcam::micom_command_name(cmd);
  board::journal(std::string("micom ") + (name ? name : "unknown command"));
  if (cmd == dashcam::MICOM_CMD_POWER_OFF) {
    powered_ = false;
    board::write_node("/board/power", "poweroff\n");
  } else if (cmd == dashcam::MICOM_CMD_TEMP_POWER_OFF) {
    // The over-temperature cut comes after a grace period, in which the
    // unit closes its recordings and asks for the ordinary power-off.
    if (tempCutAtMs_ == 0) tempCutAtMs_ = dashcam::mono_ms() + kTempGraceMs;
  } else if (cmd == dashcam::MICOM_CMD_REBOOT) {
    // The part restarts the processor and stays up itself.
    board::write_node("/board/power", "reboot\n");
  }
}

void MicomBoard::answer() {
  MicomState s;
  {
    StateLock lock;
    s = read_unlocked();
    if (!s.key.empty()) {
      MicomState next = s;
      next.key.clear();
      write_unlocked(next);
    }
  }
  if (s.silent) return;
  // The request and the answer take their time on the 19200-baud line (10
  // bits a byte), so a controller that asks again at once is paced as on
  // the device.
  ::usleep((dashcam::MICOM_COMMAND_SIZE + dashcam::MICOM_STATUS_SIZE) * 10 * 1000000 / dashcam::MICOM_BAUD);
  uint8_t bits = 0;
  if (s.acc) bits |= dashcam::MICOM_ST_ACC;
  if (s.jack) bits |= dashcam::MICOM_ST_JACK;
  if (s.key == "power" || s.powerKeyHeld) bits |= dashcam::MICOM_ST_POWER_KEY;
  if (s.key == "short") bits |= dashcam::MICOM_ST_SHORT_KEY;
  const uint16_t temp = s.tempRaw >= 0 ? static_cast<uint16_t>(s.tempRaw) : dashcam::micom_temperature_raw(s.celsius);
  dashcam::MicomStatus f = dashcam::micom_status(bits, temp, dashcam::micom_voltage_raw(s.volts));
  if (s.badId) {
    // The checksum still covers what is sent.
    f.bytes[0] = 'B';
    f.bytes[6] = dashcam::micom_status_checksum(f.bytes);
  }
  if (s.badChecksum) f.bytes[6] ^= 0x5A;
  if (s.shortFrame) {
    write_all(master_, f.bytes, 4);
  } else if (s.split) {
    write_all(master_, f.bytes, 3);
    ::usleep(kSplitGapMs * 1000);
    write_all(master_, f.bytes + 3, 4);
  } else {
    write_all(master_, f.bytes, sizeof f.bytes);
  }
}

}  // namespace devices
