// GPS reader: gps_thread, the serial port, line assembly, fix and loss, the
// stamp and the clock.
#include "event/event.gps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "board/clock.h"
#include "board/device.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

constexpr const char* kSrc = "event/event.gps";
constexpr int kWaitMs = 1000;
// The widest step between two zones' local times; a fix that moves the
// clock further than this is logged (a receiver or an RTC gone wrong).
constexpr long long kMaxZoneStep = 46800 + 39600;

// Zone offsets in seconds, by index ranges.
struct ZoneRange {
  int first, last;
  int32_t offset;
};
constexpr ZoneRange kZones[] = {
    {0, 0, -39600},   {1, 1, -36000},   {2, 2, -32400},   {3, 4, -28800},   {5, 7, -25200},   {8, 11, -21600},
    {12, 14, -18000}, {15, 20, -14400}, {21, 27, -10800}, {28, 28, -7200},  {29, 30, -3600},  {31, 34, 0},
    {35, 40, 3600},   {41, 50, 7200},   {51, 55, 10800},  {56, 56, 12600},  {57, 62, 14400},  {63, 63, 16200},
    {64, 65, 18000},  {66, 67, 19800},  {68, 68, 20700},  {69, 71, 21600},  {72, 72, 23400},  {73, 74, 25200},
    {75, 80, 28800},  {81, 83, 32400},  {84, 85, 34200},  {86, 90, 36000},  {91, 92, 39600},  {93, 96, 43200},
    {97, 98, 46800},
};

struct Reader {
  int fd = -1;
  bool tty = false;
  termios saved{};
  char line[256] = {};
  size_t len = 0;
  GpsState state{};
  int idle = 0;
  int fix_count = 0;
  bool missing_logged = false;
};

Reader g_reader;  // the thread's alone, but for the port calls of tests
std::atomic<int> g_run{0};
std::atomic<bool> g_reopen{false};
std::atomic<bool> g_clock_set{false};
std::thread* g_thread = nullptr;
std::mutex g_stamp_mu;  // the published copy of the stamp, for readers
GpsStamp g_stamp{};

// A stamp the capture layer has not taken yet (lock busy or a mode switch):
// the next line brings another, but a cleared one after a loss may be the
// last for a while, so it is handed on again at the next pass.
std::atomic<bool> g_stamp_pending{false};

void publish_stamp(const GpsStamp& s) {
  {
    std::lock_guard<std::mutex> g(g_stamp_mu);
    g_stamp = s;
  }
  // During a mode switch the capture layer is being restarted.
  g_stamp_pending = get_record_switching() != 0 || hal_capture_set_gps(s) != 0;
}

void retry_stamp() {
  if (g_stamp_pending) publish_stamp(gps_last_stamp());
}

void clear_state(Reader& r) {
  std::memset(&r.state, 0, sizeof r.state);
  publish_stamp(GpsStamp{});
}

int open_port(Reader& r, const char* path, bool quiet) {
  if (!quiet) std::printf("opening GPS data source at %s\n", path);
  const int fd = board::dev_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  r.tty = ::isatty(fd) == 1;
  if (r.tty) {
    if (!quiet) std::printf("setting speed B9600, 8 bits, no parity\n");
    termios t{};
    if (::tcgetattr(fd, &r.saved) != 0) {
      board::dev_close(fd);
      return -1;
    }
    t.c_cflag = CS8 | CLOCAL | CREAD;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    t.c_iflag = IGNPAR | ICRNL;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
      // Not leaked: the thread retries the open every pass.
      board::dev_close(fd);
      return -1;
    }
  }
  r.fd = fd;
  r.len = 0;
  return fd;
}

void close_port(Reader& r) {
  if (r.fd < 0) return;
  if (r.tty) {
    termios t{};
    if (::tcgetattr(r.fd, &t) == 0) {
      ::cfsetispeed(&t, B0);
      ::cfsetospeed(&t, B0);
      ::tcsetattr(r.fd, TCSANOW, &t);
    }
    termios back = r.saved;
    back.c_cflag |= HUPCL;
    ::tcsetattr(r.fd, TCSANOW, &back);
  }
  board::dev_close(r.fd);
  r.fd = -1;
  r.len = 0;
}

