// The engine's test library: one way to start the real fenwix on a board
// (tests and benchmarks), cockpit's side of the control queue, boardsim
// peers and readers of what the engine wrote.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/testing.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "disk/disk.vonk.h"
#include "encoder/fsh.h"
#include "record/record.avilib.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "testing/media.h"

namespace fenwix::enginetest {

using dashcam::ControlMessage;

// How one run of the engine is started.
struct EngineStart {
  std::string log = "/board/fenwix.log";  // its output, a path in the board
  bool append = true;                     // else the log starts empty
  // A program the engine runs under (strace), which wants own_group: a
  // process group of its own, so that a kill of the group ends both.
  std::vector<std::string> prefix;
  bool own_group = false;
};

// Starts ./bin/fenwix in the board's /app. The child dies with this process.
inline pid_t start_engine(const board::testing::TempBoard& b, const EngineStart& how = {}) {
  const std::string log = b.at(how.log);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    board::testing::die_with_parent(parent);
    if (how.own_group) setpgid(0, 0);
    if (chdir(b.at("/app").c_str()) != 0) _exit(126);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | (how.append ? O_APPEND : O_TRUNC), 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    unsetenv("LD_PRELOAD");
    // The leak checker cannot run under ptrace.
    if (!how.prefix.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<std::string> args = how.prefix;
    args.push_back("./bin/fenwix");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Also here, so that no kill of the group can come before it.
  if (pid > 0 && how.own_group) setpgid(pid, pid);
  return pid;
}

inline pid_t start_fenwix(const board::testing::TempBoard& b) { return start_engine(b); }

// The board clock in ms since 1970, as the frame headers stamp it.
inline int64_t wall_ms() {
  const timespec t = board::wall_now();
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline std::optional<int> wait_exit(pid_t pid, uint32_t ms) {
  const uint64_t end = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < end) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    usleep(5000);
  }
  return std::nullopt;
}

// Waits for a clean exit; kills and reaps a process that hangs.
inline bool stop_reaped(pid_t pid, uint32_t ms) {
  auto st = wait_exit(pid, ms);
  if (!st) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}


// Starts boardsim in the background (a peer that runs until stopped); its
// output goes to the board's board/peers.log.
inline pid_t start_boardsim(const board::testing::TempBoard& b, const std::vector<std::string>& args) {
  const std::string prog = board::testing::bin_dir() + "/boardsim";
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string log = b.at("/board/peers.log");
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    board::testing::die_with_parent(parent);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

inline int run_boardsim(const std::vector<std::string>& args) { return board::testing::run_boardsim(args); }

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string log_tail(const board::testing::TempBoard& b, size_t n = 6000) {
  const std::string log = read_text(b.at("/board/fenwix.log"));
  return log.size() > n ? log.substr(log.size() - n) : log;
}

// One 720p front camera and no rear camera: cheap for the stand-in encoder.
inline void use_one_small_camera(const board::testing::TempBoard& b) {
  std::ofstream(b.at("/app/etc/DEV_KRX4410_FH1HD1.cfg"), std::ios::trunc)
      << read_text(std::string(DASHCAM_SOURCE_DIR) + "/etc/DEV_FRONT720.cfg");
  std::ofstream(b.at(kRearPresenceNode), std::ios::trunc) << "0\n";
}

// config.dat from the defaults with `edit` applied.
template <class Edit>
inline bool write_config(const board::testing::TempBoard& b, Edit edit) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  if (chdir(b.at("/app").c_str()) != 0) return false;
  const bool dev = DeviceConfigOpenPath(kDeviceConfigPath) != nullptr;
  if (chdir(cwd) != 0 || !dev) return false;
  SystemConfig rec{};
  if (SetSystemConfigDefaults(&rec, 0, 0) != 0) return false;
  edit(rec);
  return SaveSystemConfig(&rec, "/mnt/SD0") == 0;
}

// config.dat with short post-event times (impact and event key), so an event
// ends within seconds.
inline bool write_short_event_config(const board::testing::TempBoard& b, int post_s) {
  return write_config(b, [post_s](SystemConfig& rec) {
    rec.Sensor.nPostEventRecTime = static_cast<uint8_t>(post_s);
    for (auto& c : rec.Camera) c.Motion.nPostEventRecTime = static_cast<uint8_t>(post_s);
  });
}

// cockpit's end of the control queue.
class Cockpit {
 public:
  Cockpit() : q_(dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY)) {}
  bool ok() const { return q_ >= 0; }
  int queue() const { return q_; }
  bool send(int32_t code, int32_t value = 0, int32_t mailbox = dashcam::MBOX_SYSTEM) {
    ControlMessage m{};
    m.mailbox = mailbox;
    m.code = code;
    m.value = value;
    return dashcam::msgq_send(q_, m) == 0;
  }
  // The start-up burst cockpit queues before fenwix reads it.
  void burst(int acc, int park_rec) {
    send(dashcam::MSG_UI_SET_PARK_REC, park_rec);
    send(dashcam::MSG_UI_SET_ACC, acc);
    send(dashcam::MSG_UI_CFG_COMPLETE, 0);
  }
  void drain() {
    ControlMessage m{};
    while (dashcam::msgq_recv_timeout(q_, dashcam::MBOX_UI, &m, 0) == dashcam::RecvResult::Ok) seen_.push_back(m.code);
  }
  // Takes mailbox-2000 reports until `code` comes; echoes the mode reports
  // back as cockpit does (that clears fenwix's busy flag).
  bool wait(int32_t code, uint32_t ms) {
    const uint64_t end = dashcam::mono_ms() + ms;
    while (dashcam::mono_ms() < end) {
      ControlMessage m{};
      if (dashcam::msgq_recv_timeout(q_, dashcam::MBOX_UI, &m, 100) != dashcam::RecvResult::Ok) continue;
      seen_.push_back(m.code);
      if (echo_ && (m.code == dashcam::MSG_UI_SWITCH_PARK_CFM || m.code == dashcam::MSG_UI_SWITCH_NOR_CFM))
        send(m.code, 0);
      if (m.code == code) return true;
    }
    return false;
  }
  // The reports seen so far, by name.
  std::string seen() const {
    std::string s;
    for (int32_t c : seen_) {
      const char* n = dashcam::msg_code_name(c);
      s += (n ? n : std::to_string(c)) + std::string(" ");
    }
    return s;
  }
  const std::vector<int32_t>& codes() const { return seen_; }
  void clear() { seen_.clear(); }
  void set_echo(bool on) { echo_ = on; }

