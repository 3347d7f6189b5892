// The recording side on a temporary board, for the record and event tests
// (header only: never linked into fenwix): a card whose files the disk side
// names and closes out, the configuration the writers read their streams
// from, real H.264 frames, and cockpit's side of the reports the disk side
// and the record manager send.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "board/clock.h"
#include "board/paths.h"
#include "board/testing.h"
#include "common/tick.h"
#include "disk/disk.vonk.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"
#include "testing/media.h"

namespace fenwix::testing {

// Waits until pred() holds, at most timeout_ms.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms) {
  const uint64_t until = dashcam::mono_ms() + static_cast<uint64_t>(timeout_ms);
  while (!pred()) {
    if (dashcam::mono_ms() >= until) return false;
    sleep_ms(10);
  }
  return true;
}

// Reads the next message of a mailbox, or -1 after timeout_ms.
inline int32_t next_code(int32_t mailbox, int timeout_ms) {
  ControlMessage m{};
  if (recv_control_message_timeout(&m, mailbox, timeout_ms) < 0) return -1;
  return m.code;
}

// The board clock in ms since 1970 (the frames' capture times).
inline int64_t wall_ms() {
  const timespec ts = board::wall_now();
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The size the card's configuration gives every camera (resolution 4, PAL).
constexpr int kCardWidth = 360, kCardHeight = 288;

// One group of pictures at the card's size, each frame padded with filler
// data (which decoders skip) to at least 4 KB: a second of frames is more
// than the close-out's 100 KB floor, so a file's fate shows on the card.
inline std::vector<std::string> card_frames(int gop, int pattern, std::string* err) {
  std::vector<std::string> aus = testmedia::make_h264(kCardWidth, kCardHeight, 30, gop, pattern, err);
  for (std::string& au : aus) {
    if (au.size() >= 4096) continue;
    std::string filler("\x00\x00\x00\x01\x0c", 5);
    filler.append(4096 - au.size() - 6, '\xff');
    filler.push_back('\x80');
    au += filler;
  }
  return aus;
}

// The card of a temporary board: the recording folders, a configuration
// whose cameras record card_frames' size at 30 frames/s with ACC on, the
// camera count, and the disk side's state on /mnt/SD0 (a large card, so
// that no quota pass removes a recording under a test).
class RecordCard {
 public:
  explicit RecordCard(int cameras = 1) {
    SystemConfig* c = GetSystemConfig();
    std::memset(c, 0, sizeof *c);
    SetSystemConfigDefaults(c, 1, 4);
    for (CameraConfig& cam : c->Camera) {
      cam.Record.nResol = cam.ParkRecord.nResol = 4;
      cam.Record.nFPS = cam.ParkRecord.nFPS = 30;
    }
    c->Run.nAcc = 1;
    MAX_CAMERA_CHANNEL = static_cast<uint8_t>(cameras);
    set_system_alive(1);
    disk_set_space_probe([](const char*, DiskSpace* out) {
      *out = DiskSpace{64000000000ull, 32000000000ull};
      return 0;
    });
    for (const char* f : {"Driving", "Event", "Parking"})
      std::filesystem::create_directories(board::path(std::string("/mnt/SD0/") + f));
    qx_disk_manage_init("/mnt/SD0", cameras);
  }
  ~RecordCard() {
    qx_disk_manage_init("/mnt/SD0/none", 1);  // leave no index behind
    disk_set_space_probe(nullptr);
    set_system_alive(1);
    MAX_CAMERA_CHANNEL = 1;
  }
  static void set_cameras(int n) { MAX_CAMERA_CHANNEL = static_cast<uint8_t>(n); }
  static void set_acc(int on) { GetSystemConfig()->Run.nAcc = on; }
  // The recordings of a folder ("Driving", ...), oldest name first.
  static std::vector<std::string> files(const char* folder) {
    std::vector<std::string> out;
    const std::string dir = std::string("/mnt/SD0/") + folder;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(board::path(dir), ec))
      if (e.path().extension() == ".avi") out.push_back(dir + "/" + e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The closed ones (their tag changed from NNN/EEE/MMM).
  static std::vector<std::string> closed(const char* folder) {
    std::vector<std::string> out;
    for (const std::string& f : files(folder))
      if (f.find("_NNN_") == std::string::npos && f.find("_EEE_") == std::string::npos &&
          f.find("_MMM_") == std::string::npos)
        out.push_back(f);
    return out;
  }
  // The closed recordings of Driving ("normal") and Event ("event") in the
  // order they were begun (their names begin with the time they were made).
  static std::vector<std::pair<std::string, std::string>> closed_in_order() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : closed("Driving")) out.push_back({"normal", f});
    for (const auto& f : closed("Event")) out.push_back({"event", f});
    auto stamp = [](const std::string& p) { return p.substr(p.rfind('/') + 1, 15); };
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return stamp(a.second) < stamp(b.second); });
    return out;
  }
};

// Cockpit's side of its mailbox. The disk side's reports of a file begun
// or finished read as the writers' calls ("open", "close", "open_event",
// "close_event", "open_motion", "close_motion"); every other report is
// handed out in order by next().
class UiReports {
 public:
  void clear() {
    pump(0);
    calls_.clear();
    others_.clear();
  }
  // The next report that is not about a file, or -1 after timeout_ms.
  int32_t next(int timeout_ms) {
    const uint64_t until = dashcam::mono_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
      pump(0);
      if (!others_.empty()) {
        const int32_t c = others_.front();
        others_.erase(others_.begin());
        return c;
      }
      const uint64_t now = dashcam::mono_ms();
      if (now >= until) return -1;
      pump(static_cast<int>(std::min<uint64_t>(until - now, 50)));
    }
  }
  std::vector<std::string> calls() {
    pump(0);
    return calls_;
  }
  size_t count(const std::string& call) {
    const auto c = calls();
    return static_cast<size_t>(std::count(c.begin(), c.end(), call));
  }
  bool calls_are(const std::vector<std::string>& want, int timeout_ms) {
    return wait_for([&] { return calls() == want; }, timeout_ms);
  }
  std::string dump() {
    std::string s;
    for (const auto& c : calls()) s += c + " ";
    return s;
  }

 private:
  static const char* file_call(int32_t code) {
    switch (code) {
      case dashcam::MSG_UI_REC_NOR: return "open";
      case dashcam::MSG_UI_REC_NOR_END: return "close";
      case dashcam::MSG_UI_REC_EVT: return "open_event";
      case dashcam::MSG_UI_REC_EVT_END: return "close_event";
      case dashcam::MSG_UI_REC_MOT: return "open_motion";
      case dashcam::MSG_UI_REC_MOT_END: return "close_motion";
      default: return nullptr;
    }
  }
  // Takes what is queued; with wait_ms, waits that long for a first message.
  void pump(int wait_ms) {
    ControlMessage m{};
    if (wait_ms > 0) {
      if (recv_control_message_timeout(&m, dashcam::MBOX_UI, wait_ms) < 0) return;
      take(m.code);
    }
    while (recv_control_message(&m, dashcam::MBOX_UI, true) > 0) take(m.code);
  }
  void take(int32_t code) {
    if (const char* c = file_call(code))
      calls_.push_back(c);
    else
      others_.push_back(code);
  }
  std::vector<std::string> calls_;
  std::vector<int32_t> others_;
};

}  // namespace fenwix::testing
