// Data queue over a ring the test writes itself by the ring rules: slot
// availability, rewinds, key-frame waits, masks, markers, frame-rate checks,
// lapped readers, the event rewind by time and the RTSP copy ring.
#include "encoder/encoder.data_queue.h"

#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "board/clock.h"
#include "board/ipc.h"
#include "common/control_message.h"
#include "board/testing.h"

namespace fenwix {
namespace {

// A ring in ordinary memory with a writer that keeps the ring rules.
struct TestRing {
  std::unique_ptr<uint8_t, void (*)(void*)> mem{static_cast<uint8_t*>(std::calloc(1, RingView::total(DQ_DATA_SIZE))),
                                               std::free};
  RingView r;
  uint32_t data_end;
  uint32_t intact = 0;
  int64_t clock_ms = 1'700'000'000'000;
  uint32_t serial = 0;

  explicit TestRing(uint32_t data_end_ = 1 << 20) : data_end(data_end_) {
    r.base = mem.get();
    r.data_size = DQ_DATA_SIZE;
    r.ctl()->loop = 1;
    r.ctl()->data_end = data_end;
  }

  // Writes one entry; the payload's first word is a serial number.
  uint32_t put(uint8_t ch, uint8_t vop, uint8_t fps, uint32_t al = 0, bool marker = false, uint32_t plen = 64,
               int64_t at_ms = -1) {
    if (at_ms >= 0) clock_ms = at_ms;
    FSH h = FSH::blank();
    uint32_t len = FSH_SIZE + (marker ? 0 : plen);
    h.set_ch(ch);
    h.set_len(len);
    if (!marker) {
      if (al) h.set_al(plen);
      else h.set_vl(plen);
    }
    h.set_video(!al && !marker);
    h.set_marker(marker);
    h.set_vop(vop);
    h.set_fps(fps);
    h.set_sec(uint32_t(clock_ms / 1000));
    h.set_msec(uint16_t(clock_ms % 1000));
    volatile RingControl* c = r.ctl();
    uint32_t w = c->wr, p = c->push_id, ve = c->valid_end, loop = c->loop;
    while (intact > 0) {
      uint32_t o = r.slot(ve)->offset, l = r.slot(ve)->length;
      if (intact < DQ_SLOTS && !(o < w + len && w < o + l)) break;
      ve = (ve + 1) % DQ_SLOTS;
      --intact;
    }
    c->valid_end = ve;
    std::memcpy(r.base + w, h.raw, FSH_SIZE);
    uint32_t id = serial++;
    if (!marker) {
      std::memset(r.base + w + FSH_SIZE, 0xA5, plen);
      std::memcpy(r.base + w + FSH_SIZE, &id, 4);
    }
    r.slot(p)->loop = loop;
    r.slot(p)->offset = w;
    r.slot(p)->length = len;
    ++intact;
    c->wr = w + len < data_end ? w + len : 0;
    if (++p >= DQ_SLOTS) {
      p = 0;
      c->loop = loop == 1 ? 2 : 1;
    }
    c->push_id = p;
    return id;
  }
};

DataQueueRates g_test_rates;
DataQueueRates test_rates() { return g_test_rates; }

class DataQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok()) << tb_.error();
    g_test_rates = DataQueueRates{};
    data_queue_set_rate_source(test_rates);
  }
  void TearDown() override {
    deinit_data_queue();
    data_queue_set_rate_source(nullptr);
  }
  board::testing::TempBoard tb_;
  void start(TestRing& t) { ASSERT_EQ(init_data_queue_on(t.r.base, t.r.data_size, 0, -1, 5), 1u); }
  // Pops everything deliverable; returns the serials, with a tag for sound
  // entries that came with the early-sound bit.
  struct Got {
    uint32_t serial;
    uint8_t ch;
    bool sound, early, marker;
  };
  std::vector<Got> drain(int32_t id) {
    std::vector<Got> out;
    std::vector<uint8_t> buf(DQ_MAX_ENTRY);
    for (;;) {
      uint32_t n = data_queue_pop(id, buf.data(), uint32_t(buf.size()));
      if (n == 0) break;
      FSH h = FSH::from(buf.data());
      EXPECT_EQ(h.len(), n);
      uint32_t s = 0;
      if (n >= FSH_SIZE + 4) std::memcpy(&s, buf.data() + FSH_SIZE, 4);
      out.push_back({s, h.ch(), h.al() != 0, h.early_sound(), h.marker()});
    }
    return out;
  }
};

