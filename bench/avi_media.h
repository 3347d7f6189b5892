// Shared by the recording benchmarks: one minute of pre-encoded two-camera
// footage at a dash camera's bit rate, made once by this machine's ffmpeg and
// kept under /tmp between runs, and CPU/wall measurement of this process and
// of child programs.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "record/record.avilib_testutil.h"

namespace bench {

struct Cost {
  double wall_s = 0, cpu_s = 0;
};

inline double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Measures a piece of this process.
template <typename F>
Cost measure_self(F f) {
  rusage a{}, b{};
  getrusage(RUSAGE_SELF, &a);
  double t = now_s();
  f();
  Cost c;
  c.wall_s = now_s() - t;
  getrusage(RUSAGE_SELF, &b);
  c.cpu_s = cpu_of(b) - cpu_of(a);
  return c;
}

// Measures a child program (its own CPU, from wait4).
inline Cost measure_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  double t = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  rusage r{};
  wait4(pid, &st, 0, &r);
  Cost c;
  c.wall_s = now_s() - t;
  c.cpu_s = cpu_of(r);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  return c;
}

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Footage {
  std::string dir;
  std::vector<std::string> front, rear;
  std::string pcm;  // 60 s of 22050 Hz mono
};

// 1800 frames a camera at 30 frames/s, 1280x720, about 8 Mbit/s each.
inline bool footage(Footage* f) {
  f->dir = "/tmp/dashcam-bench-footage";
  mkdir(f->dir.c_str(), 0700);
  for (int cam = 0; cam < 2; ++cam) {
    std::string out = f->dir + (cam ? "/rear.h264" : "/front.h264");
    struct stat st{};
    if (stat(out.c_str(), &st) != 0 || st.st_size == 0) {
      std::string lavfi = std::string(cam ? "testsrc2" : "testsrc") + "=size=1280x720:rate=30";
      std::string o, e;
      int rc = fenwix::testmedia::run_host(
          {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-frames:v", "1800", "-c:v",
           "libx264", "-preset", "ultrafast", "-b:v", "8M", "-minrate", "8M", "-maxrate", "8M", "-bufsize", "2M",
           "-x264-params", "keyint=30:min-keyint=30:scenecut=0:repeat-headers=1:bframes=0:nal-hrd=cbr", "-f", "h264",
           out},
          &o, &e);
      if (rc != 0) {
        std::fprintf(stderr, "ffmpeg: %s\n", e.c_str());
        return false;
      }
    }
    auto aus = fenwix::testmedia::split_access_units(slurp(out));
    (cam ? f->rear : f->front) = aus;
  }
  for (int i = 0; i < 646; ++i) {  // 646 blocks of 2048 samples: 60.0 s
    auto b = fenwix::testmedia::tone_block(i);
    f->pcm.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::ofstream(f->dir + "/audio.pcm", std::ios::binary).write(f->pcm.data(), static_cast<std::streamsize>(f->pcm.size()));
  return f->front.size() == 1800 && f->rear.size() == 1800;
}

// Writes the footage the way the continuous writer does (frame, its header,
// the rear frame and its header, a sound block every 2048 samples, the
// header rewritten at every front key frame) and closes it with its index.
// With `close` false the file is left as a power cut leaves it.
inline bool write_minute(const char* logical, const Footage& f, bool close) {
  using namespace fenwix;
  AviFile* a = AVI_create_file(logical);
  if (!a) return false;
  AVI_set_front_video(a, 1280, 720, 30.0, "H264");
  AVI_flush_header(a);
  AVI_set_rear_video(a, 1280, 720, 30.0, "H264");
  AVI_flush_header(a);
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  AVI_flush_header(a);
  size_t audio_off = 0;
  double due = 0;
  for (size_t i = 0; i < f.front.size(); ++i) {
    uint32_t ms = static_cast<uint32_t>(i * 1000 / 30);
    int key = testmedia::is_key(f.front[i]);
    auto fsh = testmedia::make_fsh(0, 1767225600 + ms / 1000, static_cast<uint16_t>(ms % 1000), key, 30,
                                   static_cast<int>(i % 30), static_cast<uint32_t>(f.front[i].size()), 0,
                                   static_cast<uint8_t>(i));
    AVI_write_front_frame(a, f.front[i].data(), static_cast<int32_t>(f.front[i].size()), key);
    AVI_write_front_fsh(a, fsh.data(), 72);
    int rk = testmedia::is_key(f.rear[i]);
    fsh[8] = 1;
    AVI_write_rear_frame(a, f.rear[i].data(), static_cast<int32_t>(f.rear[i].size()), rk);
    AVI_write_rear_fsh(a, fsh.data(), 72);
    due += 1.0 / 30.0;
    while (due >= 2048.0 / 22050.0 && audio_off + 4096 <= f.pcm.size()) {
      AVI_write_sound(a, f.pcm.data() + audio_off, 4096);
      audio_off += 4096;
      due -= 2048.0 / 22050.0;
    }
    if (key) AVI_flush_header(a);
  }
  if (!close) {
    std::fflush(a->file);
    std::fclose(a->file);
    std::free(a->index_entries);
    std::free(a);
    return true;
  }
  AVI_set_measured_span(a, 59967, 59967);
  return AVI_close_file(a) == 0;
}

}  // namespace bench
