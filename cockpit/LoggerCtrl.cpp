// The event log on the card.
#include "LoggerCtrl.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "Log.h"
#include "board/clock.h"
#include "board/paths.h"

namespace {

constexpr const char* kLogDir = "/mnt/SD0/log/";
// Pruning runs before the new file is opened and stops once fewer than 49 names are left, so 48
// old files and the new one make 49.
constexpr size_t kMaxFiles = 49;
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 66;

}  // namespace

// Until the thread opens a file, file_ is stderr, so an early report still has a stream. Without a
// card the mkdir fails silently here and the later fopen reports it.
LoggerCtrl::LoggerCtrl(unsigned hourMs) : MMSThread("MMSThread", 0, true), hourMs_(hourMs) {
  reportTimer_.timeOut.connect(sigc::mem_fun(*this, &LoggerCtrl::reportVoltage));
  reportTimer_.start(30000);
  const std::string dir = board::path(kLogDir);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) ::mkdir(dir.c_str(), 0755);
}

LoggerCtrl::~LoggerCtrl() {
  stopLogging();
  reportTimer_.stop();
  closeFile();
}

// Leaves file_ on stderr, not null, so a second close does nothing. The mutex is recursive because
// getNextFile calls this while holding it.
void LoggerCtrl::closeFile() {
  std::lock_guard<std::recursive_mutex> lk(logMutex_);
  if (file_ != nullptr && file_ != stderr) std::fclose(file_);
  file_ = stderr;
}

void LoggerCtrl::writeLog(const char* tag, const char* fmt, ...) {
  if (closing_) return;
  const struct tm tm = board::wall_tm();
  char line[512];
  int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d [%s] ", tm.tm_hour, tm.tm_min, tm.tm_sec, tag);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof line) {
    va_list ap;
    va_start(ap, fmt);
    const int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    if (m > 0) n += m;
  }
  // Both calls return the length they wanted, not what fitted: a 17-byte prefix and 600 bytes of
  // text give n = 617, clamped to 511, with the newline at line[510].
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  if (len == sizeof line - 1) line[len - 1] = '\n';  // a cut line still ends its line
  std::lock_guard<std::recursive_mutex> lk(logMutex_);
  // The whole line in one write: a power cut keeps it whole or loses it.
  std::fwrite(line, 1, len, file_);
  std::fflush(file_);
}

void LoggerCtrl::setReportValues(double voltage, double temperature) {
  reportVoltage_ = voltage;
  reportTemperature_ = temperature;
}

void LoggerCtrl::reportVoltage() { writeLog("RPT", "V:%2.1f\n", reportVoltage_.load()); }

void LoggerCtrl::cleanOldLogs() {
  if (closing_) return;
  DIR* d = ::opendir(board::path(kLogDir).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  // std::string's < is a strict weak ordering (strcmp order).
  std::sort(names.begin(), names.end());
  // Advances even when unlink fails, so the loop still ends. With 60 names it runs twelve times,
  // down to 48.
  size_t first = 0;
  while (names.size() - first >= kMaxFiles) {
    std::printf("==========================================================\n");
    for (size_t i = first; i < names.size(); ++i) std::printf("[%02zu] : %s\n", i - first, names[i].c_str());
    std::printf("==========================================================\n");
    const std::string victim = board::path(std::string(kLogDir) + names[first]);
    if (::unlink(victim.c_str()) != 0) std::printf("delete Error %s\n", victim.c_str());
    ++first;
  }
}

// Holds the mutex from pruning to open, so a line from another thread waits for the new file. If
// the open fails, file_ stays stderr.
int LoggerCtrl::getNextFile() {
  std::lock_guard<std::recursive_mutex> lk(logMutex_);
  cleanOldLogs();
  closeFile();
  if (closing_) return 1;
  const struct tm tm = board::wall_tm();
  char name[64];
  std::snprintf(name, sizeof name, "/mnt/SD0/log/%04d%02d%02d_%02d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  FILE* f = std::fopen(board::path(name).c_str(), "ae");
  if (f == nullptr) {
    std::fprintf(stderr, "Can't open logfile [%s]: %s\n", name, std::strerror(errno));
  } else {
    file_ = f;
  }
  CLOG("getNextFile %s", name);
  return 1;
}

void LoggerCtrl::threadMain() {
  getNextFile();
  writeLog("LOG-BOOTUP", "V:%d.%02d LOGGING START\n", kVersionMajor, kVersionMinor);
  ready_ = true;
  std::unique_lock<std::mutex> lk(waitMutex_);
  while (!closing_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hourMs_);
    // True means a stop, false that the period ran out; a spurious wake keeps waiting for the same
    // deadline.
    if (waitCond_.wait_until(lk, deadline, [&] { return closing_.load(); })) break;
    // The card work runs unlocked so stopLogging does not block on waitMutex_; a stop arriving
    // meanwhile is seen by the loop condition.
    lk.unlock();
    writeLog("LOG-CLOSE", "lOGGING CLOSE\n");
    getNextFile();
    writeLog("LOG-NEXT", "V:%d.%02d LOGGING OPEN\n", kVersionMajor, kVersionMinor);
    lk.lock();
  }
  writeLog("LOG-QUIT", "LOGGING EXIT\n");
  // Takes logMutex_ with waitMutex_ held; the reverse order elsewhere could deadlock.
  closeFile();
  closed_ = true;
  closedCond_.notify_all();
}

void LoggerCtrl::stopLogging() {
  if (closing_.exchange(true)) return;
  reportTimer_.stop();
  // The notify is sent under the lock, after closing_ is set: the thread has either yet to test
  // the flag or is already waiting, so the wake-up is not lost.
  std::unique_lock<std::mutex> lk(waitMutex_);
  waitCond_.notify_all();
  if (isRunning()) {
    // Synchronous: the file is closed before the card may be unmounted.
    closedCond_.wait_for(lk, std::chrono::seconds(3), [&] { return closed_; });
  } else {
    lk.unlock();
    closeFile();
  }
}