TEST(RingRules, SlotAvailability) {
  struct Case {
    const char* what;
    uint32_t slot_loop, loop, n, push;
    bool available;
  } cases[] = {
      {"current loop below push", 1, 1, 5, 6, true},
      {"current loop at push is not yet written", 1, 1, 6, 6, false},
      {"current loop above push is stale", 1, 1, 7, 6, false},
      {"other loop above push", 1, 2, 9990, 5, true},
      {"other loop below push was overwritten", 1, 2, 3, 5, false},
      {"never written", 0, 1, 3, 5, false},
  };
  TestRing t;
  for (const Case& c : cases) {
    t.r.ctl()->loop = c.loop;
    t.r.ctl()->push_id = c.push;
    t.r.slot(c.n)->loop = c.slot_loop;
    EXPECT_EQ(ring_slot_available(t.r, c.n), c.available) << c.what;
    t.r.slot(c.n)->loop = 0;
  }
}

TEST(RingRules, IntactCountAcrossTheLoop) {
  TestRing t;
  t.r.ctl()->loop = 2;
  t.r.ctl()->push_id = 100;
  t.r.ctl()->valid_end = 9900;
  t.r.slot(9900)->loop = 1;
  EXPECT_EQ(ring_intact(t.r), 200u);
  t.r.ctl()->valid_end = 50;
  t.r.slot(50)->loop = 2;
  EXPECT_EQ(ring_intact(t.r), 50u);
}

// One table of pop behaviours: each case fills a ring, creates a client and
// checks what it receives.
struct PopCase {
  const char* name;
  std::function<void(TestRing&)> fill;
  uint32_t mask;
  PopRole role;
  std::function<void(DataQueueRates&)> rates;
  std::function<void(const std::vector<uint32_t>& serials, const std::vector<bool>& early,
                     const std::vector<uint8_t>& chans)>
      check;
};

// Three front frames, a marker entry and one more frame.
void three_frames_a_marker_and_a_frame(TestRing& t) {
  for (int i = 0; i < 3; ++i) t.put(0, 1, 30);
  t.put(0, 0, 30, 0, true);
  t.put(0, 1, 30);
}

