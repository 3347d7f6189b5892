// The device run of cockpit's device and scenario tests.
#include "device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "BaseCtrl.h"
#include "SettingsRecords.h"
#include "common/tick.h"
#include "devices/micom_board.h"
#include "testing.h"

namespace cockpit::testing {

namespace fs = std::filesystem;

// Runs the whole device as a child process and watches it from outside, through its output file,
// the card's folders, /proc and screenshots. settings() and debug() write the card's files and
// belong before start(), which forks boardsim with both output streams going to out_. Tests then
// poll with waitFor() and end the run with interrupt() and wait(). pid_ carries the state:
// positive while a run is going, -1 before it and once wait() has collected it, and the destructor
// kills whatever is left.
DeviceRun::DeviceRun(board::testing::TempBoard& b, const std::string& out) : b_(b), out_(b.at(out)) {}

DeviceRun::~DeviceRun() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void DeviceRun::settings(void (*edit)(SysInfo&)) {
  // Starts from the defaults and not from the card, so a second call drops the edits of the first.
  SysInfo s = settings::default_sysinfo();
  edit(s);
  ASSERT_EQ(BaseCtrl::saveSysInfo("/mnt/SD0/Configs/sysenv.cfg", &s), 1);
}

void DeviceRun::debug(const std::string& funcs) {
  ASSERT_TRUE(writeHostFile(b_.at("/mnt/SD0/Configs/debug.xml"),
                            "<debug><function name=\"active\">" + funcs + "</function></debug>"));
}

void DeviceRun::start(std::vector<std::string> extra, bool gps) {
  startMs_ = dashcam::mono_ms();
  // Emptied here, not in the child: a wait right after start() must not
  // find the lines of the board's previous run in the file.
  const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << out_;
  // Taken before the fork, since in the child getpid() gives the child's own pid.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    board::testing::die_with_parent(parent);
    // The copies on 1 and 2 do not inherit close-on-exec, so they survive execv while fd itself
    // closes.
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> args = {board::testing::bin_dir() + "/boardsim", "run", b_.root()};
    if (!gps) args.push_back("--no-gps");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process; wait() then
    // returns 127.
    _exit(127);
  }
  close(fd);
}

std::string DeviceRun::text() const { return readHostFile(out_); }

size_t DeviceRun::waitFor(const std::string& what, unsigned ms, size_t from) const {
  const uint64_t end = dashcam::mono_ms() + ms;
  for (;;) {
    // The text is searched before the clock is read, so even ms 0 looks once. To find a repeat,
    // pass the last position plus one as from.
    const size_t p = text().find(what, from);
    if (p != std::string::npos || dashcam::mono_ms() > end) return p;
    usleep(20 * 1000);
  }
}

uint64_t DeviceRun::sinceStartMs() const { return dashcam::mono_ms() - startMs_; }

void DeviceRun::recordAWhile() {
  const uint64_t until = dashcam::mono_ms() + 10000;
  while (files("Driving").empty() && dashcam::mono_ms() < until) usleep(50000);
  // Counted from the first file, or from the end of the 10 seconds if none appeared; the caller
  // has to check for files.
  sleep(3);
}

void DeviceRun::micom(const char* what, const char* value) {
  std::string err;
  ASSERT_TRUE(devices::micom_set(what, value, &err)) << err;
}

int DeviceRun::wait(unsigned ms) {
  const uint64_t end = dashcam::mono_ms() + ms;
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    if (dashcam::mono_ms() > end) return -1;
    usleep(20 * 1000);
  }
  // Forgotten once collected, so the destructor cannot kill another process that got the same
  // number.
  pid_ = -1;
  // A run ended by SIGKILL (9) gives 137, as in a shell.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void DeviceRun::interrupt() {
  if (pid_ > 0) kill(pid_, SIGINT);
}

std::vector<std::string> DeviceRun::files(const char* folder) const {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec a folder that does not exist gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(b_.at(std::string("/mnt/SD0/") + folder), ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

pid_t deviceProcess(const board::testing::TempBoard& b, const std::string& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path path = fs::read_symlink(e.path() / "exe", ec);
    // The link cannot be read for processes that have gone or belong to others; they are passed
    // over.
    if (ec || path.filename() != exe) continue;
    // The working directory tells this board's process from the same program running on another
    // board.
    if (fs::read_symlink(e.path() / "cwd", ec) == fs::path(b.at("/app"))) return std::stoi(name);
  }
  return 0;
}

bool procStat(pid_t pid, char* state, unsigned long long* ticks) {
  std::string s = readHostFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in brackets may itself hold spaces or brackets, so fields are counted from
  // the last one.
  const size_t p = s.rfind(')');
  if (p == std::string::npos) return false;
  std::istringstream in(s.substr(p + 2));
  std::string f[13];
  in >> *state;
  // f[0] is field 4 of the line, so f[10] and f[11] are fields 14 and 15, the user and system
  // ticks.
  for (auto& x : f) in >> x;  // ppid .. cstime: utime is the 12th after state
  *ticks = std::stoull(f[10]) + std::stoull(f[11]);
  return true;
}

// A point of the panel as a screenshot shows it, as "r,g,b" (ImageMagick).
std::string panelPixel(const board::testing::TempBoard& b, int x, int y) {
  const std::string png = b.at("/board/shot.png"), txt = b.at("/board/shot.txt");
  // runBoardsim takes its board from board::root(), so b must be the board in use.
  if (runBoardsim("screenshot", {png}) != 0) return "";
  const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  // Channels run from 0 to 1; adding 0.5 before the cut rounds to nearest, so 0.5 becomes 127.5 +
  // 0.5 = 128.
  const std::string fx = "%[fx:int(255*" + p + ".r+0.5)],%[fx:int(255*" + p + ".g+0.5)],%[fx:int(255*" + p + ".b+0.5)]";
  if (runHostTool({"/usr/bin/convert", png, "-format", fx, "info:" + txt}) != 0) return "";
  return readHostFile(txt);
}

// Waits until the panel's point shows `rgb`.
bool waitForPixel(const board::testing::TempBoard& b, int x, int y, const std::string& rgb, unsigned ms) {
  const uint64_t end = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < end) {
    // The match is exact text without tolerance; a failed screenshot gives an empty string and is
    // tried again.
    if (panelPixel(b, x, y) == rgb) return true;
    usleep(100 * 1000);
  }
  return false;
}

}  // namespace cockpit::testing
