// Test support for cockpit: a private board (optionally with the GUI layer
// running, for events and windows), host tools run without a shell, the
// control-queue peer in python, captured framework events and file bytes.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "board/testing.h"
#include "mms.h"

namespace cockpit::testing {

// A fresh board, the source tree as working directory (share/, etc/) and
// AppState back at its defaults.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the GUI layer on the board (events, timers, windows).
  void startGui();
  // Host path of a logical board path.
  std::string at(const std::string& logical) const { return board_.at(logical); }

  board::testing::TempBoard board_;
  bool gui_ = false;
};

// Waits until pred holds (at most ms, polling every 5 ms); whether it held.
bool waitUntil(const std::function<bool()>& pred, unsigned ms = 4000);
// The CPU seconds this process uses while the caller sleeps ms (its other
// threads at work).
double cpuSecondsWhileSleeping(unsigned ms);

// How many lines of the board microcontroller's journal (board/micom.log)
// hold `word` (" poll ", " power-off ", " noise ").
size_t micomLogCount(const std::string& word);

// True the first time in a program: the factory controller lives until the
// power goes, so a test program makes one (ctest runs each test alone; a
// second test in the same run skips).
bool firstProductCtrl();

// Runs a host program (argv[0] an absolute path) and waits; its exit status
// (128+signal when killed, -1 when it could not start). Standard output goes
// to *out when given.
int runHostTool(const std::vector<std::string>& argv, std::string* out = nullptr);

// A broken-down date and time (no zone, no day of the week).
inline struct tm dateAt(int y, int mo, int d, int h, int mi, int s) {
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

// The board's own tool on the test's board: boardsim VERB ROOT ARGS...
int runBoardsim(const std::string& verb, const std::vector<std::string>& args);

// The control-queue peer (common/src/peer.py) with the board's key offset
// already applied by the caller.
int runPeer(const std::vector<std::string>& args, std::string* out = nullptr);

// The whole content of a host file ("" when missing), and a write of one.
std::string readHostFile(const std::string& path);
bool writeHostFile(const std::string& path, const std::string& bytes);

// Taps a widget's middle (screen coordinates of a full-screen window's
// widget) and waits until the GUI layer has handled it.
void tapWidget(MMSWidget* w, unsigned idle_ms = 8000);

// Lines of a journal that start with a program path ("/usr/bin/amixer ...").
std::vector<std::string> journalLines(const std::string& prefix);

// Collects every event whose heading starts with a prefix.
class EventLog {
 public:
  explicit EventLog(const std::string& prefix);
  struct Event {
    std::string heading;
    std::string status, value;
    bool hasStatus = false, hasValue = false;
  };
  // Waits until `n` events have arrived; false on time-out.
  bool waitFor(size_t n, unsigned timeout_ms = 3000);
  std::vector<Event> events();

 private:
  void onEvent(MMSEvent* ev);
  MMSEventSignup signup_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace cockpit::testing
