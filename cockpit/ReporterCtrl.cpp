// Kernel report events.
#include "ReporterCtrl.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "board/device.h"
#include "board/node.h"
#include "devices/report_board.h"

using namespace devices;

// Runs a thread that waits on the report device and turns matching input events into signals.
// threadMain opens and grabs the device, reads one record at a time and passes its value to
// dispatch, which emits before the next read. quit_ and fd_ are shared with whichever thread calls
// ReporterClose. Nothing sets quit_ back to 0, so an object once closed does not read events
// again.
ReporterCtrl::ReporterCtrl() : MMSThread("MMSThread", 0, true) {}

ReporterCtrl::~ReporterCtrl() {
  // The close must come before the wait, since it is what makes the read loop end.
  ReporterClose();
  wait(3000);
}

bool ReporterCtrl::ReporterOpen() {
  const int fd = board::dev_open(nodes::kReportEvents, O_RDWR);
  if (fd < 0) {
    CLOG("could not open device: %s\n", nodes::kReportEvents);
    fd_ = -1;
    return false;
  }
  if (board::dev_ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(1)) != 0) {
    CLOG("could not grab device: %s\n", std::strerror(errno));
    board::dev_close(fd);
    fd_ = -1;
    return false;
  }
  fd_ = fd;
  return true;
}

void ReporterCtrl::ReporterClose() {
  quit_ = 1;
  // The exchange hands the descriptor to one caller only, so the thread's own close and one from
  // outside cannot both close it. Values 0 and -1 mean there is nothing to close.
  const int fd = fd_.exchange(0);
  if (fd > 0) board::dev_close(fd);
}

void ReporterCtrl::dispatch(int32_t value) {
  // 0x1F1 is cut to 0xF1, and 0x100 to 0, which emits nothing.
  const uint32_t bits = static_cast<uint32_t>(value) & 0xFF;
  if (bits & REPORT_NOCAPTURE) CLOG("REPORT_NOCAPTURE");
  if (bits & REPORT_RCAMINSERT) {
    CLOG("REPORT_RCAMINSERT");
    rearCameraViewSignal.emit(true);
    rearCameraSignal.emit(true);
  }
  if (bits & REPORT_RCAMREMOVE) {
    CLOG("REPORT_RCAMREMOVE");
    rearCameraViewSignal.emit(false);
    rearCameraSignal.emit(false);
  }
  if (bits & REPORT_FCAMMOTION) fcamMotionSignal.emit();
  if (bits & REPORT_MMCREMOVE) mmcRemovedSignal.emit();
  if (bits & REPORT_GPSCONN) {
    CLOG("REPORT_GPSCONN");
    gpsSignal.emit(true);
  }
  if (bits & REPORT_GPSDISCONN) {
    CLOG("REPORT_GPSDISCONN");
    gpsSignal.emit(false);
  }
  if (bits & REPORT_UARTOE) {
    CLOG("REPORT_UARTOE");
    uartOeSignal.emit();
  }
}

void ReporterCtrl::threadMain() {
  ReporterOpen();
  // The descriptor as opened: ReporterClose from another thread swaps the
  // member to 0, which must never be read from.
  const int fd = fd_;
  if (fd != 0) {
    while (quit_ == 0) {
      BoardInputEvent ev{};
      const ssize_t n = board::dev_read(fd, &ev, sizeof ev);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        // Nothing to read: wait a little rather than spin, and end once the
        // device is gone.
        if (!board::node_exists(nodes::kReportEvents)) break;
        ::usleep(100 * 1000);
        continue;
      }
      if (n != static_cast<ssize_t>(sizeof ev)) break;
      // quit_ is looked at again because a close may arrive while the read was waiting; that event
      // is then dropped.
      if (ev.type == kReportType && ev.code == kReportCode && quit_ == 0) dispatch(ev.value);
    }
  }
  ReporterClose();
}