TEST_F(DataQueueTest, PopTable) {
  const PopCase cases[] = {
      {"new client rewinds one second and waits for each channel's key frame",
       [](TestRing& t) {
         // 60 entries: ch0 at 30 fps with an I-frame at serial 40, sound every 10.
         for (int i = 0; i < 60; ++i) {
           if (i % 10 == 5) t.put(0, 0, 30, 1);
           else t.put(0, i == 40 ? 1 : 0, 30);
         }
       },
       0x3, PopRole::Continuous, [](DataQueueRates& r) { r.fps[0] = 30; },
       [](const std::vector<uint32_t>& s, const std::vector<bool>& early, const std::vector<uint8_t>&) {
         // E = 30: the pop position is push - 30 = 30; delivery starts at 31.
         ASSERT_FALSE(s.empty());
         // Sound 35 arrives early; video 31..39 is skipped; 40 is the key frame.
         EXPECT_EQ(s[0], 35u);
         EXPECT_TRUE(early[0]);
         ASSERT_GE(s.size(), 2u);
         EXPECT_EQ(s[1], 40u);
         EXPECT_FALSE(early[1]);
         EXPECT_EQ(s.back(), 59u);
         for (size_t i = 2; i < s.size(); ++i) EXPECT_FALSE(early[i]);
       }},
      {"mask 0x1 takes no rear video but every sound entry",
       [](TestRing& t) {
         for (int i = 0; i < 20; ++i) {
           t.put(0, 1, 30);
           t.put(1, 1, 30);
           t.put(0, 0, 30, 1);
         }
       },
       0x1, PopRole::Continuous, [](DataQueueRates& r) { r.cameras = 2; },
       [](const std::vector<uint32_t>& s, const std::vector<bool>&, const std::vector<uint8_t>& ch) {
         ASSERT_FALSE(s.empty());
         for (size_t i = 0; i < s.size(); ++i) {
           EXPECT_EQ(ch[i], 0) << s[i];
           EXPECT_NE(s[i] % 3, 1u) << "rear video delivered: " << s[i];
         }
       }},
      {"a marker reaches the continuous client",
       three_frames_a_marker_and_a_frame,
       0x1, PopRole::Continuous, [](DataQueueRates&) {},
       [](const std::vector<uint32_t>& s, const std::vector<bool>&, const std::vector<uint8_t>&) {
         // The rewind is cut to the 5 intact entries; the oldest is behind
         // the position. The marker (no payload, serial 0 here) arrives.
         EXPECT_EQ(s, (std::vector<uint32_t>{1, 2, 0, 4}));
       }},
      {"a marker does not reach the network client",
       three_frames_a_marker_and_a_frame,
       0x1, PopRole::Network, [](DataQueueRates&) {},
       [](const std::vector<uint32_t>& s, const std::vector<bool>&, const std::vector<uint8_t>&) {
         EXPECT_EQ(s, (std::vector<uint32_t>{1, 2, 4}));
       }},
      {"parking at 10 fps drops 30 fps frames and the sound after them",
       [](TestRing& t) {
         t.put(0, 1, 10);     // 0 behind the rewound position
         t.put(0, 1, 10);     // 1 ok
         t.put(0, 0, 30);     // 2 stale rate
         t.put(0, 0, 30, 1);  // 3 sound after it: dropped
         t.put(0, 1, 10);     // 4 ok again
         t.put(0, 0, 10, 1);  // 5 sound: ok
       },
       0x1, PopRole::Continuous,
       [](DataQueueRates& r) {
         r.system_mode = DQ_MODE_PARKING;
         r.park_fps[0] = 10;
         r.fps[0] = 30;
       },
       [](const std::vector<uint32_t>& s, const std::vector<bool>&, const std::vector<uint8_t>&) {
         EXPECT_EQ(s, (std::vector<uint32_t>{1, 4, 5}));
       }},
      {"a rewind longer than the intact entries is cut to them",
       [](TestRing& t) {
         for (int i = 0; i < 5; ++i) t.put(0, i <= 1 ? 1 : 0, 30);
       },
       0x1, PopRole::Continuous, [](DataQueueRates& r) { r.fps[0] = 30; },
       [](const std::vector<uint32_t>& s, const std::vector<bool>&, const std::vector<uint8_t>&) {
         // E = 30 is cut to the 5 intact entries: position push - 5 = 0,
         // so delivery starts at slot 1.
         EXPECT_EQ(s, (std::vector<uint32_t>{1, 2, 3, 4}));
       }},
  };
  for (const PopCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_test_rates = DataQueueRates{};
    c.rates(g_test_rates);
    TestRing t;
    start(t);
    int32_t id = -1;
    // The continuous role takes markers and reports usage; the others not.
    id = data_queue_pop_create(c.mask, c.role);
    ASSERT_GE(id, 0);
    // Create the client before the entries so that the first pop rewinds
    // into them, as the recorder does at start.
    c.fill(t);
    auto got = drain(id);
    std::vector<uint32_t> s;
    std::vector<bool> e;
    std::vector<uint8_t> ch;
    for (auto& g : got) {
      s.push_back(g.serial);
      e.push_back(g.early);
      ch.push_back(g.ch);
    }
    c.check(s, e, ch);
    deinit_data_queue();
  }
}

