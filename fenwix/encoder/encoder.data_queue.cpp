// The encoder data queue: pop clients over the encoder's output ring, the
// pre-event rewind, the elapsed-time thread and the RTSP copy ring.
#include "encoder/encoder.data_queue.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "board/clock.h"
#include "board/device.h"
#include "board/ipc.h"
#include "board/run.h"
#include "common/control_message.h"
#include "common/tick.h"
#include "hal/orchard/hal_encoder.h"
#include "nca_malloc.h"

namespace fenwix {

// ---- ring rules -------------------------------------------------------------

bool ring_slot_available(const RingView& r, uint32_t n) {
  uint32_t loop = r.ctl()->loop, push = r.ctl()->push_id;
  uint32_t sl = r.slot(n)->loop;
  if (sl == 0) return false;
  return (sl == loop && n < push) || (sl != loop && n > push);
}

uint32_t ring_intact(const RingView& r) {
  uint32_t push = r.ctl()->push_id, ve = r.ctl()->valid_end, loop = r.ctl()->loop;
  if (ve >= DQ_SLOTS || push >= DQ_SLOTS) return 0;
  uint32_t v = (push + DQ_SLOTS - ve) % DQ_SLOTS;
  uint32_t vl = r.slot(ve)->loop;
  if (ve == push && vl != 0 && vl != loop) v = DQ_SLOTS;
  return v;
}

bool ring_slot_intact(const RingView& r, uint32_t n) {
  uint32_t ve = r.ctl()->valid_end;
  if (ve >= DQ_SLOTS || n >= DQ_SLOTS) return false;
  return (n + DQ_SLOTS - ve) % DQ_SLOTS < ring_intact(r);
}

namespace {

constexpr int kAttempts = 101;

struct PopQueue {
  std::atomic<bool> open{false};
  uint8_t id = 0;
  PopRole role = PopRole::Continuous;
  uint8_t key_wait[4] = {};
  uint32_t channel_mask = 0;
  uint16_t pop_qid = 0;
  uint16_t pre_buff = 0;
  uint32_t gap = 0;
  std::atomic<uint8_t> reset{0};
  std::atomic<int64_t> trigger_ms{-1};  // event rewind target, -1: now
  bool fps_mismatch = false;            // per client: clients never share it
  uint16_t fps_copy[2] = {};
  uint8_t flag[2] = {};
};

struct DataQueue {
  RingView ring;
  PopQueue clients[DQ_MAX_CLIENTS];  // fixed records, reused after a close
  int count = 0;
  std::mutex table_mu;
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  uint64_t wait_gen = 0;
  bool wait_result = false;
  int waiters = 0;
  uint32_t pushes[5] = {};
};

struct Rtsp {
  RingView ring;
  std::mutex mu;
  uint32_t wraps = 0;
  uint32_t intact = 0;
  uint8_t seqnum[4] = {};
  uint8_t fc[4] = {};
};

std::atomic<DataQueue*> g_dq{nullptr};
// Threads inside a pop (they may sleep in the driver or on the wait
// condition): the queue is freed only once none is left.
std::atomic<int> g_poppers{0};
struct PopperMark {
  PopperMark() { g_poppers.fetch_add(1); }
  ~PopperMark() { g_poppers.fetch_sub(1); }
};
bool g_mapped = false;
int g_enc_fd = -1;
uint32_t g_record_mode = 0;
uint32_t g_pre_event_sec = 5;
std::atomic<uint32_t> g_usage{0};
std::atomic<DataQueueRateSource> g_rates{nullptr};
uint32_t g_stat_calls = 0;

// Elapsed time since the last mode change.
std::atomic<uint32_t> g_elapse_ms{0};
// The last mode change on the monotonic clock: a clock step (the first GPS
// fix moves the wall clock by hours) must not move it.
std::atomic<uint64_t> g_mode_change_mono_ms{0};
// On the heap: a thread object still running at exit must not be destroyed.
std::thread* g_elapse_thread = nullptr;
// Never destroyed: the elapsed-time thread may still wait on them when the
// process exits, and destroying a condition variable with a waiter hangs.
std::mutex& g_elapse_mu = *new std::mutex;
std::condition_variable& g_elapse_cv = *new std::condition_variable;
bool g_elapse_stop = false;

Rtsp* g_rtsp = nullptr;
void* g_rtsp_shm = nullptr;
pid_t g_rtsp_pid = -1;

DataQueueRates rates() {
  DataQueueRateSource fn = g_rates.load();
  return fn ? fn() : DataQueueRates{};
}

int64_t wall_ms() {
  timespec t = board::wall_now();
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

PopQueue* client(int32_t id) {
  DataQueue* q = g_dq.load();
  if (!q || id < 0 || id >= DQ_MAX_CLIENTS) return nullptr;
  PopQueue* c = &q->clients[id];
  return c->open.load() ? c : nullptr;
}

// One thread at a time blocks in the driver for every client; the others
// wait for its wake-up. False when no new output came (a time-out, a stop).
bool data_queue_wait(DataQueue* q) {
  if (!q || g_enc_fd < 0) return false;
  std::unique_lock<std::mutex> lk(q->wait_mu);
  if (g_dq.load() != q) return false;  // being taken down: wait no more
  if (++q->waiters == 1) {
    lk.unlock();
    int rc = hal_encoder_wait();
    lk.lock();
    q->waiters = 0;
    q->wait_result = rc == 0;
    q->wait_gen++;
    q->wait_cv.notify_all();
    return rc == 0;
  }
  uint64_t gen = q->wait_gen;
  // The driver's own time-out bounds this; the extra second only guards
  // against a driver that never returns.
  if (!q->wait_cv.wait_for(lk, std::chrono::milliseconds(1500), [&] { return q->wait_gen != gen; })) return false;
  return q->wait_result;
}

uint32_t entries_per_second(const DataQueueRates& r) {
  bool park = r.system_mode == DQ_MODE_PARKING;
  uint32_t e = 0;
  for (uint32_t c = 0; c < r.cameras && c < 2; ++c) e += park ? r.park_fps[c] : r.fps[c];
  if (r.audio && r.period_bytes) e += r.sample_rate * (r.bits / 8) / r.period_bytes / 2;
  return e;
}

// With the rear camera recording, the event file starts at the rear's key
// frame before the front's (`k` slots back from the newest, at time
// `front_ms`) when there is one since the front's key frame before it: the continuous
// file is cut back to the front's key frame, so a rear that started at its
// own next key frame would leave the rear frames between in neither file.
int32_t with_rear_key(const RingView& r, uint32_t k, int64_t front_ms, int64_t floor_ms, int32_t front_slot) {
  if (rates().cameras < 2) return front_slot;
  uint32_t push = r.ctl()->push_id, v = ring_intact(r);
  for (++k; k <= v; ++k) {
    uint32_t n = (push + DQ_SLOTS - k) % DQ_SLOTS;
    uint32_t off = r.slot(n)->offset, len = r.slot(n)->length;
    if (len < FSH_SIZE || off + FSH_SIZE > r.data_size) continue;
    FSH h = FSH::from(r.base + off);
    if (!ring_slot_intact(r, n)) break;
    if (!h.start_ok()) continue;
    const int64_t t = h.time_ms();
    if (t < floor_ms || t < front_ms - 2000) break;
    if (h.ch() == 1 && h.video() && h.vop() == 1) return int32_t(n);
    // Not past the front's key frame before: the front would then start a
    // group of pictures early.
    if (h.ch() == 0 && h.video() && h.vop() == 1) break;
  }
  return front_slot;
}

// Event rewind by time: the latest front key frame at least pre-event
// seconds before the trigger, never before the last mode change, as far as
// the intact entries reach. Returns the slot to start at, or -1.
int32_t find_event_start(const RingView& r, int64_t trigger_ms) {
  int64_t target = trigger_ms - int64_t(g_pre_event_sec) * 1000;
  // The mode change in the wall clock's time of now, as the frames since
  // the last clock step are stamped.
  const int64_t since_change = int64_t(dashcam::mono_ms() - g_mode_change_mono_ms.load());
  int64_t floor_ms = g_elapse_ms.load() >= 50000 ? INT64_MIN : wall_ms() - since_change;
  uint32_t push = r.ctl()->push_id, v = ring_intact(r);
  int32_t earliest = -1;
  for (uint32_t k = 1; k <= v; ++k) {
    uint32_t n = (push + DQ_SLOTS - k) % DQ_SLOTS;
    uint32_t off = r.slot(n)->offset, len = r.slot(n)->length;
    if (len < FSH_SIZE || off + FSH_SIZE > r.data_size) continue;
    FSH h = FSH::from(r.base + off);
    if (!ring_slot_intact(r, n)) break;  // the writer came round meanwhile
    if (!h.start_ok()) continue;
    int64_t t = h.time_ms();
    if (t < floor_ms) break;
    if (h.ch() != 0 || !h.video() || h.vop() != 1) continue;
    if (t <= target) return with_rear_key(r, k, t, floor_ms, int32_t(n));
    earliest = int32_t(n);
  }
  return earliest;
}

void rewind(PopQueue* c) {
  DataQueue* q = g_dq;
  if (!q || !q->ring.base) {
    std::printf("%s:%d\n", __func__, __LINE__);
    return;
  }
  const RingView& r = q->ring;
  DataQueueRates rt = rates();
  uint32_t push = r.ctl()->push_id, v = ring_intact(r);
  uint32_t pre = 0;
  if (c->role == PopRole::Event) {
    int64_t trig = c->trigger_ms.exchange(-1);
    if (trig < 0) trig = wall_ms();
    int32_t start = find_event_start(r, trig);
    pre = start < 0 ? 0 : (push + DQ_SLOTS - uint32_t(start)) % DQ_SLOTS + 1;
    if (pre == DQ_SLOTS + 1) pre = DQ_SLOTS;
    std::printf("########## [%s:%s] event=> pre buffer second:%d\n", "encoder/encoder.data_queue", __func__,
                int(g_pre_event_sec));
  } else {
    pre = entries_per_second(rt);
  }
  if (pre > v) {
    std::printf("%s:%d >> Pop Reset :: Adjust pre_buff to gap_push_vaild :: %u => %u\n", __func__, __LINE__, pre, v);
    pre = v;
  }
  c->pre_buff = uint16_t(pre);
  c->pop_qid = uint16_t((push + DQ_SLOTS - pre % DQ_SLOTS) % DQ_SLOTS);
  std::printf("=== RE-INIT POP QUEUE[%d] :push:%u/loop:%u, pop:%u, pre_buff:%u(%s) ===\n", c->id, push,
              uint32_t(r.ctl()->loop), uint32_t(c->pop_qid), pre, rt.pre_event_rec ? "ON" : "OFF");
}

// The frame-rate check: after a mode change, frames still encoded at the
// old rate are refused, and the sound between them.
bool check_fps(PopQueue* c, const FSH& h, const DataQueueRates& rt) {
  if (rt.system_mode != DQ_MODE_NORMAL && rt.system_mode != DQ_MODE_PARKING) return true;
  uint8_t ch = h.ch() & 3;
  uint32_t expected = rt.system_mode == DQ_MODE_PARKING ? rt.park_fps[ch] : rt.fps[ch];
  if (h.al() == 0) {
    if (h.fps() != expected) {
      c->fps_mismatch = true;
      return false;
    }
    c->fps_mismatch = false;
    return true;
  }
  return !c->fps_mismatch;
}

void elapse_loop() {
  pthread_setname_np(pthread_self(), "dq_elapse");
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", "encoder/encoder.data_queue", __func__,
              long(pthread_self() % 100000));
  uint32_t last_mode = DQ_MODE_NORMAL;
  std::unique_lock<std::mutex> lk(g_elapse_mu);
  while (!g_elapse_stop) {
    g_elapse_cv.wait_for(lk, std::chrono::milliseconds(800), [] { return g_elapse_stop; });
    if (g_elapse_stop) break;
    DataQueueRates rt = rates();
    if (!rt.recorder_running) continue;
    if (rt.system_mode != last_mode) {
      last_mode = rt.system_mode;
      g_elapse_ms = 0;
      g_mode_change_mono_ms = dashcam::mono_ms();
      std::printf("[%s:%s] NOW, %s, changed:%d, elapse:%d\n", "encoder/encoder.data_queue", __func__,
                  last_mode == DQ_MODE_PARKING ? "SYSTEM_MODE_PARKING" : "SYSTEM_MODE_NORMAL", 1, 0);
    } else {
      uint32_t e = g_elapse_ms.load() + 800;
      g_elapse_ms = e > 50000 ? 50000 : e;
    }
  }
}

void init_rtsp() {
  // The outside streaming server: an argument vector at its board path.
  g_rtsp_pid = board::spawn({"/nand1/rtsp_server_orchard"});
  if (g_rtsp_pid < 0) std::printf("%s:%d: rtsp: cannot start the streaming server\n", __func__, __LINE__);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  void* mem = NCA_MALLOC_HELD(sizeof(Rtsp));
  if (!mem) {
    std::printf("%s:%d: rtsp:DATA QUEUE Memory Allocation FAIL! size:%d!\n", __func__, __LINE__, int(sizeof(Rtsp)));
    return;
  }
  int id = shmget(board::ipc_key(dashcam::SHM_RTSP_KEY), RTSP_SHM_SIZE, IPC_CREAT | board::kIpcMode);
  if (id < 0) {
    std::printf(">> shmget failed : %s\n", std::strerror(errno));
    std::printf("%s:%d: rtsp:ERROR __init_repository_rtsp()!\n", __func__, __LINE__);
    NCA_FREE(mem);
    return;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    std::printf(">> shmat failed : %s\n", std::strerror(errno));
    std::printf("%s:%d: rtsp:ERROR __init_repository_rtsp()!\n", __func__, __LINE__);
    NCA_FREE(mem);
    return;
  }
  std::printf("%s:%d: >>>>>>>>>>>>>>>>>>>>>>>>>>> Shared Memory Alloc OK: key:%d, size:%d\n", __func__, __LINE__,
              dashcam::SHM_RTSP_KEY, RTSP_SHM_SIZE);
  std::memset(p, 0, RTSP_SHM_SIZE);
  Rtsp* r = new (mem) Rtsp;
  r->ring.base = static_cast<uint8_t*>(p);
  r->ring.data_size = RTSP_DATA_SIZE;
  r->ring.ctl()->push_id = 0;
  r->ring.ctl()->wr = RTSP_DATA_START;
  r->ring.ctl()->loop = 1;
  r->ring.ctl()->valid_end = 0;
  r->ring.ctl()->data_end = RTSP_DATA_END;
  g_rtsp_shm = p;
  g_rtsp = r;
  std::printf("\n>>>>>> rtsp:DATA QUEUE INIT <<<<<<\n\n");
}

}  // namespace

void data_queue_set_rate_source(DataQueueRateSource fn) { g_rates = fn; }

uint32_t init_data_queue_on(uint8_t* base, uint32_t data_size, uint32_t record_mode, int enc_fd,
                            uint32_t pre_event_sec) {
  if (g_dq) return 1;
  g_record_mode = record_mode;
  g_enc_fd = enc_fd;
  g_pre_event_sec = pre_event_sec;
  void* mem = NCA_MALLOC_HELD(sizeof(DataQueue));
  if (!mem) {
    std::printf("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n", __func__, __LINE__, int(sizeof(DataQueue)));
    return 0;
  }
  if (!base) {
    std::printf("%s:%d: ERROR __init_repository()!\n", __func__, __LINE__);
    NCA_FREE(mem);
    return 0;
  }
  DataQueue* q = new (mem) DataQueue;
  q->ring.base = base;
  q->ring.data_size = data_size;
  g_elapse_ms = 0;
  g_mode_change_mono_ms = dashcam::mono_ms();
  g_usage = 0;
  g_dq = q;
  std::printf("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n");
  {
    std::lock_guard<std::mutex> lk(g_elapse_mu);
    g_elapse_stop = false;
  }
  g_elapse_thread = new std::thread(elapse_loop);
  if (record_mode == 1) init_rtsp();
  return 1;
}

uint32_t init_data_queue(uint32_t record_mode, int enc_fd, uint32_t pre_event_sec) {
  if (g_dq) return 1;
  void* p = hal_encoder_map(DQ_MAP_SIZE, enc_fd);
  if (p == MAP_FAILED) {
    std::printf("%s:%d: ERROR __init_repository()!\n", __func__, __LINE__);
    return 0;
  }
  std::printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :%d\n ", int(DQ_MAP_SIZE));
  uint32_t ok = init_data_queue_on(static_cast<uint8_t*>(p), DQ_DATA_SIZE, record_mode, enc_fd, pre_event_sec);
  if (!ok) {
    hal_encoder_unmap(p, DQ_MAP_SIZE);
    return 0;
  }
  g_mapped = true;
  return 1;
}

void deinit_data_queue() {
  if (!g_dq) return;
  {
    std::lock_guard<std::mutex> lk(g_elapse_mu);
    g_elapse_stop = true;
  }
  g_elapse_cv.notify_all();
  if (g_elapse_thread) {
    g_elapse_thread->join();
    delete g_elapse_thread;
    g_elapse_thread = nullptr;
  }
  data_queue_wake_all();
  if (g_rtsp_pid > 0) {
    ::kill(g_rtsp_pid, SIGTERM);
    int st;
    while (::waitpid(g_rtsp_pid, &st, 0) < 0 && errno == EINTR) {
    }
    g_rtsp_pid = -1;
  }
  if (g_rtsp) {
    shmdt(g_rtsp_shm);  // the segment itself stays in the system
    g_rtsp->~Rtsp();
    NCA_FREE(g_rtsp);
    g_rtsp = nullptr;
    g_rtsp_shm = nullptr;
  }
  DataQueue* q = g_dq.exchange(nullptr);
  // Wake the poppers and let them leave before the queue goes: freeing it
  // (and its condition variable) under a waiter is a use after free.
  {
    std::lock_guard<std::mutex> lk(q->wait_mu);
    q->wait_result = false;
    q->wait_gen++;
  }
  q->wait_cv.notify_all();
  const uint64_t until = dashcam::mono_ms() + 5000;
  while (g_poppers.load() > 0 && dashcam::mono_ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (g_poppers.load() > 0) {
    // A popper that never came back: keep its memory rather than free it
    // under it (the ring mapping stays too).
    std::printf("%s:%d: a pop is still running: queue left allocated\n", __func__, __LINE__);
    g_mapped = false;
    g_enc_fd = -1;
    return;
  }
  if (g_mapped) hal_encoder_unmap(q->ring.base, DQ_MAP_SIZE);
  g_mapped = false;
  q->~DataQueue();
  NCA_FREE(q);
  g_enc_fd = -1;
}

int32_t data_queue_pop_create(uint32_t channel_mask, PopRole role) {
  DataQueue* q = g_dq;
  if (!q) return -1;
  std::lock_guard<std::mutex> lk(q->table_mu);
  for (int i = 0; i < DQ_MAX_CLIENTS; ++i) {
    PopQueue* c = &q->clients[i];
    if (c->open.load()) continue;
    DataQueueRates rt = rates();
    c->id = uint8_t(i);
    c->role = role;
    std::memset(c->key_wait, 0, sizeof c->key_wait);
    c->channel_mask = channel_mask;
    c->pop_qid = uint16_t(q->ring.ctl()->push_id % DQ_SLOTS);
    c->pre_buff = 0;
    c->gap = 0;
    c->trigger_ms = -1;
    c->fps_mismatch = false;
    for (uint32_t k = 0; k < 2; ++k) {
      c->fps_copy[k] = rt.fps[k];
      c->flag[k] = 1;
    }
    c->reset = 1;  // the first pop rewinds
    q->count++;
    c->open = true;
    std::printf(">>>>>> [%s:%d]Create New Pop queue: id:%d, channel :%#x <<<<<<\n", __func__, __LINE__, i,
                channel_mask);
    return i;
  }
  return -1;
}

int data_queue_pop_close(int32_t id) {
  DataQueue* q = g_dq;
  if (!q || id < 0 || id >= DQ_MAX_CLIENTS) return 1;
  std::lock_guard<std::mutex> lk(q->table_mu);
  // The record stays in place: a thread still inside a pop keeps reading
  // valid memory and sees the client closed at its next look.
  if (q->clients[id].open.exchange(false)) {
    q->count--;
    std::printf(">>>>>> [%s:%d] Close Pop queue: id:%d <<<<<<\n", __func__, __LINE__, id);
  }
  return 1;
}

uint32_t data_queue_pop(int32_t id, uint8_t* buf, uint32_t buf_size) {
  PopperMark mark;  // before the queue is looked up: deinit waits for it
  DataQueue* q = g_dq.load();
  PopQueue* c = client(id);
  if (!q || !c || !buf) return 0;
  const RingView& r = q->ring;
  DataQueueRates rt = rates();
  int attempts = 0;
  for (;;) {
    if (!c->open.load() || g_dq.load() != q) return 0;
    if (c->reset.load()) {
      if (!data_queue_wait(q) && ring_intact(r) == 0) return 0;
      rewind(c);
      for (uint32_t k = 0; k < rt.cameras && k < 2; ++k) c->key_wait[k] = 1;
      if (rt.cameras < 2) c->key_wait[2] = 1;  // the front sub-stream
      else c->key_wait[2] = c->key_wait[3] = 1;
      c->reset = 0;
    }
    uint16_t prev = c->pop_qid;
    uint32_t n = (prev + 1u) % DQ_SLOTS;
    c->pop_qid = uint16_t(n);
    bool counted = true;
    do {
      if (!ring_slot_available(r, n)) {
        c->pop_qid = prev;
        // Nothing new within the driver's time-out (or a stop): hand control
        // back to the caller at once instead of spinning here.
        if (!data_queue_wait(q)) return 0;
        break;
      }
      uint32_t v = ring_intact(r);
      uint32_t slot_loop = r.slot(n)->loop;
      if (v > c->pre_buff) {
        uint32_t push = r.ctl()->push_id;
        uint32_t g = (push + DQ_SLOTS - n) % DQ_SLOTS;
        if (slot_loop != r.ctl()->loop && n < push) g += DQ_SLOTS;
        c->gap = g;
        if (g > v) {
          // Lapped: the entry is no longer intact, so it is not delivered.
          c->reset = 1;
          data_queue_stat(id, " ##Reset");
          break;
        }
      }
      if (c->role == PopRole::Continuous) g_usage = c->gap * 100 / (v ? v : 1);
      uint32_t off = r.slot(n)->offset, len = r.slot(n)->length;
      if (len == 0) {
        std::printf(">>>>> POP error: [client:%d, pop id:%u, raw size:%ld\n", id, n, long(len));
        break;
      }
      if (len < FSH_SIZE || len > buf_size || off > r.data_size || len > r.data_size - off) {
        std::printf(">>>>> POP error: [client:%d, pop id:%u, raw size:%ld\n", id, n, long(len));
        break;
      }
      std::memcpy(buf, r.base + off, len);
      std::atomic_thread_fence(std::memory_order_acquire);
      // Still the same slot and still intact after the copy: the writer
      // retires an entry (valid end) before it overwrites it.
      if (r.slot(n)->loop != slot_loop || r.slot(n)->offset != off || r.slot(n)->length != len ||
          !ring_slot_intact(r, n)) {
        c->reset = 1;
        data_queue_stat(id, " ##Reset");
        break;
      }
      FSH h = FSH::from(buf);
      if (!h.start_ok()) {
        std::printf("startcode, id:%d, pop:%u, push:%u\n", id, n, uint32_t(r.ctl()->push_id));
        break;
      }
      if (h.len() != len) break;
      uint32_t al = h.al();
      uint8_t ch = h.ch() & 3;
      if (!(c->channel_mask & (1u << ch)) && al == 0) break;
      if (h.marker() && al == 0) {
        if (c->role == PopRole::Continuous) return len;
        std::printf("%s:%d >>>\n", __func__, __LINE__);
        break;
      }
      if (h.vl() > 11 || al != 0) {
        if (!check_fps(c, h, rt)) {
          counted = false;  // refused by the rate check: try the next slot
          break;
        }
      }
      if (!c->key_wait[ch]) return len;
      if (al == 0) {
        if (h.vop() == 1) {
          c->key_wait[ch] = 0;
          return len;
        }
        break;  // video before the channel's first key frame
      }
      buf[FSH_EARLY_SOUND_BYTE] |= 0x80;
      return len;
    } while (false);
    if (counted && ++attempts >= kAttempts) return 0;
  }
}

int data_queue_pop_reset(int32_t id) {
  PopQueue* c = client(id);
  if (!c) return 0;
  std::printf("%s:%d >> data_queue_pop_reset :%d\n", __func__, __LINE__, id);
  c->trigger_ms = -1;
  c->reset = 1;
  return 1;
}

int data_queue_pop_reset_at(int32_t id, int64_t trigger_ms) {
  PopQueue* c = client(id);
  if (!c) return 0;
  std::printf("%s:%d >> data_queue_pop_reset :%d\n", __func__, __LINE__, id);
  c->trigger_ms = trigger_ms;
  c->reset = 1;
  return 1;
}

uint32_t __after_changemode_get_elapse_time() {
  uint32_t ms = g_elapse_ms.load();
  std::printf("[%s:%s] #################### after mode was changed, get elapse time : %u(%u) sec\n",
              "encoder/encoder.data_queue", __func__, ms / 1000, ms);
  return ms / 1000;
}

uint32_t data_queue_usage() { return g_usage.load(); }

uint16_t data_queue_pop_index(int32_t id) {
  PopQueue* c = client(id);
  return c ? c->pop_qid : 0;
}

void data_queue_wake_all() {
  DataQueue* q = g_dq;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->wait_mu);
  q->wait_result = false;
  q->wait_gen++;
  q->wait_cv.notify_all();
}

void data_queue_stat(int32_t id, const char* label) {
  if (++g_stat_calls % 300 != 0) return;
  PopQueue* c = client(id);
  DataQueue* q = g_dq;
  if (!c || !q) return;
  uint32_t v = ring_intact(q->ring);
  std::printf("  ##%s:%3d%%, id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, pre_buff:%4d, gap_push_vaild:%3d\n",
              label ? label : "Queue_status", int(c->gap * 100 / (v ? v : 1)), id, int(q->ring.ctl()->push_id),
              int(q->ring.ctl()->loop), int(c->pop_qid), int(q->ring.slot(c->pop_qid)->loop), int(c->gap),
              int(c->pre_buff), int(v));
}

void data_queue_info() {
  DataQueue* q = g_dq;
  if (!q) return;
  const RingView& r = q->ring;
  std::printf("  >>  Encoder Data Queue Information ");
  std::printf(" buff size:%d,", int(r.data_size));
  std::printf(" write idx:%d,", int(r.ctl()->wr));
  std::printf(" loop:%d,", int(r.ctl()->loop));
  std::printf(" push id:%d,", int(r.ctl()->push_id));
  std::printf(" vaild end:%d\n", int(r.ctl()->valid_end));
  for (auto& c : q->clients) {
    if (!c.open.load()) continue;
    std::printf(" session:%d,", c.id);
    std::printf(" channel_mask:%#x,", c.channel_mask);
    std::printf(" reset :%d,", int(c.reset.load()));
    std::printf(" pre_buff:%d,", int(c.pre_buff));
    std::printf(" pop_qid :%d, ", int(c.pop_qid));
    std::printf(" gap :%d,\n", int(c.gap));
  }
}

int data_queue_push_rtsp(const uint8_t* payload, uint32_t length, uint8_t ch, uint8_t codectype, uint8_t vop,
                         uint8_t res, uint8_t fps, DqTimestamp ts) {
  Rtsp* q = g_rtsp;
  if (!payload || !q) return 0;
  uint32_t len = length + FSH_SIZE;
  // The last entry must fit into the 1 MiB behind data end.
  if (length > FSH_MAX_VL || len > RTSP_DATA_SIZE - RTSP_DATA_END) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  ch &= 3;
  FSH h = FSH::blank();
  h.set_ch(ch);
  h.set_len(len);
  h.set_vl(length);
  h.set_al(0);
  h.set_res(res);
  h.set_fps(fps);
  h.set_vop(vop);
  h.set_codectype(codectype);
  h.set_sec(ts.sec);
  h.set_msec(uint16_t((ts.usec / 1000) % 1000));
  h.set_video(true);
  h.set_seqnum(q->seqnum[ch]++);
  if (vop) q->fc[ch] = 0;
  h.set_fc(q->fc[ch]++);

  const RingView& r = q->ring;
  volatile RingControl* ctl = r.ctl();
  uint32_t w = ctl->wr, loop = ctl->loop, p = ctl->push_id, ve = ctl->valid_end;
  // Retire every intact entry the new one overlaps, and a slot about to be
  // reused, before a byte of it is written.
  while (q->intact > 0) {
    bool reused = q->intact >= DQ_SLOTS;
    uint32_t o = r.slot(ve)->offset, l = r.slot(ve)->length;
    if (!reused && !(o < w + len && w < o + l)) break;
    ve = (ve + 1) % DQ_SLOTS;
    q->intact--;
  }
  ctl->valid_end = ve;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(r.base + w, h.raw, FSH_SIZE);
  std::memcpy(r.base + w + FSH_SIZE, payload, length);
  std::atomic_thread_fence(std::memory_order_release);
  r.slot(p)->loop = loop;
  r.slot(p)->offset = w;
  r.slot(p)->length = len;
  q->intact++;
  std::atomic_thread_fence(std::memory_order_release);
  if (w + len < RTSP_DATA_END) {
    ctl->wr = w + len;
  } else {
    ctl->wr = RTSP_DATA_START;
    q->wraps = q->wraps == 1 ? 2 : 1;
  }
  p += 1;
  if (p >= DQ_SLOTS) {
    p = 0;
    ctl->loop = loop == 1 ? 2 : 1;
  }
  ctl->push_id = p;
  return 1;
}

int data_queue_push_hls(const uint8_t*, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, DqTimestamp) {
  return 0;
}

RingView data_queue_rtsp_ring() { return g_rtsp ? g_rtsp->ring : RingView{}; }

}  // namespace fenwix
