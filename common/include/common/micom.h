// The power microcontroller's serial frames, shared by cockpit's system
// controller, its factory mode and the updater (and the board's stand-in).
//
//   MicomCommand (to the microcontroller, 4 bytes):
//     0x32, command, value, checksum = (0x32 + command + value) mod 256
//   MicomStatus (from it, 7 bytes):
//     'C', status bits, temperature (16 bits, high byte first),
//     supply voltage (16 bits, high byte first), checksum = sum of bytes 0..5
//
// The temperature is a two's-complement value in the upper 13 bits, 1/32 degC
// a step (below zero the firmware's constant 0.03124 applies); the voltage is
// raw * 0.02944 + 0.94 V, both constants single-precision as the firmware's.
// In a version report (MICOM_ST_VERSION) bytes 2 and 3 are the firmware
// version instead.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dashcam {

constexpr uint8_t MICOM_COMMAND_TAG = 0x32;
constexpr uint8_t MICOM_STATUS_TAG = 'C';
constexpr size_t MICOM_COMMAND_SIZE = 4;
constexpr size_t MICOM_STATUS_SIZE = 7;
constexpr const char* MICOM_PORT = "/dev/ttyTCC2";
constexpr int MICOM_BAUD = 19200;

enum MicomCmd : uint8_t {
  MICOM_CMD_POLL = 1,
  MICOM_CMD_REBOOT = 2,
  MICOM_CMD_POWER_OFF = 3,
  MICOM_CMD_TEMP_POWER_OFF = 5,
  MICOM_CMD_START = 8,  // the updater, once when its keep-alive starts
};

enum MicomStatusBit : uint8_t {
  MICOM_ST_VERSION = 0x04,
  MICOM_ST_SHORT_KEY = 0x08,
  MICOM_ST_POWER_KEY = 0x10,
  MICOM_ST_JACK = 0x40,
  MICOM_ST_ACC = 0x80,
};
// A status byte of 0xFF is the firmware's error value.
constexpr uint8_t MICOM_STATUS_ERROR = 0xFF;

struct MicomCommand {
  uint8_t bytes[MICOM_COMMAND_SIZE];
};

struct MicomStatus {
  uint8_t bytes[MICOM_STATUS_SIZE];
  uint8_t bits() const { return bytes[1]; }
  bool has(uint8_t bit) const { return (bytes[1] & bit) != 0; }
  uint16_t temperatureRaw() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
  uint16_t voltageRaw() const { return static_cast<uint16_t>(bytes[4] << 8 | bytes[5]); }
};

MicomCommand micom_command(uint8_t command, uint8_t value);
// True for a whole command frame: the tag and its checksum.
bool micom_command_valid(const uint8_t* b, size_t n);
// "poll", "reboot", "power-off", "temp-power-off", or nullptr.
const char* micom_command_name(uint8_t command);

// The checksum of a status frame's first six bytes.
uint8_t micom_status_checksum(const uint8_t* b);
MicomStatus micom_status(uint8_t bits, uint16_t temperature_raw, uint16_t voltage_raw);

// Degrees Celsius and measured volts of a frame's raw fields.
double micom_temperature(uint16_t raw);
double micom_voltage(uint16_t raw);
// The raw fields that give (about) these values, for the board's stand-in.
uint16_t micom_temperature_raw(double celsius);
uint16_t micom_voltage_raw(double volts);

// How a received status frame fares against its two checks.
enum class MicomFrameCheck { kOk, kBadId, kBadChecksum };
MicomFrameCheck micom_status_check(const uint8_t* frame);
// The seven bytes as the links log them: "[0x43] [0x80] ... [0x5B]".
std::string micom_frame_text(const uint8_t* frame);

// Opens a microcontroller port (a logical board path) read-write and
// non-blocking, keeps its settings in *saved and makes it raw: 8 bits,
// receiver on, modem lines ignored, `speed`, a read wanting a whole status
// frame (VMIN 7, VTIME 0); pending bytes both ways are dropped first. The
// descriptor, or a negative value when the port cannot be opened.
int micom_port_open(const std::string& port, termios* saved, speed_t speed);
// Puts the saved settings back and closes the descriptor.
void micom_port_close(int fd, const termios& saved);

// Gathers a status frame that may arrive in pieces (the port is
// non-blocking, so a read can return a frame's first bytes only).
class MicomFrameAssembler {
 public:
  // Room left in the frame being gathered (7 when empty).
  size_t want() const { return MICOM_STATUS_SIZE - have_; }
  // Appends up to want() bytes; returns how many were taken.
  size_t add(const uint8_t* b, size_t n);
  bool complete() const { return have_ == MICOM_STATUS_SIZE; }
  size_t pending() const { return have_; }
  // The gathered frame (valid when complete()); clears for the next one.
  MicomStatus take();
  void reset() { have_ = 0; }

 private:
  uint8_t buf_[MICOM_STATUS_SIZE] = {};
  size_t have_ = 0;
};

}  // namespace dashcam
