// The factory test worker (ThreadCtrl.h).
#include "product/ThreadCtrl.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "SdCard.h"
#include "board/paths.h"

namespace {
constexpr const char* kLog = "ThreadCtrl";
constexpr const char* kGpsPort = "/dev/ttyTCC1";
}  // namespace

ThreadCtrl::ThreadCtrl(int mode) : MMSThread("MMSThread"), mode_(mode) {
  if (mode_ == kGps) openGpsPort();
}

// The thread has ended before ProductCtrl deletes the worker; the base
// destructor cancels and waits for it otherwise.
ThreadCtrl::~ThreadCtrl() {
  cancel();
  wait();
  if (mode_ == kGps) closeGpsPort();
}

void ThreadCtrl::threadMain() {
  for (;;) {
    if (mode_ == kMmc) mmcThreadLoop();
    else if (mode_ == kGps) gpsThreadLoop();
    else ::usleep(150 * 1000);
  }
}

void ThreadCtrl::openGpsPort() {
  gpsFd_ = ::open(board::path(kGpsPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (gpsFd_ < 0) {
    CLOG_AS(kLog, "cannot open %s: %s", kGpsPort, std::strerror(errno));
    return;
  }
  if (!::isatty(gpsFd_)) return;
  std::printf("setting speed B9600, 8 bits, no parity\n");
  if (::tcgetattr(gpsFd_, &savedTio_) != 0) return;
  gpsIsTty_ = true;
  workTio_ = savedTio_;
  ::cfsetispeed(&workTio_, B9600);
  ::cfsetospeed(&workTio_, B9600);
  workTio_.c_cflag &= ~(PARENB | CRTSCTS);
  workTio_.c_cflag |= CS8 | CREAD | CLOCAL;
  workTio_.c_iflag = IGNPAR | ICRNL;
  workTio_.c_oflag = 0;
  workTio_.c_lflag = ICANON;
  workTio_.c_cc[VMIN] = 1;
  workTio_.c_cc[VTIME] = 0;
  ::tcflush(gpsFd_, TCIFLUSH);
  ::tcsetattr(gpsFd_, TCSANOW, &workTio_);
}

void ThreadCtrl::closeGpsPort() {
  if (gpsFd_ < 0) return;
  if (gpsIsTty_) {
    termios hup = workTio_;
    ::cfsetispeed(&hup, B0);
    ::cfsetospeed(&hup, B0);
    ::tcsetattr(gpsFd_, TCSANOW, &hup);
    savedTio_.c_cflag |= HUPCL;
    ::tcsetattr(gpsFd_, TCSANOW, &savedTio_);
  }
  ::close(gpsFd_);
  gpsFd_ = -1;
}

void ThreadCtrl::gpsThreadLoop() {
  // A closed or hung-up port waits out the second, so a stop is served
  // within about 1 s and the pass never spins.
  if (gpsFd_ < 0 || hungUp_) {
    ::usleep(1000 * 1000);
    return;
  }
  pollfd p{gpsFd_, POLLIN, 0};
  const int r = ::poll(&p, 1, 1000);
  if (r < 0) {
    if (errno != EINTR) CLOG_AS(kLog, "select: %s", std::strerror(errno));
    return;
  }
  if (r == 0) return;
  if (!readGpsLine()) {
    hungUp_ = true;
    CLOG_AS(kLog, "GPS port %s hung up", kGpsPort);
  }
}

bool ThreadCtrl::readGpsLine() {
  char buf[128];
  for (;;) {
    const ssize_t n = ::read(gpsFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;  // all read: the next poll waits
    if (n <= 0) return false;                    // 0 or a real error: hung up
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n' || c == '\r') {
        if (!lineTooLong_ && lineLen_ > 0 && line_[0] == '$') {
          line_[lineLen_] = '\0';
          nmeaSignal.emit(line_);
        }
        lineLen_ = 0;
        lineTooLong_ = false;
      } else if (lineLen_ < kLineMax) {
        line_[lineLen_++] = c;
      } else {
        lineTooLong_ = true;  // dropped whole at its line end
      }
    }
  }
}

void ThreadCtrl::mmcThreadLoop() {
  ::usleep(150 * 1000);
  // The check opens and reads a file: a cancel in there would leak it, so
  // the thread is cancelled only in its sleep.
  int old = 0;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  const bool mounted = isSdCardMounted();
  mmcSignal.emit(mounted);
  ::pthread_setcancelstate(old, nullptr);
}