 private:
  int q_;
  bool echo_ = true;
  std::vector<int32_t> seen_;
};

// The common start of an engine test: one small front camera, cockpit's
// start-up burst (ACC on) and fenwix started. The pid, or -1.
inline pid_t start_small_driving(const board::testing::TempBoard& b, Cockpit& ui, int park_rec = 0) {
  use_one_small_camera(b);
  if (!ui.ok()) return -1;
  ui.burst(1, park_rec);
  return start_fenwix(b);
}

// One run of fenwix on a board, started after cockpit's start-up burst;
// killed at the end of its scope unless powered off.
class FenwixRun {
 public:
  FenwixRun(const board::testing::TempBoard& b, Cockpit& ui) : b_(b), ui_(ui) {}
  ~FenwixRun() { kill_now(); }
  // Waits for MSG_UI_REC_READY; false (with *why) when it does not come.
  bool start(int acc, int park_rec, std::string* why) {
    ui_.drain();
    ui_.burst(acc, park_rec);
    pid_ = start_fenwix(b_);
    if (pid_ > 0 && ui_.wait(dashcam::MSG_UI_REC_READY, 20000)) return true;
    *why = ui_.seen() + log_tail(b_);
    return false;
  }
  // MSG_POWER_OFF and a clean exit.
  bool power_off() {
    ui_.send(dashcam::MSG_POWER_OFF);
    const bool ok = stop_reaped(pid_, 10000);
    pid_ = -1;
    return ok;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  const board::testing::TempBoard& b_;
  Cockpit& ui_;
  pid_t pid_ = -1;
};

// The recordings of one folder on the card (file names, sorted).
inline std::vector<std::string> recordings(const board::testing::TempBoard& b, const char* folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(b.at(std::string("/mnt/SD0/") + folder), ec))
    if (e.path().extension() == ".avi") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline int count_tag(const std::vector<std::string>& names, const char* tag) {
  int n = 0;
  for (auto& s : names)
    if (s.find(tag) != std::string::npos) ++n;
  return n;
}

struct FrontHeader {
  int64_t ms;
  float gx, gy, gz;
  bool key;
  // The GPS block.
  float speed = 0, lat = 0, lon = 0;
  uint32_t gps_time = 0;
  uint8_t gps_bits = 0;  // direction bits: 0-1 latitude, 2-3 longitude
};

// The front frames' headers of a recording, in file order.
inline std::vector<FrontHeader> front_headers(const std::string& host) {
  std::vector<FrontHeader> out;
  AviFile* a = AVI_scan_host_file(host.c_str(), 1, 0);
  if (a == nullptr) return out;
  FILE* f = std::fopen(host.c_str(), "rb");
  bool last_front_key = false;
  for (int i = 0; f && i < a->index_count; ++i) {
    const AviIndexEntry& e = a->index_entries[i];
    if (std::memcmp(e.id, "00dc", 4) == 0) last_front_key = (e.flags & AVI_KEY_FRAME) != 0;
    if (std::memcmp(e.id + 2, "tx", 2) != 0) continue;
    uint8_t raw[FSH_SIZE];
    if (fseeko(f, e.offset + 8, SEEK_SET) != 0 || std::fread(raw, 1, FSH_SIZE, f) != FSH_SIZE) break;
    const FSH h = FSH::from(raw);
    if (h.ch() != 0) continue;
    out.push_back({h.time_ms(), h.gs_x(), h.gs_y(), h.gs_z(), last_front_key, h.speed(), h.lati(), h.longi(),
                   h.gps_time(), raw[52]});
  }
  if (f) std::fclose(f);
  AVI_close_file(a);
  return out;
}

// The event files on the card (names, sorted).
inline std::vector<std::string> event_files(const board::testing::TempBoard& b) {
  std::vector<std::string> out;
  for (const auto& n : recordings(b, "Event"))
    if (n.find("_EVT_") != std::string::npos) out.push_back(n);
  return out;
}

// The group of pictures as the file's own key frames space it.
inline int64_t gop_ms(const std::vector<FrontHeader>& hs) {
  for (size_t i = 1; i < hs.size(); ++i)
    if (hs[i].key) return hs[i].ms - hs.front().ms;
  return 1000;
}

// When the frame headers first stamped a jolt (an axis beyond 100), on the
// board clock; 0 when none did.
inline int64_t first_jolt_ms(const std::vector<FrontHeader>& hs) {
  for (const auto& h : hs)
    if (std::fabs(h.gx) > 100 || std::fabs(h.gy) > 100 || std::fabs(h.gz) > 100) return h.ms;
  return 0;
}

// A recording as a player meets it: ffprobe finds H.264 video first, and its
// first front frame is a key frame. "" or what is wrong; *hs gets the front
// frame headers.
inline std::string plays_from_a_key_frame(const std::string& host, std::vector<FrontHeader>* hs) {
  const auto st = testmedia::probe(host);
  if (st.empty()) return host + ": ffprobe finds no stream";
  if (st[0].type != "video" || st[0].codec != "h264") return host + ": first stream " + st[0].type + " " + st[0].codec;
  *hs = front_headers(host);
  if (hs->empty()) return host + ": no front frame header";
  if (!hs->front().key) return host + ": does not open with a front key frame";
  return "";
}

// Waits until the newest open recording of `folder` holds at least `frames`
// front frames and the size the close-out keeps, so that what a test does
// next (a fault, a cut, a power-off) finds footage however slowly a loaded
// machine encodes. The open file's path, or "" when none got there in `ms`.
inline std::string wait_for_footage(const board::testing::TempBoard& b, const char* folder, size_t frames,
                                    uint32_t ms = 30000) {
  const uint64_t until = dashcam::mono_ms() + ms;
  for (;;) {
    std::string open;
    for (const auto& n : recordings(b, folder))
      if (n.size() > 19 && std::string("NNN EEE MMM").find(n.substr(16, 3)) != std::string::npos) open = n;
    if (!open.empty()) {
      const std::string p = b.at(std::string("/mnt/SD0/") + folder + "/" + open);
      std::error_code ec;
      if (std::filesystem::file_size(p, ec) >= DISK_MIN_RECORDING_BYTES && front_headers(p).size() >= frames) return open;
    }
    if (dashcam::mono_ms() >= until) return "";
    usleep(50 * 1000);
  }
}

}  // namespace fenwix::enginetest
