// Test media for the recording tests: real H.264 frames made by this
// machine's ffmpeg, PCM tone blocks, frame-stream headers, a writer of
// complete recordings through the library, and runners for ffmpeg/ffprobe.
// Header-only, so that test programs of several folders can share it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/video_board.h"
#include "record/record.avilib.h"
#include "testing/run.h"

namespace fenwix::testmedia {

using testrun::run_host;

// Splits an Annex-B stream into access units (one coded picture each, with
// the parameter sets that precede it).
inline std::vector<std::string> split_access_units(const std::string& s) {
  std::vector<size_t> starts;  // offset of each start code
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      size_t st = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      starts.push_back(st);
      i += 2;
    }
  }
  std::vector<std::string> aus;
  std::string cur;
  bool cur_has_slice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
    size_t h = b;
    while (s[h] == 0) ++h;
    ++h;  // past the 01
    if (h >= e) continue;
    int type = s[h] & 0x1F;
    bool slice = type == 1 || type == 5;
    bool first_mb0 = slice && h + 1 < e && (static_cast<uint8_t>(s[h + 1]) & 0x80);
    if (cur_has_slice && ((type >= 6 && type <= 9) || first_mb0)) {
      aus.push_back(cur);
      cur.clear();
      cur_has_slice = false;
    }
    cur.append(s, b, e - b);
    if (slice) cur_has_slice = true;
  }
  if (!cur.empty()) aus.push_back(cur);
  return aus;
}

inline bool is_key(const std::string& au) { return au.size() > 4 && static_cast<uint8_t>(au[4]) == 0x67; }

// `frames` H.264 frames of a test pattern, one IDR (with SPS/PPS in front)
// every `gop` frames. Empty on failure (err set).
inline std::vector<std::string> make_h264(int w, int h, int frames, int gop, int pattern, std::string* err) {
  char tmpl[] = "/tmp/dashcam-h264-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  close(fd);
  std::string out = std::string(tmpl) + ".h264";
  const char* src = pattern == 0 ? "testsrc" : "testsrc2";
  std::string lavfi = std::string(src) + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30";
  std::string x264 = "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                     ":scenecut=0:repeat-headers=1:bframes=0";
  std::string o, e;
  int rc = run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-frames:v",
                     std::to_string(frames), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
                     "-x264-params", x264, "-f", "h264", out},
                    &o, &e);
  unlink(tmpl);
  std::vector<std::string> aus;
  if (rc == 0) {
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    aus = split_access_units(ss.str());
  } else if (err) {
    *err = e;
  }
  unlink(out.c_str());
  return aus;
}

// A frame-stream header as the encoder driver writes it.
inline std::vector<uint8_t> make_fsh(int ch, uint32_t sec, uint16_t msec, int vop, int fps, int fc, uint32_t vl,
                                     uint32_t al, uint8_t seq) {
  std::vector<uint8_t> f(72, 0);
  f[0] = 0xFF;
  f[1] = 0x01;
  f[4] = 0x0A;
  f[5] = 0x26;
  f[6] = 0x03;
  f[7] = seq;
  uint32_t len = (vl + al + 72) & 0xFFFFF;
  uint32_t w8 = static_cast<uint32_t>(ch & 0xF) | (len << 12);
  std::memcpy(&f[8], &w8, 4);
  std::memcpy(&f[12], &sec, 4);
  f[18] = 1 << 5;
  f[20] = static_cast<uint8_t>(vl);
  f[21] = static_cast<uint8_t>(vl >> 8);
  f[22] = static_cast<uint8_t>(((vl >> 16) & 7) | ((al & 31) << 3));
  f[23] = static_cast<uint8_t>(al >> 5);
  std::memcpy(&f[26], &msec, 2);
  f[28] = static_cast<uint8_t>((vop & 3) | ((fps & 31) << 2));
  f[29] = static_cast<uint8_t>((fc & 63) << 2);
  f[30] = vl ? 2 : 0;
  return f;
}

