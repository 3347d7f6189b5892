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

#include "testing/media.h"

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
  // The frames as the encoder ring holds them: back to back in one area
  // (front, rear, front, ...), each behind its 72-byte frame header.
  std::string ring;
  std::vector<size_t> front_at, rear_at;  // payload offsets in `ring`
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
  for (size_t i = 0; i < f->front.size() && i < f->rear.size(); ++i) {
    for (int cam = 0; cam < 2; ++cam) {
      const std::string& au = cam ? f->rear[i] : f->front[i];
      uint32_t ms = static_cast<uint32_t>(i * 1000 / 30);
      auto fsh = fenwix::testmedia::make_fsh(cam, 1767225600 + ms / 1000, static_cast<uint16_t>(ms % 1000),
                                             fenwix::testmedia::is_key(au), 30, static_cast<int>(i % 30),
                                             static_cast<uint32_t>(au.size()), 0, static_cast<uint8_t>(i));
      f->ring.append(reinterpret_cast<const char*>(fsh.data()), fsh.size());
      (cam ? f->rear_at : f->front_at).push_back(f->ring.size());
      f->ring.append(au);
    }
  }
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
  const char* ring = f.ring.data();
  for (size_t i = 0; i < f.front.size(); ++i) {
    // Payloads and headers are handed over where they lie in the ring.
    const char* fp = ring + f.front_at[i];
    const char* rp = ring + f.rear_at[i];
    int key = testmedia::is_key(f.front[i]);
    AVI_write_front_frame(a, fp, static_cast<int32_t>(f.front[i].size()), key);
    AVI_write_front_fsh(a, fp - 72, 72);
    int rk = testmedia::is_key(f.rear[i]);
    AVI_write_rear_frame(a, rp, static_cast<int32_t>(f.rear[i].size()), rk);
    AVI_write_rear_fsh(a, rp - 72, 72);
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
