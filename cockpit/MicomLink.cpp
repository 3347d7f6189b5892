// The microcontroller link: port, frames, reader, keep-alive (MicomLink.h).
#include "MicomLink.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "board/paths.h"
#include "common/tick.h"

namespace {

constexpr uint32_t kSilentPeriodMs = 10000;
constexpr int kSilentPeriodsBeforeReboot = 11;  // the twelfth ends the link
constexpr uint64_t kPartialFrameMs = 500;

#define LLOG(fmt, ...) CLOG_AS("SysCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

void dump(const uint8_t* b) { LLOG("%s", dashcam::micom_frame_text(b).c_str()); }

}  // namespace

MicomLink::MicomLink(Owner* owner, std::string port, std::function<uint32_t()> tick)
    : owner_(owner), port_(std::move(port)), tick_(tick ? std::move(tick) : [] { return dashcam::get_tick_ms(); }) {}

MicomLink::~MicomLink() { close(); }

bool MicomLink::open() {
  // The port is a character device with no stand-in of the board's own; on
  // the board it is the microcontroller's pseudo-terminal under the root.
  const int fd = dashcam::micom_port_open(port_, &saved_, B19200);
  if (fd <= 0) {
    if (fd == 0) ::close(fd);
    return false;
  }
  LLOG("Handle = %d", fd);
  fd_ = fd;
  rx_.reset();
  partialSince_ = 0;
  return true;
}

void MicomLink::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = fd_;
  if (fd <= 0) return;
  ::tcsetattr(fd, TCSANOW, &saved_);
  LLOG("Handle = %d", fd);
  if (::close(fd) == 0) {
    LLOG("Close Success");
  } else {
    LLOG("Error Closing M3 Serial : %s\n", std::strerror(errno));
  }
  // A descriptor is gone after close even when close reports an error
  // (Linux); keeping it would later close someone else's.
  fd_ = 0;
}

void MicomLink::tx(uint8_t command, uint8_t value) {
  if (fd_ < 1 || broken_) return;
  const dashcam::MicomCommand f = dashcam::micom_command(command, value);
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = fd_;
  if (fd < 1) return;
  for (uint8_t b : f.bytes) {
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
    ::usleep(1);
  }
}

bool MicomLink::tryReopen() {
  close();
  const bool ok = open();
  LLOG("Try ReOpen Serial (%s) Port = %d", port_.c_str(), ok ? fd_.load() : -1);
  if (!ok) return false;
  broken_ = false;
  tx(dashcam::MICOM_CMD_POLL, 0);
  lastRxTick_ = tick_();
  return true;
}

void MicomLink::run(const std::atomic<bool>& quit) {
  running_ = true;
  for (;;) {
    const bool ok = open();
    LLOG("Open Serial (%s) Port = %d", port_.c_str(), ok ? fd_.load() : -1);
    if (ok || quit) break;
    ::usleep(reopenWaitMs_ * 1000);
  }
  tx(dashcam::MICOM_CMD_POLL, 0);
  lastRxTick_ = tick_();
  while (!quit && !dead_) pass();
}

void MicomLink::pass() {
  if (broken_ && !tryReopen()) {
    // Still no port: wait, and let the silence count towards the reboot.
    ::usleep(reopenWaitMs_ * 1000);
    keepAlivePass();
    return;
  }
  const int fd = fd_;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  // A frame that has begun is given a short wait for its rest.
  const unsigned waitMs = rx_.pending() && passWaitMs_ > 100 ? 100 : passWaitMs_;
  timeval tv{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000) * 1000};
  const int r = ::select(fd + 1, &rd, nullptr, nullptr, &tv);
  if (r < 0 && errno != EINTR) {
    LLOG("SERIAL SELECT ERROR =========================>>>>>");
    markBroken();
  } else if (r > 0 && FD_ISSET(fd, &rd)) {
    readSome();
  }
  if (rx_.pending() && dashcam::mono_ms() - partialSince_ > kPartialFrameMs) {
    LLOG("Read Size Error:%d.", static_cast<int>(rx_.pending()));
    rx_.reset();
    markBroken();
  }
  keepAlivePass();
}

void MicomLink::readSome() {
  uint8_t buf[dashcam::MICOM_STATUS_SIZE] = {};
  ssize_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = ::read(fd_, buf, rx_.want());
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // An error, or the line hung up (a read of 0 on a terminal).
    LLOG("%s:%d : read error\n", __FILE__, __LINE__);
    rx_.reset();
    markBroken();
    return;
  }
  if (rx_.pending() == 0) partialSince_ = dashcam::mono_ms();
  rx_.add(buf, static_cast<size_t>(n));
  if (!rx_.complete()) return;
  const dashcam::MicomStatus f = rx_.take();
  // Any whole frame is an answer, even one whose checksum then fails.
  if (decoding_) {
    owner_->onMicomFrame(f);
    lastRxTick_ = tick_();
    noResponseCount_ = 0;
  }
}

void MicomLink::keepAlivePass() {
  if (!keepAlive_) return;
  const uint32_t now = tick_();
  if (now < lastRxTick_) {
    tx(dashcam::MICOM_CMD_POLL, 0);
    lastRxTick_ = now;
    LLOG("M3 Communication Reversed Time");
  }
  const uint32_t elapsed = dashcam::get_elapsed_ms(lastRxTick_, now);
  if (elapsed <= kSilentPeriodMs) {
    if (elapsed > pollPeriodMs_) tx(dashcam::MICOM_CMD_POLL, 0);
    return;
  }
  if (noResponseCount_ < kSilentPeriodsBeforeReboot) {
    ++noResponseCount_;
  } else {
    dead_ = true;
    owner_->onMicomDead();
  }
  LLOG("noResoponse:%d", noResponseCount_);
  // The next silent period is counted from here, whether or not the reopen
  // that follows succeeds.
  lastRxTick_ = now;
  markBroken();
}

// The checks every frame must pass before its fields mean anything; false
// (logged, link marked broken) for a frame to drop.
bool micomFrameValid(MicomLink& link, const dashcam::MicomStatus& f) {
  const uint8_t* b = f.bytes;
  const uint8_t s = dashcam::micom_status_checksum(b);
  if (s != b[6]) {
    LLOG("MICOM : Checksum Error (%02X:%02X)", s, b[6]);
    dump(b);
    LLOG("M3 CHECKSUM ERROR =========================>>>>>");
  } else if (b[0] != dashcam::MICOM_STATUS_TAG) {
    LLOG("MICOM : ID Error (%02X:%02X)", dashcam::MICOM_STATUS_TAG, b[0]);
    dump(b);
    LLOG("M3 ID ERROR =========================>>>>>");
  } else if (b[1] == dashcam::MICOM_STATUS_ERROR) {
    dump(b);
    LLOG("M3 STATUS_FF ERROR =========================>>>>>");
  } else {
    return true;
  }
  link.markBroken();
  return false;
}