// The clock, after every parsed line: once a run, from an RMC with status A
// whose checksum was there and right and whose date and time were whole.
void set_clock(const Reader& r, uint32_t parsed) {
  if (g_clock_set || GetGpsFix() != 1) return;
  if ((parsed & (GPS_CHANGE_TIME | GPS_SENTENCE_CHECKED)) != (GPS_CHANGE_TIME | GPS_SENTENCE_CHECKED)) return;
  struct tm t = r.state.fix_time;
  t.tm_isdst = 0;
  const time_t utc = timegm(&t);
  if (utc < 0) return;
  const SystemConfig* c = GetSystemConfig();
  const time_t local = utc + gps_zone_offset(c != nullptr ? c->Run.nUtc : 0);
  const long long step = static_cast<long long>(local) - static_cast<long long>(board::wall_time());
  if (step > kMaxZoneStep || step < -kMaxZoneStep)
    std::printf("[%s:%d] GPS time moves the clock by %lld s\n", kSrc, __LINE__, step);
  if (board::set_wall(local) != 0) {
    std::printf("[%s:%d] the clock could not be set\n", kSrc, __LINE__);
    return;
  }
  run_system_command({"hwclock", "-wu"});
  g_clock_set = true;
  std::printf("Time Changing\n");
}

void handle_line(Reader& r) {
  const uint32_t parsed = gps_parse_sentence(r.line, &r.state);
  SetGpsSpeedSatellites(r.state.speed, r.state.satellites);
  set_clock(r, parsed);
  publish_stamp(gps_stamp_from(r.state));
}

// Reads what the port holds up to one line end; handles that line. Returns
// 1, or -1 when the port has hung up (the receiver is gone).
int read_line(Reader& r) {
  if (r.len >= sizeof r.line) {
    r.len = 0;
    return 1;
  }
  while (true) {
    char c;
    const ssize_t n = board::dev_read(r.fd, &c, 1);
    if (n == 0) return -1;  // end of file: hung up
    if (n < 0) return (errno == EIO || errno == EBADF) ? -1 : 1;
    if (c == '\r' || c == '\n') break;
    if (r.len + 1 >= sizeof r.line) {
      r.len = 0;  // over-long: dropped
      return 1;
    }
    r.line[r.len++] = c;
    r.line[r.len] = '\0';
  }
  if (r.len > 0 && r.line[0] == '$') handle_line(r);
  r.len = 0;
  r.line[0] = '\0';
  return 1;
}

void declare_fix() {
  write_sysfs_file(kGpsReportNode, "0");
  SetGpsFix(1);
  std::printf("GPS : FIXED\n");
}

void declare_loss(Reader& r) {
  write_sysfs_file(kGpsReportNode, "1");
  SetGpsRun(GpsRunFields{0, 0, 0});
  std::printf("GPS : NO-FIXED\n");
  // Frames must not go on carrying the last position once it is lost.
  clear_state(r);
}

// Waits up to one pass for the run flag or a reopen request (port missing).
void idle_pass() {
  for (int i = 0; i < kWaitMs / 50 && g_run && !g_reopen; ++i) ::usleep(50 * 1000);
}

