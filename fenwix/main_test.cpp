// The real fenwix program on a fresh board: started as cockpit starts it
// ("./bin/fenwix" in the device's working directory), fed the start-up burst
// that cockpit queues before it, and brought down each of the three ways.
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/journal.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "testing/engine.h"

namespace {

using dashcam::ControlMessage;

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One run of the program; killed and reaped at the end whatever happened.
class Fenwix {
 public:
  explicit Fenwix(const board::testing::TempBoard& b, std::vector<std::string> prefix = {})
      : log_(b.at("/board/fenwix.log")) {
    fenwix::enginetest::EngineStart how;
    how.append = false;
    how.prefix = std::move(prefix);
    how.own_group = true;
    pid_ = fenwix::enginetest::start_engine(b, how);
  }
  ~Fenwix() {
    if (pid_ > 0 && !status_) {
      // Not reaped yet, so the group is still ours.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once ended, or nothing after timeout_ms.
  std::optional<int> wait(uint32_t timeout_ms) {
    const uint64_t end = dashcam::mono_ms() + timeout_ms;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (dashcam::mono_ms() >= end) break;
      usleep(5000);
    }
    return status_;
  }
  std::string log() const { return read_file(log_); }
  // Waits until the log holds `text`.
  bool wait_log(const std::string& text, uint32_t timeout_ms) const {
    const uint64_t end = dashcam::mono_ms() + timeout_ms;
    while (log().find(text) == std::string::npos) {
      if (dashcam::mono_ms() >= end) return false;
      usleep(5000);
    }
    return true;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Msg {
  int32_t mailbox, code, value;
  bool operator==(const Msg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Msg& m) {
  const char* n = dashcam::msg_code_name(m.code);
  return os << "{" << m.mailbox << " " << (n ? n : "?") << " v=" << m.value << "}";
}

// These runs check start-up and the ways down, not the picture: one 720p
// camera and no rear camera keep the stand-in encoder cheap when many tests
// run at once, so the time bounds measure the engine, not a starved machine.
void use_one_small_camera(const board::testing::TempBoard& b) {
  std::ofstream(b.at("/app/etc/DEV_KRX4410_FH1HD1.cfg"), std::ios::trunc)
      << read_file(std::string(DASHCAM_SOURCE_DIR) + "/etc/DEV_FRONT720.cfg");
  std::ofstream(b.at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check"), std::ios::trunc) << "0\n";
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    use_one_small_camera(board_);
    q_ = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
    ASSERT_GE(q_, 0);
  }
  void send(int32_t code, int32_t value = 0) {
    ControlMessage m{};
    m.mailbox = dashcam::MBOX_SYSTEM;
    m.code = code;
    m.value = value;
    ASSERT_EQ(dashcam::msgq_send(q_, m), 0);
  }
  std::optional<ControlMessage> recv(int32_t mailbox, int timeout_ms) {
    ControlMessage m{};
    if (dashcam::msgq_recv_timeout(q_, mailbox, &m, timeout_ms) != dashcam::RecvResult::Ok) return std::nullopt;
    return m;
  }
  // Takes messages of a mailbox until `code` comes (or the time is up).
  std::optional<ControlMessage> recv_code(int32_t mailbox, int32_t code, int timeout_ms) {
    const uint64_t end = dashcam::mono_ms() + static_cast<uint64_t>(timeout_ms);
    while (dashcam::mono_ms() < end) {
      auto m = recv(mailbox, 100);
      if (m && m->code == code) return m;
    }
    return std::nullopt;
  }
  // Every waiting message in the order sent, whatever its mailbox, but the
  // recording reports (file names, the recorder's mode), which depend on
  // what the cameras delivered by then.
  std::vector<Msg> take_all() {
    std::vector<Msg> out;
    dashcam::ControlMessageWire w{};
    while (msgrcv(q_, &w, sizeof w.body, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
      const int32_t c = w.body.code;
      // The running disk manager may take its own close message before the
      // engine has finished closing: it is left out, whoever took it.
      if (w.mtype == dashcam::MBOX_DISK && c == dashcam::MSG_DISK_MAN_CLOSE) continue;
      // Likewise the voice-recording switch to audio capture: its thread
      // polls, and a quick power-off may end the engine before it looks.
      if (w.mtype == dashcam::MBOX_AUDIO_REC) continue;
      const bool recording_report = w.mtype == dashcam::MBOX_UI &&
                                    ((c >= dashcam::MSG_UI_REC_NOR && c <= dashcam::MSG_UI_REC_EVT_END) ||
                                     c == dashcam::MSG_UI_SWITCH_NOR_CFM || c == dashcam::MSG_UI_SWITCH_PARK_CFM ||
                                     c == dashcam::MSG_UI_ACC_NOTEQUAL || c == dashcam::MSG_UI_REC_READY);
      if (!recording_report) out.push_back({static_cast<int32_t>(w.mtype), c, w.body.value});
    }
    return out;
  }
  // cockpit's start-up burst, in its order, with a run-time code among it.
  void queue_burst(bool factory = false) {
    using namespace dashcam;
    if (factory) send(MSG_UI_SET_FACTORY, 1);
    send(MSG_UI_SET_UTC, 81);
    send(MSG_UI_SET_GSENSOR_DEBUG, 0);
    send(MSG_UI_SET_PARK_REC, 1);
    send(MSG_UI_SET_MEMORYRATIO, 2);
    send(MSG_UI_SET_PARK_QUALITY, 0);
    send(MSG_UI_SET_CHANNELS, 2);
    send(MSG_UI_REC_STOP);  // stray: not taken during the handshake
    send(MSG_UI_SET_ACC, 1);
    send(MSG_LDWS_SET_TOP_LINE, 130);
    send(MSG_LDWS_SET_BOTTOM_LINE, 200);
    send(MSG_LDWS_SET_LEFT_TIRE, 180);
    send(MSG_LDWS_SET_RIGHT_TIRE, 300);
    send(MSG_LDWS_SET_LEFT_OFFSET, 5);
    send(MSG_LDWS_SET_RIGHT_OFFSET, 5);
    send(MSG_LDWS_SET_APPLY, 0);
    send(MSG_LDWS_SET_ENABLE, 1);
    send(MSG_UI_CFG_COMPLETE);
  }
  std::string node(const char* logical) { return trim(read_file(board_.at(logical))); }

  board::testing::TempBoard board_;
  int q_ = -1;
};

bool exited_zero(const std::optional<int>& st) { return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0; }

TEST_F(Engine, StartsFromTheQueuedBurstTunesTheBoardAndPowersOffInOrder) {
  queue_burst();
  Fenwix f(board_);
  auto first = recv(dashcam::MBOX_UI, 10000);
  ASSERT_TRUE(first) << f.log();
  EXPECT_EQ(first->code, dashcam::MSG_UI_CFG_COMPLETE);
  // MSG_RECORD_READY reached the record manager, which reports ready.
  auto ready = recv_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY, 10000);
  ASSERT_TRUE(ready) << f.log();

  // The whole burst was taken by the handshake, in order; the stray code was
  // dropped, not left for the loop.
  ControlMessage left{};
  EXPECT_EQ(dashcam::msgq_recv(q_, dashcam::MBOX_SYSTEM, &left, true), dashcam::RecvResult::Empty);
  const std::string log = f.log();
  size_t at = 0;
  for (const char* line : {"handshake: MSG_UI_SET_UTC = 81", "handshake: MSG_UI_SET_GSENSOR_DEBUG = 0",
                           "handshake: MSG_UI_SET_PARK_REC = 1", "handshake: MSG_UI_SET_MEMORYRATIO = 2",
                           "handshake: MSG_UI_SET_PARK_QUALITY = 0", "handshake: MSG_UI_SET_CHANNELS = 2",
                           "handshake: MSG_UI_REC_STOP(2004) dropped", "handshake: MSG_UI_SET_ACC = 1",
                           "handshake: MSG_LDWS_SET_TOP_LINE = 130", "handshake: MSG_LDWS_SET_ENABLE = 1",
                           "handshake: MSG_UI_CFG_COMPLETE"}) {
    size_t p = log.find(line, at);
    EXPECT_NE(p, std::string::npos) << line;
    if (p != std::string::npos) at = p;
  }

  // Final tuning: the memory tuning after the modules replaced main's values.
  const std::pair<const char*, const char*> tuned[] = {
      {"/proc/sys/vm/vfs_cache_pressure", "1"},        {"/proc/sys/vm/dirty_expire_centisecs", "500"},
      {"/proc/sys/vm/dirty_writeback_centisecs", "500"}, {"/proc/sys/vm/min_free_kbytes", "4096"},
      {"/proc/sys/vm/dirty_background_ratio", "5"},    {"/proc/sys/vm/dirty_ratio", "1"},
      {"/proc/sys/vm/overcommit_ratio", "100"},        {"/proc/sys/kernel/hung_task_timeout_secs", "0"},
      {"/sys/block/mmcblk0/queue/scheduler", "noop"},  {"/proc/mux_message", "d"},
  };
  for (const auto& [n, v] : tuned) EXPECT_EQ(node(n), v) << n;

  // The kernel modules, in load order, through the board's insmod.
  const std::string d = "insmod /nand1/driver_files/";
  const std::vector<std::string> modules = {
      d + "nc_sensor_front_NVP242X_drv.ko", d + "nc_sensor_rear_OV10633_drv.ko", d + "nc_capture0_drv.ko",
      d + "nc_capture1_drv.ko",             d + "nc_capture2_drv.ko",            d + "nc_capture3_drv.ko",
      d + "vpu_manager.ko",                 d + "vpu_encoder.ko",                d + "vpu_decoder.ko",
      d + "nc_mux_drv.ko"};
  std::vector<std::string> j = board::read_journal();
  EXPECT_EQ(j, modules);

  take_all();
  send(dashcam::MSG_POWER_OFF);
  auto st = f.wait(12000);
  ASSERT_TRUE(exited_zero(st)) << f.log();
  // MSG_VOICE_CLOSE, MSG_RECORD_CLOSE and MSG_DISK_MAN_CLOSE went to the
  // warning-sound thread and the record and disk managers, which took them.
  const std::vector<Msg> want = {{dashcam::MBOX_UI, dashcam::MSG_UI_CLOSED_FENWIX, 0}};
  EXPECT_EQ(take_all(), want);
  j = board::read_journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back(), "/bin/sync");
}

// After a long drive the control queue can be full of reports cockpit has
// not read. The power-off must still close the recording with its index and
// tell cockpit once it reads again.
TEST_F(Engine, PowerOffClosesTheRecordingWhenTheControlQueueIsFull) {
  queue_burst();
  Fenwix f(board_);
  ASSERT_TRUE(recv_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY, 10000)) << f.log();
  ASSERT_TRUE(f.wait_log("[NOR FILE  OPEN]", 10000)) << f.log();
  // Over the second of footage a file needs to be kept, however slowly a
  // sanitizer build on a crowded machine encodes.
  ASSERT_NE(fenwix::enginetest::wait_for_footage(board_, "Driving", 45), "") << f.log();
  take_all();
  // Unread reports up to the queue's byte limit; one taken back out leaves
  // just the room for the power-off.
  ControlMessage filler{};
  filler.mailbox = dashcam::MBOX_UI;
  filler.code = dashcam::MSG_UI_SWITCH_NOR_CFM;
  filler.value = 777;
  int queued = 0;
  while (dashcam::msgq_send(q_, filler) == 0) ++queued;
  ASSERT_GT(queued, 100);
  ControlMessage off{};
  off.mailbox = dashcam::MBOX_SYSTEM;
  off.code = dashcam::MSG_POWER_OFF;
  bool sent = false;
  for (int i = 0; i < 50 && !sent; ++i) {
    ASSERT_TRUE(recv(dashcam::MBOX_UI, 100));
    sent = dashcam::msgq_send(q_, off) == 0;
  }
  ASSERT_TRUE(sent);
  // cockpit reads again only once the engine is closing down.
  ASSERT_TRUE(f.wait_log("Recorder  closing", 8000)) << f.log();
  EXPECT_TRUE(recv_code(dashcam::MBOX_UI, dashcam::MSG_UI_CLOSED_FENWIX, 3000)) << f.log();
  ASSERT_TRUE(exited_zero(f.wait(5000))) << f.log();
  int closed = 0, open = 0;
  for (const auto& e : std::filesystem::directory_iterator(board_.at("/mnt/SD0/Driving"))) {
    const std::string n = e.path().filename().string();
    closed += n.find("_NOR_") != std::string::npos;
    open += n.find("_NNN_") != std::string::npos;
  }
  EXPECT_EQ(open, 0) << f.log();
  EXPECT_EQ(closed, 1) << f.log();
}

TEST_F(Engine, FactoryModeRecordsNothingAndInstantPowerOffReportsNothing) {
  queue_burst(/*factory=*/true);
  Fenwix f(board_);
  ASSERT_TRUE(recv(dashcam::MBOX_UI, 10000)) << f.log();
  ASSERT_TRUE(f.wait_log("t_play_audio_manager", 10000)) << f.log();
  send(dashcam::MSG_POWER_OFF_ALL_INSTANTLY);
  ASSERT_TRUE(exited_zero(f.wait(12000))) << f.log();
  // No recording, no voice close, no report to cockpit.
  EXPECT_EQ(take_all(), std::vector<Msg>{});
  EXPECT_EQ(f.log().find("MSG_RECORD_READY"), std::string::npos) << "factory mode records nothing";
}

struct SignalCase {
  int sig;
  const char* line;
};

TEST_F(Engine, SignalsCloseTheRecordingsAndExitWithoutAReport) {
  for (const SignalCase c : {SignalCase{SIGTERM, "sig_handler : SIGTERM"}, SignalCase{SIGINT, "sig_handler : SIGINT"},
                             SignalCase{SIGSEGV, "sig_handler : SIGSEGV"}, SignalCase{SIGABRT, "sig_handler : SIGABRT"}}) {
    SCOPED_TRACE(c.line);
    take_all();
    queue_burst();
    Fenwix f(board_);
    ASSERT_TRUE(recv_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY, 10000)) << f.log();  // in the loop
    take_all();
    kill(f.pid(), c.sig);
    const uint64_t t0 = dashcam::mono_ms();
    auto st = f.wait(12000);
    ASSERT_TRUE(st) << "still running after the signal\n" << f.log();
    // The close may wait 6 s for the recorder; the hard limit ends the process
    // at 7.5 s whatever hangs. The slack is for a loaded test machine.
    EXPECT_LT(dashcam::mono_ms() - t0, 9500u);
    EXPECT_TRUE(exited_zero(st)) << f.log();
    EXPECT_NE(f.log().find(c.line), std::string::npos) << f.log();
    // MSG_VOICE_CLOSE was sent; the warning-sound thread may have taken it
    // before the process ended. Nothing else is left for anyone.
    std::vector<Msg> left = take_all();
    const Msg voice_close{dashcam::MBOX_VOICE, dashcam::MSG_VOICE_CLOSE, 0};
    if (!left.empty() && left.front() == voice_close) left.erase(left.begin());
    EXPECT_EQ(left, std::vector<Msg>{});
  }
}

TEST_F(Engine, BadDeviceDescriptionEndsTheProgramBeforeTheHandshake) {
  const std::string cfg = board_.at("/app/etc/DEV_KRX4410_FH1HD1.cfg");
  const std::string good = read_file(cfg);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Row {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    const char* message;
  } rows[] = {
      {"no file", std::nullopt, "There is no Device Config file!"},
      {"old version", replace("version = 101", "version = 99"), "DEVICE INFO FILE VERSION MISSMATCH"},
      {"no rear section", replace("[REAR_CAMERA]", "[REAR]"), "no section found"},
      {"no network section", replace("[NETWORK]", "[NET]"), "no section found"},
      {"line of 130 characters", replace("[FRONT_CAMERA]", "# " + std::string(128, '-') + "\n[FRONT_CAMERA]"),
       "is too long"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    take_all();
    std::remove(cfg.c_str());
    if (r.text) std::ofstream(cfg) << *r.text;
    queue_burst();
    Fenwix f(board_);
    auto st = f.wait(5000);
    ASSERT_TRUE(st) << f.log();
    // A fatal start-up error is not a success.
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << f.log();
    EXPECT_NE(f.log().find(r.message), std::string::npos) << f.log();
    // It never reached the handshake: no first report, the burst untouched.
    ControlMessage m{};
    EXPECT_EQ(dashcam::msgq_recv(q_, dashcam::MBOX_UI, &m, true), dashcam::RecvResult::Empty);
    EXPECT_EQ(dashcam::msgq_recv(q_, dashcam::MBOX_SYSTEM, &m, true), dashcam::RecvResult::Ok);
    EXPECT_EQ(m.code, dashcam::MSG_UI_SET_UTC);
  }
}

// Under strace: every file the program writes lies under the board root or
// its working directory, and it never runs a shell.
TEST_F(Engine, WritesOnlyUnderTheBoardRootAndRunsNoShell) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = board_.at("/board/strace.txt");
  queue_burst();
  {
    Fenwix f(board_, {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file,%process", "-o", trace});
    auto ready = recv_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY, 20000);
    if (!ready && read_file(trace).empty()) GTEST_SKIP() << "ptrace is not permitted here";
    ASSERT_TRUE(ready) << f.log();
    send(dashcam::MSG_POWER_OFF);
    ASSERT_TRUE(exited_zero(f.wait(10000))) << f.log();
  }
  const std::string root = board_.root();
  std::istringstream in(read_file(trace));
  std::string line;
  int execs = 0;
  while (std::getline(in, line)) {
    auto quoted = [&]() -> std::string {
      size_t a = line.find('"');
      if (a == std::string::npos) return "";
      size_t b = line.find('"', a + 1);
      return line.substr(a + 1, b - a - 1);
    };
    const std::string p = quoted();
    if (line.find("execve(") != std::string::npos) {
      ++execs;
      const std::string base = p.substr(p.rfind('/') + 1);
      EXPECT_TRUE(base != "sh" && base != "bash" && base != "dash") << line;
      EXPECT_TRUE(p == "/usr/bin/strace" || p == "./bin/fenwix" || p.rfind(root, 0) == 0) << line;
      continue;
    }
    const bool writes = line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
                        line.find("O_CREAT") != std::string::npos || line.find("mkdir(") != std::string::npos ||
                        line.find("unlink") != std::string::npos || line.find("rename") != std::string::npos ||
                        line.find("symlink(") != std::string::npos;
    if (!writes || p.empty() || p[0] != '/') continue;
    const bool allowed = p.rfind(root + "/", 0) == 0 || p == "/dev/null" || p == "/dev/tty" ||
                         p.rfind("/dev/shm/", 0) == 0 || p.rfind("/proc/self/", 0) == 0;
    EXPECT_TRUE(allowed) << line;
  }
  EXPECT_GE(execs, 2) << "fenwix itself and the board's programs";
}

}  // namespace

namespace {

// Starts `boardsim run --engine-only` (boardsim in cockpit's place, or the
// same program under another name) on the board with its output in `out`.
pid_t start_boardsim_run(const board::testing::TempBoard& b, const std::string& out, std::vector<std::string> extra,
                         std::string program = "") {
  if (program.empty()) program = board::testing::bin_dir() + "/boardsim";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> args = {program, "run", b.root(), "--engine-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// boardsim run plays cockpit's part: the engine comes up from its burst and
// goes down through the orderly power-off.
TEST(BoardsimRun, BringsTheEngineUpAndPowersItOff) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // What an earlier run left on the queues: a start-up end on 200 would cut
  // the handshake short, a close on the record manager's mailbox would reach
  // the next record manager.
  {
    const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
    ASSERT_GE(q, 0);
    dashcam::ControlMessage m{};
    m.mailbox = dashcam::MBOX_SYSTEM;
    m.code = dashcam::MSG_UI_CFG_COMPLETE;
    ASSERT_EQ(dashcam::msgq_send(q, m), 0);
    m.mailbox = dashcam::MBOX_RECORD;
    m.code = dashcam::MSG_RECORD_CLOSE;
    ASSERT_EQ(dashcam::msgq_send(q, m), 0);
  }
  const std::string out = b.at("/board/boardsim.txt");
  const pid_t pid = start_boardsim_run(b, out, {"--for", "1"});
  ASSERT_GE(pid, 0);
  int status = 0;
  const uint64_t end = dashcam::mono_ms() + 20000;
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && dashcam::mono_ms() < end) usleep(10000);
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "boardsim run did not end\n" << read_file(out);
  }
  const std::string text = read_file(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  const size_t cfg = text.find("report: MSG_UI_CFG_COMPLETE");
  const size_t closed = text.find("report: MSG_UI_CLOSED_FENWIX");
  EXPECT_NE(cfg, std::string::npos) << text;
  EXPECT_NE(closed, std::string::npos) << text;
  EXPECT_LT(cfg, closed);
  EXPECT_NE(text.find("fenwix ended with status 0"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped 2 messages an earlier run left"), std::string::npos) << text;
  // The whole burst reached the handshake.
  EXPECT_NE(text.find("handshake: MSG_UI_SET_UTC = 81"), std::string::npos) << text;
  // The record manager took this run's messages; the earlier run's stale
  // close never reached it (it would have closed the recording at once).
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  std::vector<int32_t> record;
  dashcam::ControlMessage m{};
  while (dashcam::msgq_recv(q, dashcam::MBOX_RECORD, &m, true) == dashcam::RecvResult::Ok) record.push_back(m.code);
  EXPECT_EQ(record, std::vector<int32_t>{});
  EXPECT_NE(text.find("report: MSG_UI_REC_READY"), std::string::npos) << text;
}

// Alive and not a zombie waiting for its reaper.
bool process_alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A second run on the same keys would steal the first one's messages: it is
// refused with a hint, and the first run goes on undisturbed. The refusal
// goes by the keys, so a run of the program under another name (a rebuild
// that replaced the binaries the first run started) is refused too.
TEST(BoardsimRun, SecondRunOnTheSameQueueIsRefused) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string first_out = b.at("/board/first.txt");
  const pid_t first = start_boardsim_run(b, first_out, {"--for", "3"});
  ASSERT_GE(first, 0);
  const uint64_t end = dashcam::mono_ms() + 20000;
  while (read_file(first_out).find("t_play_audio_manager") == std::string::npos && dashcam::mono_ms() < end)
    usleep(10000);
  const std::string renamed = b.at("/board/devsim");
  std::filesystem::copy_file(board::testing::bin_dir() + "/boardsim", renamed);
  std::filesystem::permissions(renamed, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  for (const std::string& program : {std::string(), renamed}) {
    SCOPED_TRACE(program.empty() ? "boardsim" : program);
    const std::string second_out = b.at("/board/second.txt");
    const pid_t second = start_boardsim_run(b, second_out, {"--for", "1"}, program);
    ASSERT_GE(second, 0);
    int st2 = 0;
    waitpid(second, &st2, 0);
    EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 1) << read_file(second_out);
    EXPECT_NE(read_file(second_out).find("BOARD_IPC_OFFSET"), std::string::npos) << read_file(second_out);
  }
  int st1 = 0;
  waitpid(first, &st1, 0);
  const std::string text = read_file(first_out);
  EXPECT_TRUE(WIFEXITED(st1) && WEXITSTATUS(st1) == 0) << text;
  EXPECT_NE(text.find("report: MSG_UI_CLOSED_FENWIX"), std::string::npos) << text;
}

// boardsim killed outright (its terminal gone, kill -9): the engine it
// started takes the signal close instead of running on unattended.
TEST(BoardsimRun, EngineGoesDownWhenBoardsimIsKilled) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string out = b.at("/board/boardsim.txt");
  const pid_t pid = start_boardsim_run(b, out, {});
  ASSERT_GE(pid, 0);
  // Up to the system loop, so the handshake is behind it.
  pid_t engine = -1;
  uint64_t end = dashcam::mono_ms() + 20000;
  std::string text;
  while (dashcam::mono_ms() < end) {
    text = read_file(out);
    const size_t at = text.find("fenwix started (pid ");
    if (at != std::string::npos && text.find("t_play_audio_manager") != std::string::npos) {
      engine = static_cast<pid_t>(std::atoi(text.c_str() + at + 20));
      break;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_GT(engine, 0) << text;
  end = dashcam::mono_ms() + 10000;
  while (process_alive(engine) && dashcam::mono_ms() < end) usleep(20000);
  const bool alive = process_alive(engine);
  if (alive) kill(engine, SIGKILL);
  EXPECT_FALSE(alive) << read_file(out);
  EXPECT_NE(read_file(out).find("sig_handler : SIGTERM"), std::string::npos) << read_file(out);
}

}  // namespace

namespace {

// Runs cockpit's side in python (an encoder of the record independent of
// ours); returns its exit status, its output in *out.
int run_peer(const board::testing::TempBoard& b, const std::vector<std::string>& args, std::string* out) {
  const std::string file = b.at("/board/peer.txt");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> a = {"/usr/bin/python3", std::string(DASHCAM_SOURCE_DIR) + "/common/src/peer.py"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  const uint64_t end = dashcam::mono_ms() + 30000;
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && dashcam::mono_ms() < end) usleep(5000);
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  *out = read_file(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(EngineWithPythonPeer, HandshakeReadyAndPowerOff) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  use_one_small_camera(b);
  const std::string key = std::to_string(dashcam::MSGQ_CONTROL_KEY + b.ipc_offset());
  std::string out;
  ASSERT_EQ(run_peer(b, {"burst", key}, &out), 0) << out;
  Fenwix f(b);
  EXPECT_EQ(run_peer(b, {"session", key}, &out), 0) << out << f.log();
  // The engine's first report, then the record manager's ready (among the
  // recording reports), and the close report last.
  EXPECT_EQ(out.rfind("got 2000 2000 0\n", 0), 0u) << out << f.log();
  EXPECT_NE(out.find("got 2000 2048 0\n"), std::string::npos) << out << f.log();
  const std::string last = "got 2000 2009 0\n";
  EXPECT_TRUE(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0)
      << out << f.log();
  EXPECT_TRUE(exited_zero(f.wait(12000))) << f.log();
  EXPECT_NE(f.log().find("handshake: MSG_UI_REC_STOP(2004) dropped"), std::string::npos) << f.log();
}

}  // namespace
