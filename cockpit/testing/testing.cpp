// cockpit test support.
#include "testing.h"

#include "gui/testing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "AppState.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/paths.h"
#include "devices/micom_board.h"
#include "gui/testing.h"

// Gives cockpit's tests their common ground: a fixture that sets up a board, polling waits, runs
// of host tools, whole-file reads and writes, and a recorder of events. BoardTest::SetUp prepares
// the directory and the application state, startGui() is called on top by tests that need the GUI
// layer, and TearDown releases that layer if it was started. The boardsim and peer helpers build
// an argument list and hand it on, the peer one through runHostTool, which passes this environment
// to the child. EventLog collects events in a callback and lets a test wait for a number of them.
extern char** environ;

namespace cockpit::testing {

void BoardTest::SetUp() {
  ASSERT_TRUE(board_.ok()) << board_.error();
  // Relative paths such as the ./etc file in startGui() are resolved from here.
  ASSERT_EQ(0, ::chdir(DASHCAM_SOURCE_DIR));
  resetAppState();
}

void BoardTest::TearDown() {
  if (gui_) mmsRelease();
  gui_ = false;
}

void BoardTest::startGui() {
  ASSERT_TRUE(mmsInit(0x33D, 0, nullptr, "./etc/diskorc_arm.xml", "Norvelle", "VONK Solution"));
  // Reached only when mmsInit succeeded, since the assertion returns first; TearDown then releases
  // nothing that was not started.
  gui_ = true;
}

bool waitUntil(const std::function<bool()>& pred, unsigned ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    // The condition is tested before the time, so one that already holds succeeds even with ms 0.
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(5000);
  }
  return true;
}

double cpuSecondsWhileSleeping(unsigned ms) {
  // clock() counts the CPU time of all threads in the process: an idle one gives about 0, one
  // thread spinning for 200 ms about 0.2.
  const clock_t c0 = ::clock();
  ::usleep(ms * 1000);
  return static_cast<double>(::clock() - c0) / CLOCKS_PER_SEC;
}

size_t micomLogCount(const std::string& word) {
  std::string log;
  board::read_node(devices::kMicomLogPath, &log);
  size_t n = 0;
  // Steps past each match, so overlaps are not counted: "aa" is found twice in "aaaa". The word
  // must not be empty, or p would stand still.
  for (size_t p = 0; (p = log.find(word, p)) != std::string::npos; p += word.size()) ++n;
  return n;
}

bool firstProductCtrl() {
  static std::atomic<bool> made{false};
  // exchange returns the old value, so one call per process gets true, even with several threads.
  return !made.exchange(true);
}

int runHostTool(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> c;
  for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
  c.push_back(nullptr);
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's ends out of the child except for the copy on 1; a stray write
  // end would hold off the end of file.
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, c[0], &fa, nullptr, c.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) {
    ::close(fds[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    // Read to the end before waitpid: a child with more output than the pipe holds would block and
    // never exit.
    while (rc == 0 && ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

int runBoardsim(const std::string& verb, const std::vector<std::string>& args) {
  std::vector<std::string> argv{verb, board::root()};
  argv.insert(argv.end(), args.begin(), args.end());
  return board::testing::run_boardsim(argv);
}

int runPeer(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(DASHCAM_SOURCE_DIR) + "/common/src/peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runHostTool(argv, out);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool writeHostFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(f << bytes);
}

std::vector<std::string> journalLines(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : board::read_journal())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

EventLog::EventLog(const std::string& prefix) : signup_(prefix) {
  // Connected before the subscription starts, so the first event already has its handler.
  signup_.onSubscription.connect(sigc::mem_fun(*this, &EventLog::onEvent));
  signup_.executeSubscription();
}

void EventLog::onEvent(MMSEvent* ev) {
  Event e;
  e.heading = ev->getHeading();
  // Kept apart from the text, so a missing status can be told from an empty one.
  e.hasStatus = ev->hasData("status");
  e.status = ev->getData("status");
  e.hasValue = ev->hasData("value");
  e.value = ev->getData("value");
  std::lock_guard<std::mutex> lk(m_);
  events_.push_back(e);
  cv_.notify_all();
}

bool EventLog::waitFor(size_t n, unsigned timeout_ms) {
  std::unique_lock<std::mutex> lk(m_);
  // n counts from the construction of the log, not from the last wait: a second event needs
  // waitFor(2).
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= n; });
}

std::vector<EventLog::Event> EventLog::events() {
  std::lock_guard<std::mutex> lk(m_);
  return events_;
}

void tapWidget(MMSWidget* w, unsigned idle_ms) {
  ASSERT_NE(w, nullptr);
  const MMSFBRectangle r = w->getGeometry();
  // Uses the widget's geometry alone: x 100 and width 40 give 120. ScreensTest::centre also adds
  // the window's position, which matters for a window away from the panel's corner.
  gui::testing::tap(r.x + r.w / 2, r.y + r.h / 2);
  ASSERT_TRUE(gui::testing::wait_idle(idle_ms));
}

}  // namespace cockpit::testing