void gps_thread() {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "gps_thread",
              static_cast<long>(::syscall(SYS_gettid)));
  Reader& r = g_reader;
  if (open_port(r, kGpsPort, false) < 0) {
    std::printf("[%s:%d] no GPS port at %s yet; trying again every second\n", kSrc, __LINE__, kGpsPort);
    r.missing_logged = true;
  }
  clear_state(r);
  SetGpsFix(0);
  r.idle = 0;
  r.fix_count = 0;
  while (g_run) {
    retry_stamp();
    if (g_reopen) {
      close_port(r);
      open_port(r, kGpsPort, false);
      clear_state(r);
      g_reopen = false;
    }
    bool with_fix = false;
    if (r.fd < 0) {
      idle_pass();
      if (!g_run) break;
      if (open_port(r, kGpsPort, true) >= 0) {
        std::printf("[%s:%d] GPS port %s open\n", kSrc, __LINE__, kGpsPort);
        r.missing_logged = false;
      }
      if (r.idle < kGpsLossPasses) ++r.idle;
      with_fix = false;  // no receiver, no fix
    } else {
      pollfd p{r.fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, kWaitMs);
      if (rc < 0) {
        std::printf("select: %s\n", std::strerror(errno));
        if (errno == EINTR) continue;
        with_fix = r.state.status > 0;
      } else if (rc == 0) {
        if (r.idle < kGpsLossPasses) ++r.idle;
        with_fix = r.state.status > 0;
      } else {
        int got = 1;
        if (p.revents & POLLIN) got = read_line(r);
        if (got < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
          // The receiver went away: wait and open the port again.
          std::printf("[%s:%d] GPS port hung up; trying again every second\n", kSrc, __LINE__);
          close_port(r);
          if (r.idle < kGpsLossPasses) ++r.idle;
          with_fix = false;
        } else if (r.state.status > 0) {
          r.idle = 0;
          with_fix = true;
        } else {
          if (r.idle < kGpsLossPasses) ++r.idle;
        }
      }
    }
    if (with_fix && GetGpsFix() == 0) {
      r.fix_count = (r.fix_count + 1) & 0xFF;
      if (r.fix_count >= kGpsFixPasses) declare_fix();
      r.idle = 0;
      continue;
    }
    if (r.idle < kGpsLossPasses) {
      r.fix_count = 0;
      continue;
    }
    if (GetGpsFix() == 1) declare_loss(r);
    r.fix_count = 0;
  }
  std::printf("[%s:%d] gps_thread() close\n", kSrc, __LINE__);
}

}  // namespace

int32_t gps_zone_offset(int zone) {
  for (const ZoneRange& z : kZones)
    if (zone >= z.first && zone <= z.last) return z.offset;
  return 0;
}

GpsStamp gps_stamp_from(const GpsState& s) {
  GpsStamp g{};
  const struct tm& t = s.fix_time;
  g.hour = static_cast<uint8_t>(t.tm_hour);
  g.minute = static_cast<uint8_t>(t.tm_min);
  g.second = static_cast<uint8_t>(t.tm_sec);
  g.lati = static_cast<float>(s.latitude);
  g.dir_lati = s.latitude >= 0 ? 1 : 0;
  g.longi = static_cast<float>(s.longitude);
  g.dir_long = s.longitude >= 0 ? 1 : 0;
  g.speed = static_cast<float>(s.speed);
  if (t.tm_year >= 100) {  // a date has been taken
    g.day = static_cast<uint8_t>(t.tm_mday);
    g.month = static_cast<uint8_t>(t.tm_mon + 1);
    g.year = static_cast<uint8_t>(t.tm_year - 100);
  }
  return g;
}

int init_gps() {
  if (g_thread != nullptr) return -1;
  g_run = 1;
  try {
    g_thread = new std::thread(gps_thread);
  } catch (...) {
    g_run = 0;
    std::printf("Error. Create GPS Check Thread~!!\n");
    return -1;
  }
  std::printf("=========================================\n");
  std::printf("|        Create GPS Check Thread.       |\n");
  std::printf("=========================================\n");
  return 0;
}

void deinit_gps() {
  g_run = 0;
  if (g_thread != nullptr) {
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
  }
  close_port(g_reader);
}

void gps_request_reopen() { g_reopen = true; }

int gps_open(const char* path) { return open_port(g_reader, path, false); }
void gps_close() { close_port(g_reader); }

GpsStamp gps_last_stamp() {
  std::lock_guard<std::mutex> g(g_stamp_mu);
  return g_stamp;
}

bool gps_clock_was_set() { return g_clock_set; }

}  // namespace fenwix