TEST_F(DataQueueTest, RewindAcrossTheSlotWrap) {
  // 500 entries a second (audio term) with the push index at 120 of loop 2.
  g_test_rates.fps[0] = 0;
  g_test_rates.audio = true;
  g_test_rates.sample_rate = 1024000;
  TestRing t(1 << 22);
  start(t);
  for (uint32_t i = 0; i < DQ_SLOTS + 120; ++i) t.put(0, 1, 0, 1, false, 16);
  ASSERT_EQ(t.r.ctl()->push_id, 120u);
  ASSERT_EQ(t.r.ctl()->loop, 2u);
  int32_t id = data_queue_pop_create(0x1, PopRole::Continuous);
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  ASSERT_GT(data_queue_pop(id, buf.data(), uint32_t(buf.size())), 0u);
  // Position 9620 after the rewind: the first entry delivered is slot 9621.
  EXPECT_EQ(data_queue_pop_index(id), 9621);
}

TEST_F(DataQueueTest, LappedClientGetsNoOverwrittenEntry) {
  TestRing t(64 * 1024);  // about 400 entries of 160 bytes
  start(t);
  int32_t id = data_queue_pop_create(0x1, PopRole::Continuous);
  t.put(0, 1, 30, 0, false, 88);
  t.put(0, 1, 30, 0, false, 88);
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  ASSERT_GT(data_queue_pop(id, buf.data(), uint32_t(buf.size())), 0u);
  uint32_t last = 0;
  std::memcpy(&last, buf.data() + FSH_SIZE, 4);
  // The writer laps the reader several times over.
  for (int i = 0; i < 2000; ++i) t.put(0, i % 30 == 0, 30, 0, false, 88);
  // Every entry delivered afterwards is intact (payload pattern) and newer.
  int delivered = 0;
  for (int i = 0; i < 50; ++i) {
    uint32_t n = data_queue_pop(id, buf.data(), uint32_t(buf.size()));
    if (n == 0) break;
    ++delivered;
    uint32_t s;
    std::memcpy(&s, buf.data() + FSH_SIZE, 4);
    EXPECT_GT(s, 1500u) << "an entry from before the lap was delivered";
    for (uint32_t k = FSH_SIZE + 4; k < n; ++k) ASSERT_EQ(buf[k], 0xA5);
  }
  EXPECT_GT(delivered, 0);
}

TEST_F(DataQueueTest, EventRewindStartsAtFrontKeyFrameBeforeTrigger) {
  g_test_rates.fps[0] = g_test_rates.fps[2] = 10;
  TestRing t;
  start(t);
  int32_t cont = data_queue_pop_create(0xF, PopRole::Continuous);
  int32_t ev = data_queue_pop_create(0xF, PopRole::Event);
  ASSERT_EQ(ev, 1);
  // 12 s of front (10 fps, key frame each second) and front sub-stream
  // (doubling the entries a count-based rewind would have to cover).
  // After the queue's start: an event never reaches back past the last
  // mode change, which the start counts as.
  int64_t t0 = board::wall_now().tv_sec * int64_t(1000) + 2000;
  uint32_t key_at_5s_before = 0;
  for (int f = 0; f < 120; ++f) {
    int64_t at = t0 + f * 100;
    uint32_t s = t.put(0, f % 10 == 0, 10, 0, false, 64, at);
    t.put(2, f % 10 == 0, 10, 0, false, 64, at);
    if (at == t0 + 6000) key_at_5s_before = s;
  }
  int64_t trigger = t0 + 11000 + 500;  // key frames at 6 s satisfy <= trigger-5s
  ASSERT_EQ(data_queue_pop_reset_at(ev, trigger), 1);
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  ASSERT_GT(data_queue_pop(ev, buf.data(), uint32_t(buf.size())), 0u);
  FSH h = FSH::from(buf.data());
  uint32_t s;
  std::memcpy(&s, buf.data() + FSH_SIZE, 4);
  EXPECT_EQ(s, key_at_5s_before);
  EXPECT_EQ(h.ch(), 0);
  EXPECT_EQ(h.vop(), 1);
  EXPECT_LE(h.time_ms(), trigger - 5000);
  // The sub-stream follows from the same second.
  ASSERT_GT(data_queue_pop(ev, buf.data(), uint32_t(buf.size())), 0u);
  EXPECT_EQ(FSH::from(buf.data()).ch(), 2);
  EXPECT_EQ(FSH::from(buf.data()).time_ms(), h.time_ms());
  (void)cont;
}

