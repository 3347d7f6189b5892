// boardsim run as the board's supervisor, with a stand-in cockpit
// (fake_cockpit.py) that asks the board's microcontroller for a reboot or a
// power-off: a reboot starts cockpit again, a power-off ends the run, Ctrl-C
// turns the key off, a second Ctrl-C cuts the power.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/journal.h"
#include "board/testing.h"
#include "common/tick.h"

namespace {

namespace fs = std::filesystem;

// A file that does not exist yet reads as an empty string, so polling can begin before the child
// has created its output.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Owns one boardsim child process. pid_ stays above zero from start() until wait() has reaped the
// child, which tells the destructor whether there is still something to kill.
class Supervised {
 public:
  // The board's cockpit is the stand-in, started with `mode`.
  Supervised(board::testing::TempBoard& b, const std::string& mode) : b_(b), out_(b.at("/board/run.txt")) {
    const std::string wrapper = b.at("/app/bin/cockpit");
    // Removed first so that the stream creates a new file: opening an existing link would write
    // through to its target.
    fs::remove(wrapper);
    std::ofstream w(wrapper);
    w << "#!/usr/bin/python3\nimport os, sys\nos.execv('/usr/bin/python3', ['python3', '" << DASHCAM_SOURCE_DIR
      << "/platform/board/boardsim/fake_cockpit.py', '" << mode << "'])\n";
    // Closing flushes the script, so it is complete before anything can execute it.
    w.close();
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  // A failed ASSERT leaves the test early with the child still running. SIGKILL cannot be caught,
  // so the blocking waitpid does return.
  ~Supervised() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both streams share one descriptor and so one file offset: neither overwrites the other's
      // lines.
      dup2(fd, 1);
      dup2(fd, 2);
      const std::string bin = board::testing::bin_dir() + "/boardsim";
      execl(bin.c_str(), bin.c_str(), "run", b_.root().c_str(), nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
      // from the test process; wait() then reports 127.
      _exit(127);
    }
  }
  // Searches the whole output so far, so a line printed before the call counts too.
  bool waitFor(const std::string& what, unsigned ms) {
    const uint64_t end = dashcam::mono_ms() + ms;
    while (text().find(what) == std::string::npos)
      if (dashcam::mono_ms() > end) return false;
      else usleep(20000);
    return true;
  }
  // Polls with WNOHANG so that a child that never ends fails the test instead of hanging it.
  // Returns -1 on timeout, with the child left to the destructor, else the exit status, or 128
  // plus the signal: 137 for SIGKILL.
  int wait(unsigned ms) {
    const uint64_t end = dashcam::mono_ms() + ms;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0)
      if (dashcam::mono_ms() > end) return -1;
      else usleep(20000);
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void signal(int s) { kill(pid_, s); }
  std::string text() const { return slurp(out_); }

 private:
  board::testing::TempBoard& b_;
  std::string out_;
  pid_t pid_ = -1;
};

TEST(BoardsimSupervisor, RebootStartsCockpitAgainAndPowerOffEndsTheRun) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Supervised s(b, "reboot-then-off");
  s.start();
  EXPECT_EQ(s.wait(20000), 0) << s.text();
  const std::string t = s.text();
  EXPECT_NE(t.find("fake cockpit boot 1"), std::string::npos) << t;
  EXPECT_NE(t.find("reboot: the device starts again"), std::string::npos) << t;
  EXPECT_NE(t.find("fake cockpit boot 2"), std::string::npos) << t;
  EXPECT_NE(t.find("boardsim run: power off"), std::string::npos) << t;
  // Only the micom entries are kept, so other journal lines cannot disturb the comparison, which
  // checks order and count as well as content.
  std::vector<std::string> micom;
  for (const auto& l : board::read_journal())
    if (l.rfind("micom ", 0) == 0) micom.push_back(l);
  EXPECT_EQ(micom, (std::vector<std::string>{"micom reboot", "micom power-off"}));
  EXPECT_FALSE(fs::exists(b.at("/dev/ttyTCC2"))) << "the microcontroller's port goes with the run";
}

TEST(BoardsimSupervisor, CtrlCTurnsTheKeyOffAndTheDevicePowersItselfDown) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Supervised s(b, "off-on-key-off");
  s.start();
  ASSERT_TRUE(s.waitFor("fake cockpit boot 1", 10000)) << s.text();
  usleep(300 * 1000);
  s.signal(SIGINT);
  EXPECT_EQ(s.wait(20000), 0) << s.text();
  const std::string t = s.text();
  EXPECT_NE(t.find("key off: ACC and external power off"), std::string::npos) << t;
  EXPECT_NE(t.find("fake cockpit: key off seen"), std::string::npos) << t;
  EXPECT_NE(t.find("boardsim run: power off"), std::string::npos) << t;
}

TEST(BoardsimSupervisor, SecondCtrlCCutsThePower) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Supervised s(b, "hang");
  s.start();
  ASSERT_TRUE(s.waitFor("fake cockpit boot 1", 10000)) << s.text();
  s.signal(SIGINT);
  // Two pending SIGINTs merge into one, so the second is sent only after the first has visibly
  // been handled.
  ASSERT_TRUE(s.waitFor("boardsim run: key off", 5000)) << s.text();
  s.signal(SIGINT);
  EXPECT_EQ(s.wait(10000), 0) << s.text();
  EXPECT_NE(s.text().find("boardsim run: power cut"), std::string::npos) << s.text();
}

}  // namespace
