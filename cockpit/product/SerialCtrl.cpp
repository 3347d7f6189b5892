// The factory microcontroller link (SerialCtrl.h).
#include "product/SerialCtrl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "common/micom.h"

namespace {
// Runs the serial link on its own thread: it opens the port, waits for seven-byte status frames,
// checks them and emits key and jack signals. Any wait or read failure sets broken_, and the loop
// then closes and reopens the port until that succeeds or quit_ is set. Senders on other threads
// share the descriptor under txMutex_, while mutex_ guards the last frame read. An eventfd cuts
// waits short when the thread must end.
constexpr unsigned kWaitMs = 1000;
constexpr unsigned kReopenMs = 500;
// The pause after each byte of a command frame.
constexpr unsigned kByteGapUs = 5;
}  // namespace

SerialCtrl::SerialCtrl() : MMSThread("MMSThread") { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The thread must have ended before wake_ is closed, because its waits still poll that descriptor.
SerialCtrl::~SerialCtrl() {
  quit();
  wait();
  serial_close();
  if (wake_ >= 0) ::close(wake_);
}

int SerialCtrl::serial_open(const std::string& path, termios* saved, speed_t speed) {
  return dashcam::micom_port_open(path, saved, speed);
}

// Swapping fd_ to 0 makes a repeated call harmless, and the lock keeps the port open until a frame
// being sent is complete.
void SerialCtrl::serial_close() {
  std::lock_guard<std::mutex> lock(txMutex_);
  const int fd = fd_.exchange(0);
  if (fd > 0) dashcam::micom_port_close(fd, saved_);
}

// quit_ is set before the wake-up, so a woken thread sees it. Nothing here drains the eventfd, so
// later waits also return at once.
void SerialCtrl::quit() {
  quit_ = true;
  if (wake_ >= 0) {
    const uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }
}

void SerialCtrl::pause(unsigned ms) {
  pollfd p{wake_, POLLIN, 0};
  ::poll(&p, wake_ >= 0 ? 1 : 0, static_cast<int>(ms));
}

// Returns 1 to read, 0 to loop again (timeout, signal or quit), -1 on failure. A hang-up counts as
// readable, so the read that follows reveals it.
int SerialCtrl::waitReadable(unsigned ms) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  const int r = ::poll(p, wake_ >= 0 ? 2 : 1, static_cast<int>(ms));
  if (r <= 0) return r < 0 && errno == EINTR ? 0 : r;
  if (quit_) return 0;
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : (p[0].revents & POLLNVAL ? -1 : 0);
}

bool SerialCtrl::openPort() {
  termios saved{};
  const int fd = serial_open(dashcam::MICOM_PORT, &saved, B19200);
  if (fd <= 0) {
    // 0 marks a closed port in fd_, so descriptor 0 cannot be kept.
    if (fd == 0) ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(txMutex_);
  saved_ = saved;
  fd_ = fd;
  return true;
}

void SerialCtrl::reOpenSerial() {
  serial_close();
  while (!quit_) {
    CLOG("Try ReOpen Serial Port");
    if (openPort()) break;
    pause(kReopenMs);
  }
  broken_ = false;
}

// The lock spans the whole frame, so two callers' bytes never interleave. A command is dropped,
// not queued, while the port is closed or broken.
void SerialCtrl::serial_tx(uint8_t command, uint8_t value) {
  const dashcam::MicomCommand f = dashcam::micom_command(command, value);
  std::lock_guard<std::mutex> lock(txMutex_);
  const int fd = fd_;
  if (fd < 1 || broken_) return;
  for (uint8_t b : f.bytes) {
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
    ::usleep(kByteGapUs);
  }
}

void SerialCtrl::serial_rx(const uint8_t* f, size_t length) {
  if (length != dashcam::MICOM_STATUS_SIZE) return;
  const dashcam::MicomFrameCheck check = dashcam::micom_status_check(f);
  if (check != dashcam::MicomFrameCheck::kOk) {
    const int fd = fd_;
    if (fd > 0) ::tcflush(fd, TCIOFLUSH);
    CLOG(check == dashcam::MicomFrameCheck::kBadId ? "M3-COMMUNICATION : ID ERROR"
                                                   : "M3-COMMUNICATION : CHECKSUM ERROR");
    std::printf("%s\n", dashcam::micom_frame_text(f).c_str());
    std::fflush(stdout);
    return;
  }
  const uint8_t bits = f[1];
  // The power key wins over the short key, which is also ignored when the version bit is set.
  if (bits & dashcam::MICOM_ST_POWER_KEY) powerKeySignal.emit();
  else if ((bits & dashcam::MICOM_ST_SHORT_KEY) && !(bits & dashcam::MICOM_ST_VERSION)) shortKeySignal.emit();
  if (bits & dashcam::MICOM_ST_JACK) {
    jackSignal.emit(true);
    jackCond_.notify_all();
  } else {
    jackSignal.emit(false);
  }
}

void SerialCtrl::copyFrame(uint8_t out[7]) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(out, frame_, sizeof frame_);
}

void SerialCtrl::threadMain() {
  // The microcontroller's port may come up after the program: try quietly.
  while (!quit_ && !openPort()) pause(kReopenMs);
  while (!quit_) {
    if (broken_) {
      reOpenSerial();
      continue;
    }
    const int r = waitReadable(kWaitMs);
    if (r < 0) {
      CLOG("SERIAL SELECT ERROR =========================>>>>>");
      broken_ = true;
      continue;
    }
    if (r == 0) continue;
    uint8_t frame[7];
    ssize_t n;
    {
      // Clearing and reading under one lock keeps copyFrame from seeing a half-filled frame; after
      // a short read the remaining bytes are zero.
      std::lock_guard<std::mutex> lock(mutex_);
      std::memset(frame_, 0, sizeof frame_);
      do {
        n = ::read(fd_, frame_, sizeof frame_);
      } while (n < 0 && errno == EINTR);
      std::memcpy(frame, frame_, sizeof frame);
    }
    if (n == static_cast<ssize_t>(sizeof frame)) {
      serial_rx(frame, sizeof frame);
    } else if (n >= 0) {
      // A read of 0 to 6 bytes lands here and forces a reopen, so a partial frame is never joined
      // to the next.
      CLOG("Read Size Error:%d.", static_cast<int>(n));
      broken_ = true;
    } else {
      CLOG("%s:%d : read error\n", "threadMain", __LINE__);
      broken_ = true;
    }
  }
  serial_close();
  CLOG("Quit");
}
