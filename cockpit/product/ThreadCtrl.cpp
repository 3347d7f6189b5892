// The factory test worker (ThreadCtrl.h).
#include "product/ThreadCtrl.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "SdCard.h"
#include "board/paths.h"

namespace {

constexpr const char* kLog = "ThreadCtrl";
constexpr const char* kGpsPort = "/dev/ttyTCC1";
constexpr unsigned kGsensorPassMs = 50;
// The noise level follows the span slowly: span/31 + previous * 30/31.
constexpr double kLevelNew = 0.03225806451612903;
constexpr double kLevelOld = 0.967741935483871;
constexpr double kLevelGain = static_cast<double>(19.6f);

// Program-wide, as on the device: the reports held back after start, and
// the GPS line (a line half read when a worker stops is continued by the
// next GPS worker). One worker runs at a time.
int g_reportDelay = ThreadCtrl::kReportDelay;
char g_line[ThreadCtrl::kLineMax + 1] = {};
size_t g_lineLen = 0;
bool g_lineTooLong = false;

// Holds off cancellation for a scope: the worker is cancelled only in its
// waits, never inside a read it would leak or a handler it would cut.
class NoCancel {
 public:
  NoCancel() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { ::pthread_setcancelstate(old_, nullptr); }

 private:
  int old_ = 0;
};

}  // namespace

bool GsensorActivity::add(const int16_t raw[3]) {
  for (int a = 0; a < 3; ++a) history_[a][historySlot_] = raw[a];
  historySlot_ = (historySlot_ + 1) % 3;
  for (int a = 0; a < 3; ++a) window_[a][slot_] = (history_[a][0] + history_[a][1] + history_[a][2]) / 3;
  last_ = slot_;
  slot_ = static_cast<uint8_t>((slot_ + 1) % 10);
  if (fill_ <= 10) {
    ++fill_;
    return false;
  }
  for (int a = 0; a < 3; ++a) {
    // The extremes start from the newest entry, so an axis resting below 0
    // (or above 2048) reads still.
    int32_t hi = window_[a][last_], lo = hi;
    for (int i = 0; i < 10; ++i) {
      const int32_t v = window_[a][(last_ + 10 - i) % 10];
      if (v > hi) hi = v;
      if (v < lo) lo = v;
    }
    span_[a] = hi - lo;
  }
  std::printf("RAW[%4d %4d %4d] GAP[%3d %3d %3d] ", raw[0], raw[1], raw[2], span_[0], span_[1], span_[2]);
  double level[3];
  for (int a = 0; a < 3; ++a) {
    const double m = span_[a] * kLevelNew + prevLevel_[a] * kLevelOld;
    level[a] = std::trunc(std::sqrt(m * kLevelGain));
    if (level[a] > span_[a]) level[a] = span_[a];
  }
  std::printf("BIASLEVEL[%3d %3d %3d] ", static_cast<int>(level[0]), static_cast<int>(level[1]),
              static_cast<int>(level[2]));
  for (int a = 0; a < 3; ++a) {
    const int32_t v = span_[a] - static_cast<int32_t>(prevLevel_[a]);
    activity_[a] = v < 0 ? 0 : v;
    prevLevel_[a] = level[a];
  }
  std::printf("BIASGAP[%3d %3d %3d]\n", activity_[0], activity_[1], activity_[2]);
  return true;
}

ThreadCtrl::ThreadCtrl(int mode) : MMSThread("MMSThread"), mode_(mode) {
  if (mode_ == kGps) openGpsPort();
  else if (mode_ == kGsensor) prepareGsensor();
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
    else if (mode_ == kGsensor) gsensorThreadLoop();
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
  NoCancel hold;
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
        if (!g_lineTooLong && g_lineLen > 0 && g_line[0] == '$') {
          g_line[g_lineLen] = '\0';
          nmeaSignal.emit(g_line, gpsRecord_);
        }
        g_lineLen = 0;
        g_lineTooLong = false;
      } else if (g_lineLen < kLineMax) {
        g_line[g_lineLen++] = c;
      } else {
        g_lineTooLong = true;  // dropped whole at its line end
      }
    }
  }
}

void ThreadCtrl::mmcThreadLoop() {
  ::usleep(150 * 1000);
  NoCancel hold;
  const bool mounted = isSdCardMounted();
  mmcSignal.emit(mounted);
}

void ThreadCtrl::prepareGsensor() {
  echoToNode(nodes::kGsensorEnable, "1");
  echoToNode(nodes::kGsensorBandwidth, "2");
  echoToNode(nodes::kGsensorDelay, "50");
  echoToNode(nodes::kGsensorRange, "0");
}

void ThreadCtrl::gsensorThreadLoop() {
  {
    NoCancel hold;
    // All six bytes: x, y, z as signed 16-bit little-endian counts.
    unsigned char b[6];
    if (readSysfsBytes(nodes::kGsensorValue, b, sizeof b) == static_cast<int>(sizeof b)) {
      const int16_t raw[3] = {static_cast<int16_t>(b[0] | b[1] << 8), static_cast<int16_t>(b[2] | b[3] << 8),
                              static_cast<int16_t>(b[4] | b[5] << 8)};
      activity_.add(raw);
    } else {
      activity_.restart();
    }
  }
  ::usleep(kGsensorPassMs * 1000);
  NoCancel hold;
  if (g_reportDelay > 0) {
    --g_reportDelay;
    return;
  }
  const int32_t* a = activity_.activity();
  gsensorSignal.emit(a[0], a[1], a[2]);
}