// The first GPS fix steps the wall clock back by hours soon after the
// start (a zone west of the host's): an event still reaches back its
// pre-event seconds, since the mode change is kept on the monotonic clock.
TEST_F(DataQueueTest, EventRewindAfterTheClockStepsBackKeepsItsPreEventTime) {
  g_test_rates.fps[0] = 10;
  TestRing t;
  start(t);
  data_queue_pop_create(0xF, PopRole::Continuous);
  int32_t ev = data_queue_pop_create(0xF, PopRole::Event);
  ASSERT_EQ(board::set_wall(board::wall_time() - 6 * 3600), 0);
  // Frames after the step (stamped ahead, as in the test above).
  int64_t t0 = board::wall_now().tv_sec * int64_t(1000) + 2000;
  uint32_t key_at_5s_before = 0;
  for (int f = 0; f < 120; ++f) {
    const int64_t at = t0 + f * 100;
    const uint32_t s = t.put(0, f % 10 == 0, 10, 0, false, 64, at);
    if (at == t0 + 6000) key_at_5s_before = s;
  }
  const int64_t trigger = t0 + 11500;
  ASSERT_EQ(data_queue_pop_reset_at(ev, trigger), 1);
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  ASSERT_GT(data_queue_pop(ev, buf.data(), uint32_t(buf.size())), 0u);
  uint32_t s;
  std::memcpy(&s, buf.data() + FSH_SIZE, 4);
  EXPECT_EQ(s, key_at_5s_before);
  EXPECT_LE(FSH::from(buf.data()).time_ms(), trigger - 5000);
}

TEST_F(DataQueueTest, ClosedClientIsReusedAndPopsNothing) {
  TestRing t;
  start(t);
  int32_t a = data_queue_pop_create(0x1, PopRole::Continuous);
  int32_t b = data_queue_pop_create(0x1, PopRole::Event);
  EXPECT_EQ(data_queue_pop_close(a), 1);
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  t.put(0, 1, 30);
  EXPECT_EQ(data_queue_pop(a, buf.data(), uint32_t(buf.size())), 0u);
  EXPECT_EQ(data_queue_pop_create(0x1, PopRole::Network), a);
  for (int i = 0; i < DQ_MAX_CLIENTS - 2; ++i) EXPECT_GE(data_queue_pop_create(0x1, PopRole::Network), 0);
  EXPECT_EQ(data_queue_pop_create(0x1, PopRole::Network), -1);
  EXPECT_EQ(data_queue_pop_reset(99), 0);
  (void)b;
}

TEST_F(DataQueueTest, RefusesAnEntryLargerThanTheBuffer) {
  TestRing t;
  start(t);
  int32_t id = data_queue_pop_create(0x1, PopRole::Continuous);
  for (int i = 0; i < 3; ++i) t.put(0, 1, 30, 0, false, 4000);
  std::vector<uint8_t> small(1000);
  EXPECT_EQ(data_queue_pop(id, small.data(), uint32_t(small.size())), 0u);
}

// A data queue in record mode 1: the RTSP copy's segment beside the ring.
class RtspQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok()) << tb_.error();
    ASSERT_EQ(init_data_queue_on(t_.r.base, t_.r.data_size, 1, -1, 5), 1u);
    r = data_queue_rtsp_ring();
    ASSERT_NE(r.base, nullptr);
  }
  void TearDown() override {
    deinit_data_queue();
    shmctl(shmget(board::ipc_key(dashcam::SHM_RTSP_KEY), 0, 0), IPC_RMID, nullptr);
  }
  board::testing::TempBoard tb_;
  TestRing t_;
  RingView r{};
};

