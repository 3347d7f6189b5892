// Playback figures, in this process with the board's decoder and display
// stand-ins: the time from the start request to the first frame presented,
// from a seek to the first frame of its target, and the CPU of fenwix's own
// playback threads (pb_control, pb_video, pb_audio) per played minute, apart
// from the decoder stand-in (hw_vdec), which is shown beside it.
//
//   bench_playback [seconds] [runs]   (defaults: 20 s played, 5 runs)
//
// The recording is two-camera 1280x720 + 640x360 H.264 at 30 fps made once
// by ffmpeg (libx264, one key frame a second), with 22,050 Hz sound.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/display_board.h"
#include "hal/orchard/audio/hal_audio.h"
#include "playback/playback.manager.h"
#include "playback/playback_test_support.h"

namespace {

using namespace fenwix::pbtest;
using devices::display_testing::shown_frames;

// CPU seconds of this process's threads whose names start with `prefix`.
double thread_cpu(const char* prefix) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  const long hz = sysconf(_SC_CLK_TCK);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::ifstream(base + "/comm") >> name;
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream st(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto p = s.rfind(')');
    if (p == std::string::npos) continue;
    std::istringstream in(s.substr(p + 2));
    std::string f;
    unsigned long ut = 0, stt = 0;
    for (int i = 3; i <= 15; ++i) {
      in >> f;
      if (i == 14) ut = std::stoul(f);
      if (i == 15) stt = std::stoul(f);
    }
    total += double(ut + stt) / double(hz);
  }
  closedir(d);
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's log lines go to standard output; the figures keep it.
  std::fflush(stdout);
  FILE* out = fdopen(dup(1), "w");
  if (FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  board::testing::TempBoard b;
  if (!b.ok() || fenwix::init_message_queues() != 1) {
    std::fprintf(stderr, "bench_playback: no board: %s\n", b.error().c_str());
    return 1;
  }
  fenwix::GetSystemConfig()->RecMan.bAVI = 1;
  fenwix::playback_init();
  fenwix::hal_audio_out_open();
  devices::display_testing::record_frames(true);
  const int frames = seconds * 30;
  std::fprintf(stderr, "making %d s of 720p footage with ffmpeg...\n", seconds);
  auto r = make_recording(b, "20260101-150000_NOR_D2.avi", frames, 30, true, 1280, 720, 640, 360);
  if (r.frames == 0) {
    std::fprintf(stderr, "bench_playback: ffmpeg made no footage\n");
    return 1;
  }
  const auto want = ffmpeg_md5(r.host, 0);
  Reports rep;

  std::vector<double> first, seek;
  for (int i = 0; i < runs; ++i) {
    devices::display_testing::clear_shown();
    const uint64_t t0 = dashcam::mono_ms();
    fenwix::playback_start_file(r.logical.c_str());
    wait_for([] { return !shown_frames().empty(); }, 5000);
    const auto s = shown_frames();
    if (!s.empty()) first.push_back(double(s.front().us) / 1000.0 - double(t0));
    wait_for([] { return shown_frames().size() >= 15; }, 3000);
    // The seek's target: the first frame of the middle key frame.
    const size_t before = shown_frames().size();
    const uint64_t t1 = dashcam::mono_ms();
    if (fenwix::playback_seek(50) == 0) {
      wait_for([&] {
        const auto now = shown_frames();
        for (size_t k = before; k < now.size(); ++k)
          if (now[k].key && index_of(want, now[k].md5) >= frames / 2 - 30) return true;
        return false;
      }, 5000);
      const auto now = shown_frames();
      for (size_t k = before; k < now.size(); ++k)
        if (now[k].key && index_of(want, now[k].md5) >= frames / 2 - 30) {
          seek.push_back(double(now[k].us) / 1000.0 - double(t1));
          break;
        }
    }
    fenwix::playback_stop();
    fenwix::drain_control_messages(dashcam::MBOX_UI);
  }

  // One whole play for the CPU figures.
  devices::display_testing::clear_shown();
  const double cpu0 = thread_cpu("pb_"), dec0 = thread_cpu("hw_vdec");
  const uint64_t t0 = dashcam::mono_ms();
  fenwix::playback_start_file(r.logical.c_str());
  rep.wait(dashcam::MSG_UI_PLAYER_END, 1, uint32_t(seconds) * 1000 + 10000);
  const double played = double(dashcam::mono_ms() - t0) / 1000.0;
  const double cpu = thread_cpu("pb_") - cpu0, dec = thread_cpu("hw_vdec") - dec0;
  const auto s = shown_frames();
  double worst = 0, sum = 0;
  for (size_t k = 1; k < s.size(); ++k) {
    const double d = double(s[k].us - s[k - 1].us) / 1000.0;
    sum += d;
    worst = std::max(worst, std::abs(d - 1000.0 / 30.0));
  }
  fenwix::playback_stop();

  std::fprintf(out, "playback of %d s two-camera 720p footage, %d runs\n", seconds, runs);
  std::fprintf(out, "  start to first frame shown : median %.0f ms (min %.0f, max %.0f)\n", median(first),
              first.empty() ? -1 : *std::min_element(first.begin(), first.end()),
              first.empty() ? -1 : *std::max_element(first.begin(), first.end()));
  std::fprintf(out, "  seek to its first frame    : median %.0f ms over %zu seeks\n", median(seek), seek.size());
  std::fprintf(out, "  frames shown               : %zu of %d, mean interval %.2f ms, worst deviation %.1f ms\n", s.size(),
              frames, s.size() > 1 ? sum / double(s.size() - 1) : 0.0, worst);
  std::fprintf(out, "  CPU of pb_* threads        : %.2f s over %.1f s played = %.2f s per played minute\n", cpu, played,
              cpu * 60.0 / played);
  std::fprintf(out, "  CPU of the decoder stand-in: %.2f s per played minute (not the engine's)\n", dec * 60.0 / played);
  std::fclose(out);
  return 0;
}
