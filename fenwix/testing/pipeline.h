// The encoder's side of an in-memory ring fed with real H.264 frames on the
// board clock, and readers of the front frames' headers in a recording; for
// the record tests and the recording benchmarks (header only).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/clock.h"
#include "common/tick.h"
#include "encoder/encoder.data_queue.h"
#include "record/record.avilib.h"
#include "testing/media.h"
#include "system/system.manager.h"

namespace fenwix::testpipe {

namespace tm = testmedia;

// The encoder's side of the ring: one front frame every 1/30 s, and with
// `rear` a rear frame after each front one. A held rear (`hold_rear`) keeps
// its frames, stamped when taken, and hands them over all at once when let
// go, as a rear encoder that fell behind does.
class Encoder {
 public:
  explicit Encoder(const std::vector<std::string>& aus = {}, bool rear = false)
      : mem_(static_cast<uint8_t*>(std::calloc(1, RingView::total(DQ_DATA_SIZE))), std::free), aus_(aus), rear_(rear) {
    r_.base = mem_.get();
    r_.data_size = DQ_DATA_SIZE;
    r_.ctl()->loop = 1;
    r_.ctl()->data_end = 8 << 20;
  }
  ~Encoder() { stop(); }
  RingView ring() const { return r_; }
  void start() {
    run_ = true;
    th_ = std::thread([this] { loop(); });
  }
  void stop() {
    run_ = false;
    if (th_.joinable()) th_.join();
  }
  int frames() const { return frames_; }
  void hold_rear(bool on) { hold_ = on; }
  // Rear frames taken so far (the frame number of the next one).
  int rear_frames() const { return rear_taken_; }

  // One whole entry (header and payload) into the ring, as the encoder
  // hands it over; for a test that scripts its entries (no start()).
  void push(const std::vector<uint8_t>& entry) { put_raw(entry.data(), static_cast<uint32_t>(entry.size())); }

 private:
  struct Held {
    int n;  // the rear frame's number (its header's sequence number)
    timespec ts;
  };
  void put(const std::string& au, int fc, int ch = 0, timespec ts = board::wall_now(), int seq = 0) {
    // A camera's frames are 33 ms apart; a loop that catches up after a
    // stall of this loaded machine must still not stamp two of one camera
    // with the same millisecond (the writers take that for a repeat).
    int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (ms <= last_ms_[ch & 3]) ms = last_ms_[ch & 3] + 1;
    last_ms_[ch & 3] = ms;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    FSH h = FSH::blank();
    h.set_ch(static_cast<uint8_t>(ch));
    h.set_seqnum(static_cast<uint8_t>(seq));
    h.set_len(static_cast<uint32_t>(FSH_SIZE + au.size()));
    h.set_vl(static_cast<uint32_t>(au.size()));
    h.set_video(true);
    h.set_vop(tm::is_key(au) ? 1 : 0);
    h.set_fps(30);
    h.set_fc(static_cast<uint8_t>(fc));
    h.set_codectype(1);
    h.set_sec(static_cast<uint32_t>(ts.tv_sec));
    h.set_msec(static_cast<uint16_t>(ts.tv_nsec / 1000000));
    entry_.assign(h.raw, h.raw + FSH_SIZE);
    entry_.insert(entry_.end(), au.begin(), au.end());
    put_raw(entry_.data(), static_cast<uint32_t>(entry_.size()));
  }
  void put_raw(const uint8_t* e, uint32_t len) {
    volatile RingControl* c = r_.ctl();
    uint32_t w = c->wr, p = c->push_id, ve = c->valid_end, loop = c->loop;
    if (w + len >= c->data_end) w = 0;
    while (intact_ > 0) {
      uint32_t o = r_.slot(ve)->offset, l = r_.slot(ve)->length;
      if (intact_ < DQ_SLOTS && !(o < w + len && w < o + l)) break;
      ve = (ve + 1) % DQ_SLOTS;
      --intact_;
    }
    c->valid_end = ve;
    std::memcpy(r_.base + w, e, len);
    r_.slot(p)->loop = loop;
    r_.slot(p)->offset = w;
    r_.slot(p)->length = len;
    ++intact_;
    c->wr = w + len;
    if (++p >= DQ_SLOTS) {
      p = 0;
      c->loop = loop == 1 ? 2 : 1;
    }
    c->push_id = p;
    data_queue_wake_all();
  }
  void loop() {
    const uint64_t t0 = dashcam::mono_ms();
    int i = 0;
    while (run_) {
      const int k = i % static_cast<int>(aus_.size());
      put(aus_[k], k % 30);
      if (rear_) {
        held_.push_back({rear_taken_++, board::wall_now()});
        if (!hold_)
          for (const Held& r : held_) {
            const int k = r.n % static_cast<int>(aus_.size());
            put(aus_[k], k % 30, 1, r.ts, r.n);
          }
        if (!hold_) held_.clear();
      }
      ++i;
      frames_ = i;
      const uint64_t next = t0 + static_cast<uint64_t>(i) * 1000 / 30;
      const uint64_t now = dashcam::mono_ms();
      if (next > now) sleep_ms(static_cast<uint32_t>(next - now));
    }
  }
  std::unique_ptr<uint8_t, void (*)(void*)> mem_;
  RingView r_;
  const std::vector<std::string> aus_;
  const bool rear_;
  std::vector<Held> held_;
  std::atomic<bool> hold_{false};
  std::atomic<int> rear_taken_{0};
  uint32_t intact_ = 0;
  int64_t last_ms_[4] = {};
  std::vector<uint8_t> entry_;
  std::thread th_;
  std::atomic<bool> run_{false};
  std::atomic<int> frames_{0};
};

// One camera's frame headers in a closed file (0 front, 1 rear), in order.
inline std::vector<FSH> frame_headers(const std::string& host_path, int cam) {
  std::vector<FSH> out;
  AviFile* a = AVI_scan_host_file(host_path.c_str(), 1, 0);
  if (a == nullptr) return out;
  char tag[8];
  std::snprintf(tag, sizeof tag, "%02dtx", (a->user_strn + cam) % 100);
  FILE* f = std::fopen(host_path.c_str(), "rb");
  for (int i = 0; f && i < a->index_count; ++i) {
    const AviIndexEntry& e = a->index_entries[i];
    if (std::memcmp(e.id, tag, 4) != 0) continue;
    uint8_t raw[FSH_SIZE];
    if (fseeko(f, e.offset + 8, SEEK_SET) != 0 || std::fread(raw, 1, FSH_SIZE, f) != FSH_SIZE) break;
    out.push_back(FSH::from(raw));
  }
  if (f) std::fclose(f);
  AVI_close_file(a);
  return out;
}

// The capture times (ms) of the front frames' headers in a closed file.
inline std::vector<int64_t> front_times(const std::string& host_path) {
  std::vector<int64_t> out;
  for (const FSH& h : frame_headers(host_path, 0)) out.push_back(h.time_ms());
  return out;
}

inline bool first_frame_is_key(const std::string& host_path) {
  AviFile* a = AVI_scan_host_file(host_path.c_str(), 1, 0);
  if (a == nullptr) return false;
  bool key = false;
  for (int i = 0; i < a->index_count; ++i) {
    const AviIndexEntry& e = a->index_entries[i];
    if (std::memcmp(e.id, "00dc", 4) == 0) {
      key = (e.flags & AVI_KEY_FRAME) != 0;
      break;
    }
  }
  AVI_close_file(a);
  return key;
}

}  // namespace fenwix::testpipe
