// The whole device on a test's board, as `boardsim run` brings it up: one
// run (a power-on until the run ends) with its output in a file, and the
// processes it starts found by their working directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SettingsRecords.h"
#include "board/testing.h"

namespace cockpit::testing {

class DeviceRun {
 public:
  // The run's output goes to `out` (a board path, board/run.txt by default).
  explicit DeviceRun(board::testing::TempBoard& b, const std::string& out = "/board/run.txt");
  ~DeviceRun();  // a run still going has its power cut
  DeviceRun(const DeviceRun&) = delete;
  DeviceRun& operator=(const DeviceRun&) = delete;

  // Settings on the card before the power-on (sysenv.cfg, debug.xml).
  void settings(void (*edit)(SysInfo&));
  void debug(const std::string& funcs);
  // `boardsim run DIR` with `extra` arguments; without `gps` no receiver
  // (its first fix moves the clock, which tests of other things avoid).
  void start(std::vector<std::string> extra = {}, bool gps = false);
  std::string text() const;
  // Waits until the output holds `what` (after position `from`); its
  // position, or npos on time-out.
  size_t waitFor(const std::string& what, unsigned ms, size_t from = 0) const;
  uint64_t startMs() const { return startMs_; }
  uint64_t sinceStartMs() const;
  // A recording under way, long enough to be kept (a recording of a moment
  // is dropped at its close).
  void recordAWhile();
  void micom(const char* what, const char* value);
  // Waits for the run to end; its exit status, or -1 on time-out.
  int wait(unsigned ms);
  // Ctrl-C: the key turned off (twice: the power cut).
  void interrupt();
  bool running() const { return pid_ > 0; }
  // Recordings under a card folder, sorted.
  std::vector<std::string> files(const char* folder) const;

 private:
  board::testing::TempBoard& b_;
  std::string out_;
  pid_t pid_ = -1;
  uint64_t startMs_ = 0;
};

// The pid of a program of the device (its executable's name, "fenwix" or
// "cockpit") running in this board's app/, or 0.
pid_t deviceProcess(const board::testing::TempBoard& b, const std::string& exe);

// State letter and CPU ticks (user + system) of a process.
bool procStat(pid_t pid, char* state, unsigned long long* ticks);

// A point of the panel as a screenshot shows it, as "r,g,b" (ImageMagick).
std::string panelPixel(const board::testing::TempBoard& b, int x, int y);
// Waits until the panel's point shows `rgb`.
bool waitForPixel(const board::testing::TempBoard& b, int x, int y, const std::string& rgb, unsigned ms);

}  // namespace cockpit::testing
