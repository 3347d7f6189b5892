// The event log: names, lines, the 30 s report, pruning at 49, hourly files,
// appending to a repeated name, stopping, and a SIGKILL mid-stream.
#include "LoggerCtrl.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "board/clock.h"
#include "common/tick.h"
#include "gui/testing.h"
#include "testing/testing.h"

using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;
namespace fs = std::filesystem;

namespace {

class LoggerTest : public cockpit::testing::BoardTest {
 protected:
  std::string dir() const { return at("/mnt/SD0/log"); }
  // Sorted, because a directory iterator gives no order; with timestamp names the oldest file
  // comes first. The directory must exist or the iterator throws.
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // A final newline adds no empty entry, while a last line without one still counts as an entry;
  // the SIGKILL test depends on both.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
  }
  static void waitReady(LoggerCtrl& l) {
    const uint64_t end = dashcam::mono_ms() + 3000;
    while (!l.isLoggerReady() && dashcam::mono_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(l.isLoggerReady());
  }
  // Must format the time just as getNextFile does, since the tests compare these names with the
  // files it creates.
  static std::string nameAt(time_t t) {
    struct tm tm = board::wall_tm_at(t);
    char b[64];
    std::snprintf(b, sizeof b, "%04d%02d%02d_%02d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
  }
};

const std::regex kLine(R"(\d\d:\d\d:\d\d \[[A-Z0-9-]+\] .*)");

TEST_F(LoggerTest, FileNameLinesAndReport) {
  // Taken before the logger starts, so the file may be named for this second or the next; both
  // names are accepted below.
  const time_t before = board::wall_time();
  LoggerCtrl log;
  ASSERT_TRUE(log.start());
  waitReady(log);
  log.writeLog("POWER", "KEY-POWER\n");
  log.setReportValues(12.34, 41.0);
  EXPECT_EQ(gui::testing::timer_interval(log.reportTimer()), 30000u);
  // Fires the report by hand instead of waiting 30 s; the loop below gives its line, the third, up
  // to 2 s to reach the file.
  ASSERT_TRUE(gui::testing::fire_timer(log.reportTimer()));
  const uint64_t end = dashcam::mono_ms() + 2000;
  while (lines(readHostFile(dir() + "/" + files().at(0))).size() < 3 && dashcam::mono_ms() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  log.stopLogging();
  // Must leave no trace: the count of three lines below fails if a write after the stop gets
  // through.
  log.writeLog("POWER", "AFTER-STOP\n");
  const auto f = files();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0] == nameAt(before) || f[0] == nameAt(before + 1)) << f[0];
  const auto l = lines(readHostFile(dir() + "/" + f[0]));
  ASSERT_EQ(l.size(), 3u);
  for (const auto& s : l) EXPECT_TRUE(std::regex_match(s, kLine)) << s;
  // The first 8 characters are hh:mm:ss, so the comparison starts at the space after them.
  EXPECT_EQ(l[0].substr(8), " [LOG-BOOTUP] V:1.66 LOGGING START");
  EXPECT_EQ(l[1].substr(8), " [POWER] KEY-POWER");
  // One decimal is kept, so 12.34 is written as 12.3.
  EXPECT_EQ(l[2].substr(8), " [RPT] V:12.3");
  struct tm tm = board::wall_tm_at(before);
  EXPECT_EQ(l[0].substr(0, 2), (tm.tm_hour < 10 ? "0" : "") + std::to_string(tm.tm_hour));
}

// There are 60 files to begin with. Pruning deletes the first twelve in name order, the foreign
// file and seconds 00 to 10, which leaves 48 before the new one is opened.
TEST_F(LoggerTest, PrunesToFortyNineWithTheNewFile) {
  fs::create_directories(dir());
  std::set<std::string> old;
  for (int i = 0; i < 59; ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "20200101_0000%02d.log", i);
    old.insert(b);
  }
  old.insert("0foreign.txt");  // sorts first
  for (const auto& n : old) ASSERT_TRUE(writeHostFile(dir() + "/" + n, "x\n"));
  LoggerCtrl log;
  ASSERT_TRUE(log.start());
  waitReady(log);
  log.stopLogging();
  const auto f = files();
  ASSERT_EQ(f.size(), 49u);
  EXPECT_FALSE(fs::exists(dir() + "/0foreign.txt"));
  EXPECT_FALSE(fs::exists(dir() + "/20200101_000010.log"));
  EXPECT_TRUE(fs::exists(dir() + "/20200101_000011.log"));
}

