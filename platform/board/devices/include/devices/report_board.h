// The board's report driver: hardware happenings (rear camera plugged or
// pulled, front-camera motion, card removed, GPS receiver found or lost, a
// UART output-enable fault) as input events on /dev/input/event1.
//
// On the board, dev/input/event1 is a FIFO carrying the device's records: the
// 32-bit platform's struct input_event, 16 bytes little-endian (seconds and
// microseconds as 32-bit words, 16-bit type, 16-bit code, 32-bit value), not
// the host's 24-byte one. A report is type EV_MSC (4), code MSC_RAW (3), its
// value's low 8 bits the report bits below. `boardsim report` writes them.
//
// The stand-in registered for /dev/input/event1 reads the FIFO (held open
// for reading and writing while the device is open, so writers never block
// and the reader never sees an end), takes EVIOCGRAB (a second grab is
// refused with EBUSY), and ends a blocked read with ENODEV once the node is
// removed and EBADF once the handle is closed from another thread.
#pragma once

#include <cstdint>

namespace devices {

constexpr const char* kReportDevice = "/dev/input/event1";

struct BoardInputEvent {
  uint32_t sec;
  uint32_t usec;
  uint16_t type;
  uint16_t code;
  int32_t value;
};
static_assert(sizeof(BoardInputEvent) == 16, "the device's input event is 16 bytes");

constexpr uint16_t kReportType = 4;  // EV_MSC
constexpr uint16_t kReportCode = 3;  // MSC_RAW

enum ReportBit : uint32_t {
  REPORT_NOCAPTURE = 0x01,
  REPORT_RCAMINSERT = 0x02,
  REPORT_RCAMREMOVE = 0x04,
  REPORT_FCAMMOTION = 0x08,
  REPORT_MMCREMOVE = 0x10,
  REPORT_GPSCONN = 0x20,
  REPORT_GPSDISCONN = 0x40,
  REPORT_UARTOE = 0x80,
};

// Registers the stand-in (idempotent).
void register_report_device();

// Writes one report record with `value` into the board's FIFO under
// `host_root`; 0, or -errno (ENXIO: nothing has the device open).
int write_report(const char* host_root, int32_t value);

}  // namespace devices
