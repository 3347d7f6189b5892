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

// The encoder's side of the ring: one front frame every 1/30 s.
class Encoder {
 public:
  explicit Encoder(const std::vector<std::string>& aus = {})
      : mem_(static_cast<uint8_t*>(std::calloc(1, RingView::total(DQ_DATA_SIZE))), std::free), aus_(aus) {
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

  // One whole entry (header and payload) into the ring, as the encoder
  // hands it over; for a test that scripts its entries (no start()).
  void push(const std::vector<uint8_t>& entry) { put_raw(entry.data(), static_cast<uint32_t>(entry.size())); }

 private:
  void put(const std::string& au, int fc) {
    const timespec ts = board::wall_now();
    FSH h = FSH::blank();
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
  uint32_t intact_ = 0;
  std::vector<uint8_t> entry_;
  std::thread th_;
  std::atomic<bool> run_{false};
  std::atomic<int> frames_{0};
};

// The capture times (ms) of the front frames' headers in a closed file.
inline std::vector<int64_t> front_times(const std::string& host_path) {
  std::vector<int64_t> out;
  AviFile* a = AVI_scan_host_file(host_path.c_str(), 1, 0);
  if (a == nullptr) return out;
  FILE* f = std::fopen(host_path.c_str(), "rb");
  for (int i = 0; f && i < a->index_count; ++i) {
    const AviIndexEntry& e = a->index_entries[i];
    if (std::memcmp(e.id, "02tx", 4) != 0) continue;  // the front's headers (one camera)
    uint8_t raw[FSH_SIZE];
    if (fseeko(f, e.offset + 8, SEEK_SET) != 0 || std::fread(raw, 1, FSH_SIZE, f) != FSH_SIZE) break;
    out.push_back(FSH::from(raw).time_ms());
  }
  if (f) std::fclose(f);
  AVI_close_file(a);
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
