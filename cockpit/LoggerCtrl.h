// The event log: why the unit switched off, rebooted or changed mode, kept
// on the card under /mnt/SD0/log/ as text files named by the local time they
// were opened (YYYYMMDD_hhmmss.log). Each line is "hh:mm:ss [TAG] text",
// flushed at once with one write, so a power cut loses at most the line being
// written. A new file starts every hour (counted on the monotonic clock from
// the thread's start); at most 49 files are kept, the alphabetically first
// deleted first. A supply-voltage line ("RPT") is added every 30 s.
//
// Files are opened for appending: the board clock can come back to the same
// time after a power cut (no RTC battery, clock floor), and a repeated name
// must never erase the previous boot's log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "mms.h"

class LoggerCtrl : public MMSThread {
 public:
  // `hourMs`: the file period (3600000 on the device; tests shorten it).
  explicit LoggerCtrl(unsigned hourMs = 3600000);
  ~LoggerCtrl() override;

  // One line "hh:mm:ss [tag] " + the formatted text (which carries its own
  // line end). Dropped once stopLogging ran. Safe from any thread.
  void writeLog(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void setReportValues(double voltage, double temperature);
  void reportVoltage();
  bool isLoggerReady() const { return ready_; }
  // Stops the log and returns once the file is closed (the card may then be
  // unmounted). Only the first call acts.
  void stopLogging();
  // Prunes old files and opens a new one; 1.
  int getNextFile();
  void threadMain() override;

  MMSTimer* reportTimer() { return &reportTimer_; }

  const std::string ctrlName = "LoggerCtrl";

 private:
  void cleanOldLogs();
  void closeFile();

  FILE* file_ = stderr;
  std::atomic<double> reportTemperature_{0.0};
  std::atomic<double> reportVoltage_{0.0};
  std::recursive_mutex logMutex_;
  MMSTimer reportTimer_{false};
  std::mutex waitMutex_;
  std::condition_variable waitCond_;
  std::condition_variable closedCond_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> closing_{false};
  bool closed_ = false;  // under waitMutex_: the thread has closed the file
  const unsigned hourMs_;
};
