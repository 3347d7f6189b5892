// The updater's microcontroller link (see SerialCtrl.h).
#include "SerialCtrl.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Log.h"
#include "board/paths.h"
#include "common/micom.h"

namespace updater {

// Runs the serial link: the thread opens the port, retrying until it succeeds, then reads 7-byte
// frames and hands them to serial_rx, which counts the valid ones and wakes waiters. Commands go
// out through serial_tx on the caller's thread, sharing fd_ with the reader; an fd_ of 0 means the
// port is closed.
SerialCtrl::SerialCtrl() : MMSThread("MMSThread") {}
SerialCtrl::~SerialCtrl() = default;

int SerialCtrl::serial_open(const std::string& device, termios* saved, speed_t speed) {
  const int fd = ::open(board::path(device).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  ::tcgetattr(fd, saved);
  // Starting from zero turns off line editing, echo and character translation, so the binary
  // frames arrive unchanged.
  termios t{};
  t.c_cflag = speed | CS8 | CREAD | CLOCAL;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  // With VTIME 0, a read waits until a whole 7-byte frame is there.
  t.c_cc[VMIN] = 7;
  t.c_cc[VTIME] = 0;
  ::tcflush(fd, TCIFLUSH);
  ::tcflush(fd, TCIOFLUSH);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void SerialCtrl::serial_close(int* fd, const termios* saved) {
  // Because fd becomes 0 afterwards, a second close does nothing.
  if (*fd > 0) {
    ::tcsetattr(*fd, TCSANOW, saved);
    ::close(*fd);
  }
  *fd = 0;
}

void SerialCtrl::stop() {
  quit_ = true;
  if (fd_ > 0) serial_close(&fd_, &saved_);
}

void SerialCtrl::serial_tx(uint8_t command, uint8_t value) {
  const int fd = fd_;
  // A command sent while the port is not open is dropped without an error.
  if (fd <= 0) return;
  const dashcam::MicomCommand c = dashcam::micom_command(command, value);
  std::memcpy(command_, c.bytes, sizeof command_);
  for (uint8_t b : c.bytes) {
    if (::write(fd, &b, 1) != 1) return;
    ::usleep(5);
  }
}

bool SerialCtrl::serial_rx(const uint8_t f[7]) {
  const dashcam::MicomFrameCheck check = dashcam::micom_status_check(f);
  if (check == dashcam::MicomFrameCheck::kOk) {
    {
      // The count changes under the mutex, so a thread testing it before it waits cannot miss the
      // frame.
      std::lock_guard<std::mutex> lock(mutex);
      ++frames;
    }
    frameCond.notify_all();
    return true;
  }
  // Discarding what is pending keeps leftover bytes of a bad frame out of the next read.
  if (fd_ > 0) ::tcflush(fd_, TCIFLUSH), ::tcflush(fd_, TCIOFLUSH);
  ULOG(check == dashcam::MicomFrameCheck::kBadId ? "M3-COMMUNICATION : ID ERROR" : "M3-COMMUNICATION : CHECKSUM ERROR");
  std::printf("%s\n", dashcam::micom_frame_text(f).c_str());
  return false;
}

void SerialCtrl::threadMain() {
  while (!quit_) {
    const int fd = serial_open(dashcam::MICOM_PORT, &saved_, B19200);
    if (fd > 0) {
      fd_ = fd;
      break;
    }
    ::usleep(500 * 1000);
  }
  while (!quit_) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd_, &rd);
    // Set anew each time because Linux select changes it; the one-second limit lets the loop
    // notice quit_ on a silent line.
    timeval tv{1, 0};
    const int r = ::select(fd_ + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
      ULOG("SERIAL SELECT ERROR =========================>>>>>");
      ::usleep(100 * 1000);  // a closed port would spin
      continue;
    }
    if (r == 0) continue;
    std::memset(frame_, 0, sizeof frame_);
    const ssize_t n = ::read(fd_, frame_, sizeof frame_);
    if (n < 0) {
      std::fprintf(stderr, "%s:%d : read error\n", "threadMain", __LINE__);
      ::usleep(100 * 1000);
      continue;
    }
    if (n < 7) continue;
    serial_rx(frame_);
  }
  serial_close(&fd_, &saved_);
  ULOG("Quit");
}

}  // namespace updater