TEST_F(LoggerTest, HourlyFilesCloseAndOpenInTurn) {
  // One second is the shortest useful period here: names have a resolution of a second, so a
  // faster change could append to the same file. Files open at about 0, 1000 and 2000 ms, and the
  // stop at 2500 ms falls between two changes.
  LoggerCtrl log(1000);
  ASSERT_TRUE(log.start());
  waitReady(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  log.stopLogging();
  const auto f = files();
  ASSERT_EQ(f.size(), 3u);
  for (size_t i = 0; i < f.size(); ++i) {
    SCOPED_TRACE(f[i]);
    const auto l = lines(readHostFile(dir() + "/" + f[i]));
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front().substr(8), i == 0 ? " [LOG-BOOTUP] V:1.66 LOGGING START" : " [LOG-NEXT] V:1.66 LOGGING OPEN");
    if (i + 1 < f.size()) {
      EXPECT_EQ(l.back().substr(8), " [LOG-CLOSE] lOGGING CLOSE");
    } else {
      EXPECT_EQ(l.size(), 1u) << "the exit line comes after the stop and is dropped";
    }
  }
}

// The clock of a unit without a running RTC comes back to the same time at
// every boot: the previous boot's log under that name is kept.
TEST_F(LoggerTest, RepeatedNameAppends) {
  const time_t t = board::wall_time();
  fs::create_directories(dir());
  // The start may slip into a later second, so three consecutive names are prepared and the logger
  // should hit one of them.
  for (time_t s = t; s <= t + 2; ++s) ASSERT_TRUE(writeHostFile(dir() + "/" + nameAt(s), "12:00:00 [POWER] VOLT-OFF\n"));
  LoggerCtrl log;
  ASSERT_TRUE(log.start());
  waitReady(log);
  log.stopLogging();
  bool found = false;
  for (const auto& n : files()) {
    const auto l = lines(readHostFile(dir() + "/" + n));
    EXPECT_EQ(l.at(0), "12:00:00 [POWER] VOLT-OFF");
    // Only the file the logger opened has a second line; the old line must still be first in all
    // of them.
    if (l.size() == 2) {
      found = true;
      EXPECT_EQ(l[1].substr(8), " [LOG-BOOTUP] V:1.66 LOGGING START");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LoggerTest, NoCardWritesToStandardError) {
  // With the parent directory gone, the constructor's mkdir and the later fopen both fail, so
  // file_ stays on stderr.
  fs::remove_all(at("/mnt/SD0"));
  ::testing::internal::CaptureStderr();
  LoggerCtrl log;
  ASSERT_TRUE(log.start());
  waitReady(log);
  log.writeLog("MODE", "ENTER PARK\n");
  log.stopLogging();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The message carries the name as built, before board::path is applied to it.
  EXPECT_NE(err.find("Can't open logfile [/mnt/SD0/log/"), std::string::npos);
  EXPECT_NE(err.find("[MODE] ENTER PARK\n"), std::string::npos);
}

// A writer killed at a random moment: every line before the cut is whole and
// none is missing.
TEST_F(LoggerTest, SigkillLosesAtMostTheLineBeingWritten) {
  for (int round = 0; round < 3; ++round) {
    // Each round starts without old logs so that exactly one file is found; the child's
    // constructor makes the directory again. The kills come after 150, 220 and 290 ms.
    fs::remove_all(dir());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Created after the fork, because threads of the parent do not exist in the child. The child
      // never leaves the write loop, so it cannot run on into the rest of the test.
      LoggerCtrl log;
      log.start();
      while (!log.isLoggerReady()) ::usleep(1000);
      for (int i = 0;; ++i) log.writeLog("T", "%06d %s\n", i, std::string(300, 'x').c_str());
    }
    ::usleep(static_cast<useconds_t>(150000 + round * 70000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string text = readHostFile(dir() + "/" + f[0]);
    const auto l = lines(text);
    // Guards against passing on a nearly empty file, where the checks below would prove little.
    ASSERT_GT(l.size(), 10u);
    // Without a final newline the last entry is the line that was cut, and it is left out of the
    // checks.
    const size_t whole = text.back() == '\n' ? l.size() : l.size() - 1;
    for (size_t i = 1; i < whole; ++i) {
      ASSERT_EQ(l[i].size(), 8 + 5 + 7 + 300u) << "line " << i;
      ASSERT_EQ(std::stoi(l[i].substr(13, 6)), static_cast<int>(i - 1)) << "line " << i;
    }
  }
}

}  // namespace