// One 4096-byte block (2048 samples) of a 440 Hz tone at 22050 Hz.
inline std::vector<uint8_t> tone_block(int index) {
  std::vector<uint8_t> b(4096);
  for (int i = 0; i < 2048; ++i) {
    double t = (index * 2048.0 + i) / 22050.0;
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    b[2 * i] = static_cast<uint8_t>(v);
    b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return b;
}

struct Recording {
  int cameras = 1;
  int frames = 0;        // front frames written
  int rear_frames = 0;
  int audio_blocks = 0;
  int32_t last_key_end = 0;  // end of the last front key frame's chunk
};

// Writes a recording the way the continuous writer does: per front frame the
// frame, its FSH, the rear frame and its FSH (two cameras), a 4096-byte sound
// block every ~3 frames, the header rewritten at every front key frame.
// Frames are `fps` apart in the frame headers (whose fps field is the rate
// rounded), and the close declares the
// rate measured from them. `close` false leaves the handle open (power cut) and returns it in *open.
inline bool write_recording(const char* path, const std::vector<std::string>& front,
                            const std::vector<std::string>& rear, int w, int h, bool close, Recording* rec,
                            AviFile** open = nullptr, double fps = 30.0, int rw = 0, int rh = 0) {
  AviFile* a = AVI_create_file(path);
  if (!a) return false;
  AVI_set_front_video(a, w, h, fps, "H264");
  AVI_flush_header(a);
  if (!rear.empty()) {
    AVI_set_rear_video(a, rw ? rw : w, rh ? rh : h, fps, "H264");
    AVI_flush_header(a);
  }
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  AVI_flush_header(a);
  rec->cameras = rear.empty() ? 1 : 2;
  // The frame headers carry the camera's rate, as the encoder stamps it.
  const int fsh_fps = static_cast<int>(fps + 0.5);
  const uint32_t t0 = 1767225600;  // 2026-01-01 00:00:00
  double audio_due = 0;
  for (size_t i = 0; i < front.size(); ++i) {
    uint32_t ms = static_cast<uint32_t>(static_cast<double>(i) * 1000.0 / fps);
    int key = is_key(front[i]) ? 1 : 0;
    auto fsh = make_fsh(0, t0 + ms / 1000, static_cast<uint16_t>(ms % 1000), key, fsh_fps, static_cast<int>(i % 30),
                        static_cast<uint32_t>(front[i].size()), 0, static_cast<uint8_t>(i));
    if (AVI_write_front_frame(a, front[i].data(), static_cast<int32_t>(front[i].size()), key) != 0) return false;
    if (AVI_write_front_fsh(a, fsh.data(), 72) != 0) return false;
    if (key) rec->last_key_end = a->write_pos;
    rec->frames++;
    if (i < rear.size()) {
      int rk = is_key(rear[i]) ? 1 : 0;
      auto rf = make_fsh(1, t0 + ms / 1000, static_cast<uint16_t>(ms % 1000), rk, fsh_fps, static_cast<int>(i % 30),
                         static_cast<uint32_t>(rear[i].size()), 0, static_cast<uint8_t>(i));
      if (AVI_write_rear_frame(a, rear[i].data(), static_cast<int32_t>(rear[i].size()), rk) != 0) return false;
      if (AVI_write_rear_fsh(a, rf.data(), 72) != 0) return false;
      rec->rear_frames++;
    }
    // 22050 samples/s in blocks of 2048: one block every 2048/22050 s.
    audio_due += 1.0 / fps;
    while (audio_due >= 2048.0 / 22050.0) {
      auto b = tone_block(rec->audio_blocks);
      if (AVI_write_sound(a, b.data(), 4096) != 0) return false;
      rec->audio_blocks++;
      audio_due -= 2048.0 / 22050.0;
    }
    if (key) AVI_flush_header(a);
  }
  if (!close) {
    // Everything written is in the file, as the kernel would hold it.
    AVI_flush(a);
    std::fflush(a->file);
    if (open)
      *open = a;
    else
      AVI_close_file(a);
    return true;
  }
  // The spans the writer measures from the frame headers' times.
  auto span = [fps](int n) { return n > 1 ? static_cast<uint32_t>((n - 1) * 1000.0 / fps) : 0u; };
  AVI_set_measured_span(a, span(rec->frames), span(rec->rear_frames));
  return AVI_close_file(a) == 0;
}

// ffprobe's view of one stream.
struct ProbeStream {
  std::string type, codec;
  long packets = -1;
  double duration = -1;
  int sample_rate = 0, channels = 0;
};

inline std::vector<ProbeStream> probe(const std::string& host_path, std::string* err = nullptr) {
  std::string o, e;
  int rc = run_host({"/usr/bin/ffprobe", "-v", "error", "-count_packets", "-show_entries",
                     "stream=codec_type,codec_name,nb_read_packets,duration,sample_rate,channels", "-of",
                     "default=nw=0:nk=0", host_path},
                    &o, &e);
  if (err) *err = e;
  std::vector<ProbeStream> out;
  if (rc != 0) return out;
  std::istringstream in(o);
  std::string line;
  ProbeStream cur;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") {
      cur = ProbeStream{};
    } else if (line == "[/STREAM]") {
      out.push_back(cur);
    } else {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "codec_type") cur.type = v;
      if (k == "codec_name") cur.codec = v;
      if (k == "nb_read_packets" && v != "N/A") cur.packets = std::atol(v.c_str());
      if (k == "duration" && v != "N/A") cur.duration = std::atof(v.c_str());
      if (k == "sample_rate" && v != "N/A") cur.sample_rate = std::atoi(v.c_str());
      if (k == "channels" && v != "N/A") cur.channels = std::atoi(v.c_str());
    }
  }
  return out;
}

// Decodes the sound to raw PCM; returns the number of bytes (-1 on failure).
inline long decoded_audio_bytes(const std::string& host_path) {
  std::string o, e;
  int rc = run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", host_path, "-map", "0:a", "-f", "s16le", "-"},
                    &o, &e);
  return rc == 0 ? static_cast<long>(o.size()) : -1;
}

// Decodes every video and audio stream; returns ffmpeg's error output ("" when
// the file decodes cleanly).
inline std::string decode_errors(const std::string& host_path, int* rc_out = nullptr) {
  std::string o, e;
  int rc = run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", host_path, "-map", "0:v", "-map", "0:a?",
                     "-f", "null", "-"},
                    &o, &e);
  if (rc_out) *rc_out = rc;
  return e;
}

// The frame counters the board's cameras draw, read back from ffmpeg's
// decode of one video stream (-1 for a frame whose counter is unreadable).
// Every decoded frame once: no frames repeated to fill a stream's start
// offset or a constant rate.
inline std::vector<int> decoded_counters(const std::string& host_path, int stream, int width) {
  const int b = devices::frame_counter_block(width);
  const int cw = 17 * b, ch = 2 * b;
  std::string out, err;
  char crop[64];
  std::snprintf(crop, sizeof crop, "crop=%d:%d:0:0,format=gray", cw, ch);
  run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", host_path, "-map", "0:v:" + std::to_string(stream),
            "-vf", crop, "-fps_mode", "passthrough", "-f", "rawvideo", "-"},
           &out, &err);
  std::vector<int> v;
  const size_t frame = static_cast<size_t>(cw) * ch;
  for (size_t off = 0; off + frame <= out.size(); off += frame)
    v.push_back(devices::read_frame_counter(reinterpret_cast<const uint8_t*>(out.data() + off), width, ch, cw));
  return v;
}

}  // namespace fenwix::testmedia
