// The microcontroller's frames: building, checking and decoding.
#include "common/micom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/paths.h"

namespace dashcam {
namespace {

// The firmware's single-precision constants, widened as its code widens them.
constexpr double kTempStep = static_cast<double>(0.03125f);
// Used below zero in place of kTempStep, and slightly smaller, so the two signs of one step count
// decode to slightly different magnitudes.
constexpr double kTempStepBelowZero = static_cast<double>(0.03124f);
constexpr double kVoltStep = static_cast<double>(0.02944f);
constexpr double kVoltBase = static_cast<double>(0.94f);

}  // namespace

MicomCommand micom_command(uint8_t command, uint8_t value) {
  MicomCommand c{};
  c.bytes[0] = MICOM_COMMAND_TAG;
  c.bytes[1] = command;
  c.bytes[2] = value;
  // The sum is cut to one byte: 0x32 + 0xF0 + 0x20 = 0x142 is sent as 0x42.
  c.bytes[3] = static_cast<uint8_t>(MICOM_COMMAND_TAG + command + value);
  return c;
}

bool micom_command_valid(const uint8_t* b, size_t n) {
  // The length is compared first, so a short buffer is rejected before its bytes are read.
  return n == MICOM_COMMAND_SIZE && b[0] == MICOM_COMMAND_TAG &&
         b[3] == static_cast<uint8_t>(b[0] + b[1] + b[2]);
}

// Returns null for a code not listed here, so a caller must test the result before printing it.
const char* micom_command_name(uint8_t command) {
  switch (command) {
    case MICOM_CMD_POLL: return "poll";
    case MICOM_CMD_REBOOT: return "reboot";
    case MICOM_CMD_START: return "start";
    case MICOM_CMD_POWER_OFF: return "power-off";
    case MICOM_CMD_TEMP_POWER_OFF: return "temp-power-off";
    default: return nullptr;
  }
}

uint8_t micom_status_checksum(const uint8_t* b) {
  unsigned s = 0;
  // Byte 6 holds the checksum itself and stays out of the sum.
  for (size_t i = 0; i < 6; ++i) s += b[i];
  return static_cast<uint8_t>(s);
}

MicomStatus micom_status(uint8_t bits, uint16_t temperature_raw, uint16_t voltage_raw) {
  MicomStatus f{};
  f.bytes[0] = MICOM_STATUS_TAG;
  f.bytes[1] = bits;
  // Both readings go high byte first: 0x0C80 becomes 0x0C, 0x80.
  f.bytes[2] = static_cast<uint8_t>(temperature_raw >> 8);
  f.bytes[3] = static_cast<uint8_t>(temperature_raw);
  f.bytes[4] = static_cast<uint8_t>(voltage_raw >> 8);
  f.bytes[5] = static_cast<uint8_t>(voltage_raw);
  // Must come last, since it sums the six bytes set above.
  f.bytes[6] = micom_status_checksum(f.bytes);
  return f;
}

// The reading is a signed count of steps in the top 13 bits; the low three bits are dropped.
// 0x0C80 >> 3 is 400 steps, which gives 12.5.
double micom_temperature(uint16_t raw) {
  if ((raw & 0x8000) == 0) return static_cast<double>(raw >> 3) * kTempStep;
  // Inverting and adding one undoes the two's complement. The mask drops the upper ones that the
  // inversion sets in the wider unsigned.
  const unsigned inv = (~static_cast<unsigned>(raw)) & 0xFFFF;
  return -static_cast<double>((inv >> 3) + 1) * kTempStepBelowZero;
}

double micom_voltage(uint16_t raw) { return static_cast<double>(raw) * kVoltStep + kVoltBase; }

uint16_t micom_temperature_raw(double celsius) {
  long steps = std::lround(celsius / (celsius < 0 ? kTempStepBelowZero : kTempStep));
  // The clamp keeps the count within 13 signed bits, so that steps * 8 fits an int16_t: 4095 * 8
  // is 32760 and -4096 * 8 is -32768.
  if (steps > 4095) steps = 4095;
  if (steps < -4096) steps = -4096;
  return static_cast<uint16_t>(static_cast<int16_t>(steps * 8));
}

uint16_t micom_voltage_raw(double volts) {
  // Rounds up so that the decoded voltage does not fall below the one asked for: 13.2 gives 416.4
  // steps, sent as 417, which decodes to about 13.216. The 1e-9 keeps rounding noise on an exact
  // step from adding another.
  const double r = std::ceil((volts - kVoltBase) / kVoltStep - 1e-9);
  if (r <= 0) return 0;
  if (r >= 65535) return 65535;
  return static_cast<uint16_t>(r);
}

// Reads seven bytes without a length, so the caller must hold a whole frame. A wrong tag is
// reported ahead of a wrong checksum.
MicomFrameCheck micom_status_check(const uint8_t* f) {
  if (f[0] != MICOM_STATUS_TAG) return MicomFrameCheck::kBadId;
  if (f[6] != micom_status_checksum(f)) return MicomFrameCheck::kBadChecksum;
  return MicomFrameCheck::kOk;
}

std::string micom_frame_text(const uint8_t* f) {
  char text[64];
  std::snprintf(text, sizeof text, "[0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X]", f[0], f[1], f[2],
                f[3], f[4], f[5], f[6]);
  return text;
}

int micom_port_open(const std::string& port, termios* saved, speed_t speed) {
  const int fd = ::open(board::path(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  // Without readable settings the caller still gets a defined, zeroed structure.
  if (::tcgetattr(fd, saved) != 0) std::memset(saved, 0, sizeof *saved);
  // Starting from zero leaves line editing, echo and byte translation off, so binary frame bytes
  // pass unchanged.
  termios t{};
  t.c_cflag = CS8 | CREAD | CLOCAL;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  t.c_cc[VMIN] = MICOM_STATUS_SIZE;
  t.c_cc[VTIME] = 0;
  ::tcflush(fd, TCIOFLUSH);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Takes the settings micom_port_open saved and restores them while the descriptor is still open. A
// negative descriptor is ignored.
void micom_port_close(int fd, const termios& saved) {
  if (fd < 0) return;
  ::tcsetattr(fd, TCSANOW, &saved);
  ::close(fd);
}

// Copies no more than the current frame still wants, which keeps buf_ from overflowing, and
// returns the count used. The caller must offer the remaining bytes again after take().
size_t MicomFrameAssembler::add(const uint8_t* b, size_t n) {
  const size_t take = n < want() ? n : want();
  std::memcpy(buf_ + have_, b, take);
  have_ += take;
  return take;
}

// Does not check that the frame is whole, so call it once complete() is true. Resetting have_
// starts the next frame.
MicomStatus MicomFrameAssembler::take() {
  MicomStatus f{};
  std::memcpy(f.bytes, buf_, MICOM_STATUS_SIZE);
  have_ = 0;
  return f;
}

}  // namespace dashcam
