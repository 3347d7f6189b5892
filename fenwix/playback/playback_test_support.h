// Helpers of the playback tests: test recordings made from ffmpeg's H.264,
// ffmpeg's per-frame checksums of a recording, and an in-process run of the
// playback on a test board (decoder and display stand-ins in this process).
#pragma once

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/testing.h"
#include "common/control_message.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "devices/display_board.h"
#include "devices/video_board.h"
#include "testing/media.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix::pbtest {

// A recording in the card's Driving folder (logical path returned).
struct TestRecording {
  // The same file twice: logical is the path the playback is given, host is where the test board
  // keeps it, which ffmpeg opens.
  std::string logical, host;
  // frames is 0 when the recording could not be made, so tests check it before they play.
  int frames = 0, gop = 0;
};

// Encoded frames by size, length, key frame distance and pattern, so streams with equal parameters
// are encoded once per process.
struct MediaCache {
  std::map<std::string, std::vector<std::string>> frames;
};
inline MediaCache& cache() {
  static MediaCache c;
  return c;
}

// The returned reference stays valid while later calls add entries, because a std::map does not
// move its elements. An empty result is cached too, so a failed encode is not tried again.
inline const std::vector<std::string>& h264(int w, int h, int frames, int gop, int pattern) {
  // For example 320x240/45/15/0; the separators keep neighbouring numbers from running together.
  const std::string key = std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(frames) + "/" +
                          std::to_string(gop) + "/" + std::to_string(pattern);
  auto& c = cache().frames;
  if (!c.count(key)) {
    std::string err;
    c[key] = testmedia::make_h264(w, h, frames, gop, pattern, &err);
  }
  return c[key];
}

inline TestRecording make_recording(const board::testing::TempBoard& b, const char* name, int frames, int gop,
                                    bool rear, int fw = 320, int fh = 240, int rw = 192, int rh = 144,
                                    double fps = 30.0) {
  TestRecording r;
  r.logical = std::string("/mnt/SD0/Driving/") + name;
  r.host = b.at(r.logical);
  r.frames = frames;
  r.gop = gop;
  std::error_code ec;
  // An error here is not reported on its own; an existing folder is none.
  std::filesystem::create_directories(b.at("/mnt/SD0/Driving"), ec);
  const auto& front = h264(fw, fh, frames, gop, 0);
  std::vector<std::string> back;
  // Without a rear camera the list stays empty and is passed on like that.
  if (rear) back = h264(rw, rh, frames, gop, 1);
  testmedia::Recording rec;
  if (front.empty() || !testmedia::write_recording(r.logical.c_str(), front, back, fw, fh, true, &rec, nullptr, fps, rw,
                                                   rh))
    r.frames = 0;
  return r;
}

// ffmpeg's md5 of every decoded frame of video stream `stream`.
inline std::vector<std::string> ffmpeg_md5(const std::string& host, int stream) {
  std::string o, e;
  // The exit status is not looked at: a failed run shows as a list that is too short, so callers
  // compare its size with the frame count.
  testmedia::run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", host, "-map",
                       "0:v:" + std::to_string(stream), "-pix_fmt", "yuv420p", "-f", "framemd5", "-"},
                      &o, &e);
  std::vector<std::string> out;
  std::istringstream in(o);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The checksum is the last comma-separated field. A 320x240 frame gives a line like "0, 0, 0,
    // 1, 115200, md5", where 115200 is 320 * 240 * 3 / 2 bytes.
    auto c = line.rfind(',');
    if (c == std::string::npos) continue;
    std::string m = line.substr(c + 1);
    m.erase(0, m.find_first_not_of(' '));
    out.push_back(m);
  }
  return out;
}

// ffmpeg's decode of the recording's sound (s16le), empty on failure.
inline std::string ffmpeg_pcm(const std::string& host) {
  std::string o, e;
  if (testmedia::run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", host, "-map", "0:a", "-f", "s16le", "-"},
                          &o, &e) != 0)
    return {};
  return o;
}

// What the board's speaker played (speaker.wav without its 44-byte header).
inline std::string speaker_pcm(const board::testing::TempBoard& b) {
  std::ifstream in(b.at("/board/sound/speaker.wav"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string wav = ss.str();
  return wav.size() > 44 ? wav.substr(44) : std::string();
}

// The raw yuv420p of one frame by ffmpeg.
inline std::string ffmpeg_frame(const std::string& host, int stream, int index) {
  std::string o, e;
  // The select filter counts frames from 0. The backslash keeps ffmpeg from reading the comma
  // inside eq() as the start of another filter.
  testmedia::run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", host, "-map",
                       "0:v:" + std::to_string(stream), "-vf", "select=eq(n\\," + std::to_string(index) + ")",
                       "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
                      &o, &e);
  return o;
}

inline std::vector<std::string> md5s(const std::vector<devices::display_testing::Shown>& s) {
  std::vector<std::string> out;
  for (auto& f : s) out.push_back(f.md5);
  return out;
}

// Index of `m` in `list`, -1 when absent.
inline int index_of(const std::vector<std::string>& list, const std::string& m) {
  // With repeated pictures the first match wins.
  auto it = std::find(list.begin(), list.end(), m);
  return it == list.end() ? -1 : int(it - list.begin());
}

// Polls p every 5 ms until it holds or ms have passed.
template <typename Pred>
bool wait_for(Pred p, uint32_t ms) {
  const uint64_t end = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep or when ms is 0.
  return p();
}

// Reports on mailbox 2000, collected from the queue.
class Reports {
 public:
  Reports() : q_(dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY)) {}
  void poll() {
    dashcam::ControlMessage m{};
    // A timeout of 0 takes what is waiting and returns at once.
    while (dashcam::msgq_recv_timeout(q_, dashcam::MBOX_UI, &m, 0) == dashcam::RecvResult::Ok)
      got_.push_back({m.code, m.value});
  }
  // Counts since this object was made, so waiting for a second end report needs n = 2.
  int count(int32_t code) {
    poll();
    return int(std::count_if(got_.begin(), got_.end(), [&](auto& p) { return p.first == code; }));
  }
  int32_t last(int32_t code) {
    poll();
    for (auto it = got_.rbegin(); it != got_.rend(); ++it)
      if (it->first == code) return it->second;
    // Stands for "no such report"; -1 would not do, since it is a value the tests expect.
    return -9999;
  }
  bool wait(int32_t code, int n, uint32_t ms) {
    return wait_for([&] { return count(code) >= n; }, ms);
  }

 private:
  int q_;
  // Code and value in order of arrival, kept so that asking for one code does not lose the others.
  std::vector<std::pair<int32_t, int32_t>> got_;
};

}  // namespace fenwix::pbtest