TEST_F(RtspQueue, LayoutWrapAndCounters) {
  int id = shmget(board::ipc_key(dashcam::SHM_RTSP_KEY), 0, 0);
  ASSERT_GE(id, 0);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
  EXPECT_EQ(ds.shm_segsz, size_t(RTSP_SHM_SIZE));
  EXPECT_EQ(r.ctl()->wr, RTSP_DATA_START);

  std::vector<uint8_t> frame(200 * 1024, 0x5A);
  EXPECT_EQ(data_queue_push_rtsp(nullptr, 10, 0, 1, 1, 0, 30, {1, 0}), 0);
  std::vector<uint8_t> huge(RTSP_DATA_SIZE - RTSP_DATA_END);
  EXPECT_EQ(data_queue_push_rtsp(huge.data(), uint32_t(huge.size()), 0, 1, 1, 0, 30, {1, 0}), 0);
  uint32_t first_off = 0;
  int wraps = 0;
  uint32_t prev_wr = r.ctl()->wr;
  for (int i = 0; i < 300; ++i) {
    uint8_t vop = i % 30 == 0;
    ASSERT_EQ(data_queue_push_rtsp(frame.data(), uint32_t(frame.size()), 0, 1, vop, 1, 30, {uint32_t(1000 + i), 250000}), 1);
    uint32_t slot = (r.ctl()->push_id + DQ_SLOTS - 1) % DQ_SLOTS;
    uint32_t off = r.slot(slot)->offset;
    if (i == 0) first_off = off;
    EXPECT_GE(off, RTSP_DATA_START);
    EXPECT_LE(off + r.slot(slot)->length, RTSP_DATA_SIZE);
    FSH h = FSH::from(r.base + off);
    EXPECT_TRUE(h.start_ok());
    EXPECT_EQ(h.seqnum(), uint8_t(i));  // wraps from 255 to 0
    EXPECT_EQ(h.fc(), i % 30);          // restarts on every key frame
    EXPECT_EQ(h.msec(), 250);
    EXPECT_EQ(h.vl(), frame.size());
    if (r.ctl()->wr < prev_wr) {
      ++wraps;
      EXPECT_EQ(r.ctl()->wr, RTSP_DATA_START);
    }
    prev_wr = r.ctl()->wr;
    // The oldest intact entry never overlaps the one just written.
    uint32_t ve = r.ctl()->valid_end;
    if (ve != slot) {
      uint32_t vo = r.slot(ve)->offset, vlen = r.slot(ve)->length;
      EXPECT_FALSE(vo < off + r.slot(slot)->length && off < vo + vlen) << i;
    }
  }
  EXPECT_EQ(first_off, RTSP_DATA_START);
  EXPECT_GT(wraps, 0);
}

TEST_F(RtspQueue, PushIndexWrapTogglesLoop) {
  uint8_t p[16] = {};
  for (uint32_t i = 0; i < DQ_SLOTS; ++i) ASSERT_EQ(data_queue_push_rtsp(p, 16, 1, 1, 0, 0, 30, {0, 0}), 1);
  EXPECT_EQ(r.ctl()->push_id, 0u);
  EXPECT_EQ(r.ctl()->loop, 2u);
  EXPECT_EQ(r.slot(9999)->loop, 1u);
  EXPECT_EQ(ring_intact(r), DQ_SLOTS);
  ASSERT_EQ(data_queue_push_rtsp(p, 16, 1, 1, 0, 0, 30, {0, 0}), 1);
  // Slot 0 was reused: the valid end moved past it.
  EXPECT_EQ(r.ctl()->valid_end, 1u);
}

TEST(HlsQueue, AlwaysDrops) {
  uint8_t p[4] = {};
  EXPECT_EQ(data_queue_push_hls(p, 4, 0, 1, 1, 0, 30, {0, 0}), 0);
}

}  // namespace
}  // namespace fenwix
