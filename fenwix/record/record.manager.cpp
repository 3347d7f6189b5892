// Record manager: t_record_manager on mailbox 600 and the recording threads.
#include "record/record.manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "board/clock.h"
#include "common/tick.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.video.h"
#include "nca_malloc.h"
#include "record/record.write_avi1.h"
#include "record/record.write_avi1_event.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.io.wdt.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

constexpr const char* kSrc = "record/record.manager";
// Watchdog checks a writer's one entry may take.
constexpr uint32_t kWriterWatchdogLimit = 18;

struct RecordManager {
  std::thread manager_thread;
  std::thread normal_thread;
  int normal_thread_rc = -1;
  std::thread event_thread;
  int event_thread_rc = -1;
  std::thread net_thread;
  int net_thread_rc = -1;
  std::atomic<int> normal_queue{-1};
  std::atomic<int> event_queue{-1};
  std::atomic<int> net_queue{-1};
  std::atomic<uint32_t> mode{0};
  std::atomic<uint32_t> event_end{0};
  // When the running event's file was asked for (board clock, seconds).
  std::atomic<int64_t> event_start_s{0};
  int rec_mode = 3;
  std::atomic<int> voice{0};
  int sub_stream = 0;
  int avi_enabled = 1;
  int network_mode = 0;
  int camera_count = 1;
  // Bound of the end-of-event flush. The event thread normally reaches the
  // end within a second or two of the event's end; without entries (encoder
  // stopped, clock stepped back) the manager ends the file itself.
  uint64_t flush_bound_ms = 12000;
  bool net_created = false;
  // Held by a recording thread while it writes one entry (never across the
  // pop, which may block for the encoder), so that close can stop their work
  // before it closes the writers and their pop clients.
  std::mutex normal_step;
  std::mutex event_step;
  // Set while close waits for the step locks: the recording threads then
  // neither pop nor take their lock again, so the close is never starved by
  // a thread that re-locks in a tight loop.
  std::atomic<bool> closing{false};
  // Set while an event closes the continuous file: its thread pops on until
  // it has each camera's frames up to the event's start (see drain_normal).
  std::atomic<bool> draining{false};
  std::atomic<int64_t> drained_ms[2] = {0, 0};  // newest video frame written, per camera
  std::atomic<uint64_t> drain_pop_ms{0};        // monotonic time of its last entry
};

RecordManager* g_rm = nullptr;
std::atomic<int> g_run{0};
// A close asked for without the control queue (it may be full of reports
// cockpit has not read, and a close lost there leaves the file open).
std::atomic<bool> g_close_asked{false};
std::atomic<int> g_switching{0};
RecordSettings g_settings;

int acc_on() { return static_cast<int>(GetSystemConfig()->Run.nAcc); }

// The cameras the current capture plan records (1 or 2): read at every start
// of recording (ready, mode change), since a capture restart changes it.
void refresh_camera_count(RecordManager* rm) {
  const int n = MAX_CAMERA_CHANNEL >= 2 ? 2 : 1;
  if (n != rm->camera_count) std::printf("[%s:%d] recording %d camera(s)\n", kSrc, __LINE__, n);
  rm->camera_count = n;
}

void report(int32_t code, int line) { send_control_value_from(dashcam::MBOX_UI, code, 0, 0, kSrc, line); }

void send_to_record_manager(int32_t code, int32_t value, int32_t param, int line) {
  send_control_value_from(dashcam::MBOX_RECORD, code, value, param, kSrc, line);
}

long tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// A recording thread's copy of the entry it works on.
struct Entry {
  uint8_t* buf;
  uint32_t size;
  uint32_t len = 0;
  FSH h{};
};

uint32_t pop_entry(int id, Entry* e) {
  e->len = 0;
  if (id < 0) return 0;
  e->len = data_queue_pop(id, e->buf, e->size);
  return e->len;
}

// Copies the header and checks its start code; false drops the entry.
bool take_header(Entry* e) {
  if (e->len < FSH_SIZE) return false;
  e->h = FSH::from(e->buf);
  if (!e->h.start_ok()) {
    std::printf("[%s:%d] error:start code = 0x%08lX\n", kSrc, __LINE__, static_cast<unsigned long>(e->h.u32(0)));
    return false;
  }
  return true;
}

// The channel filter of the continuous and network threads; false skips.
bool filter(RecordManager* rm, FSH* h) {
  const int ch = h->ch();
  const int n = rm->camera_count;
  if (rm->sub_stream == 1) {
    if (ch >= n) {
      h->set_ch(static_cast<uint8_t>(ch - 2));
      return true;
    }
    return h->al() != 0;
  }
  return ch < n || h->al() != 0;
}

// The kinds of the event file being written (0: none), for the writers' log.
std::atomic<uint32_t> g_event_kind{0};

// The writers are called only on a unit that records (RecMan.bAVI).
void open_normal_file(const RecordManager* rm) {
  if (rm->avi_enabled) write_avi1_open();
}
void close_normal_file(const RecordManager* rm) {
  if (rm->avi_enabled) write_avi1_close();
}

void close_event_file(RecordManager* rm) {
  g_event_kind = 0;
  if (rm->avi_enabled) write_avi1_event_close();
}

void end_flush(RecordManager* rm, const char* line, uint32_t mode) {
  std::printf(line, "record_manager", __LINE__, mode);
  close_event_file(rm);
  rm->mode.fetch_and(~RECORD_STATUS_EVENT_FLUSH);
}

// One write inside the writer's watchdog section: a writer stuck on the
// card shows in the watchdog's report.
int write_watched(const RecordManager* rm, int (*write)(const uint8_t*, const uint8_t*), int section,
                  const Entry& e) {
  if (!rm->avi_enabled) return 0;
  watchdog_enter(section, kWriterWatchdogLimit);
  const int rc = write(e.h.raw, e.buf);
  watchdog_leave(section);
  return rc;
}

// The record status lets the continuous thread pop now (0: idle).
bool normal_may_pop(const RecordManager* rm, uint32_t m) {
  if (rm->draining) return true;
  const uint32_t st = m & 0x0FFFFFFF;
  if ((m & SYSTEM_MODE_PARKING) || (m & RECORD_STATUS_EVENT))
    return (st & RECORD_STATUS_NORMAL) && !(st & RECORD_STATUS_EVENT);
  if (rm->network_mode == 1) return true;
  return (st & RECORD_STATUS_NORMAL) != 0;
}

// The pop runs without the step lock: it may wait for the encoder, and a
// close must not wait behind it. The write takes the lock and looks again
// at the mode and the client, which a close may have changed meanwhile.
int normal_step(RecordManager* rm, Entry* e) {
  if (rm->closing) return 0;
  const int id = rm->normal_queue;
  if (!normal_may_pop(rm, rm->mode)) return 0;
  if (pop_entry(id, e) == 0) return 0;
  if (rm->draining) rm->drain_pop_ms = dashcam::mono_ms();
  if (rm->closing) return 0;
  std::lock_guard<std::mutex> g(rm->normal_step);
  const uint32_t m = rm->mode;
  if (id != rm->normal_queue || !normal_may_pop(rm, m)) return 0;
  const uint32_t st = m & 0x0FFFFFFF;
  if ((m & SYSTEM_MODE_PARKING) || (m & RECORD_STATUS_EVENT)) {
    if (!take_header(e)) return 0;
    if ((st & RECORD_STATUS_EVENT_FLUSH) && e->h.sec() > rm->event_end) {
      end_flush(rm, "%s::%d >>Done for flushing event data!!\n", m);
      return 1;
    }
    if (filter(rm, &e->h)) {
      write_watched(rm, write_avi1_write, CRITICAL_SECTION_RECORD_NORMAL, *e);
      if (rm->draining && e->h.vl() != 0) rm->drained_ms[e->h.ch() & 1] = static_cast<int64_t>(e->h.time_ms());
    }
    return 1;
  }
  if (rm->network_mode == 1) {
    if (e->len < FSH_SIZE) return 0;
    e->h = FSH::from(e->buf);
    const FSH& h = e->h;
    return data_queue_push_rtsp(e->buf + FSH_SIZE, h.vl(), h.ch(), 1, h.vop(), h.res(), h.fps(),
                                DqTimestamp{h.sec(), static_cast<int32_t>(h.msec()) * 1000});
  }
  if (!take_header(e)) return 0;
  if (filter(rm, &e->h)) write_watched(rm, write_avi1_write, CRITICAL_SECTION_RECORD_NORMAL, *e);
  return 1;
}

bool event_may_pop(uint32_t m) { return (m & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) != 0; }

int event_step(RecordManager* rm, Entry* e) {
  if (rm->closing) return 0;
  const int id = rm->event_queue;
  if (!event_may_pop(rm->mode)) return 0;
  if (pop_entry(id, e) == 0) return 0;
  if (rm->closing) return 0;
  std::lock_guard<std::mutex> g(rm->event_step);
  const uint32_t m = rm->mode;
  if (id != rm->event_queue || !event_may_pop(m)) return 0;
  if (!take_header(e)) return 0;
  if ((m & RECORD_STATUS_EVENT_FLUSH) && e->h.sec() > rm->event_end) {
    end_flush(rm, "%s::%d >>Done for flushing event data!! 0x%08X\n", m);
    return 1;
  }
  if (rm->sub_stream == 2 || e->h.ch() < rm->camera_count || e->h.al() != 0)
    write_watched(rm, write_avi1_event_write, CRITICAL_SECTION_RECORD_EVENT, *e);
  return 1;
}

int net_step(RecordManager* rm, Entry* e) {
  if ((rm->mode & 3) == RECORD_STATUS_EVENT) return 0;
  if (pop_entry(rm->net_queue, e) == 0) return 0;
  if (!take_header(e)) return 0;
  // The adaptive-streaming copy has no queue behind it; its section still
  // marks the hand-over, as the other writers' do.
  watchdog_enter(CRITICAL_SECTION_UNKNOW, kWriterWatchdogLimit);
  (void)filter(rm, &e->h);
  watchdog_leave(CRITICAL_SECTION_UNKNOW);
  return 1;
}

void recording_loop(RecordManager* rm, int (*step)(RecordManager*, Entry*), const char* name) {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, name, tid());
  // The thread's own entry buffer: the largest entry the header can describe.
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  Entry e{buf.data(), static_cast<uint32_t>(buf.size())};
  while (g_run) {
    if (step(rm, &e) == 0) {
      // Idle pause, cut short when the manager is torn down.
      for (int i = 0; i < 10 && g_run; ++i) sleep_ms(50);
    }
  }
}

void create_clients(RecordManager* rm) {
  // A repeated ready keeps its clients: new ones would leak slots of the
  // ten the data queue has.
  if (rm->sub_stream == 1) {
    if (rm->normal_queue < 0) rm->normal_queue = data_queue_pop_create(0xC, PopRole::Continuous);
    if (rm->event_queue < 0) rm->event_queue = data_queue_pop_create(0x3, PopRole::Event);
  } else {
    if (rm->normal_queue < 0) rm->normal_queue = data_queue_pop_create(0x3, PopRole::Continuous);
    if (rm->event_queue < 0) rm->event_queue = data_queue_pop_create(0x3, PopRole::Event);
    if (!rm->net_created && rm->network_mode == 2) {
      rm->net_queue = data_queue_pop_create(0x3, PopRole::Network);
      rm->net_created = true;
    }
  }
}

void report_mode(RecordManager* rm) {
  const uint32_t mode = rm->mode & SYSTEM_MODE_MASK;
  const int acc = acc_on();
  if (mode & SYSTEM_MODE_PARKING)
    report(acc == 1 ? dashcam::MSG_UI_ACC_NOTEQUAL : dashcam::MSG_UI_SWITCH_PARK_CFM, __LINE__);
  else
    report(acc == 0 ? dashcam::MSG_UI_ACC_NOTEQUAL : dashcam::MSG_UI_SWITCH_NOR_CFM, __LINE__);
}

void on_ready(RecordManager* rm) {
  refresh_camera_count(rm);
  if (rm->mode == 0) rm->mode = SYSTEM_MODE_NORMAL | (static_cast<uint32_t>(rm->rec_mode) & 1);
  std::printf("%s::%d >>MSG_RECORD_READY : %#x\n", "t_record_manager", __LINE__, rm->mode.load());
  if ((rm->mode & RECORD_STATUS_NORMAL) && acc_on() == 1) open_normal_file(rm);
  create_clients(rm);
  report(dashcam::MSG_UI_REC_READY, __LINE__);
  report_mode(rm);
  std::printf("[%s:%d] >>MSG_RECORD_READY\n", kSrc, __LINE__);
}

// Before the continuous file is closed for an event: its thread has
// stopped where the event began, but a camera handed over late (a rear
// encoder behind the front) has frames older than the event file's first
// ones still in the queue, which would be in neither file. So the thread
// goes on until it wrote each camera's frames up to `from_ms`, the queue
// had nothing for it for a while, or the bound passed; the close then cuts
// the file back to the event's first frames.
void drain_normal(RecordManager* rm, int64_t from_ms) {
  constexpr uint64_t kDrainBoundMs = 3000;
  // Longer than a pop that found nothing (the driver's 500 ms) and the
  // thread's idle pause after it (500 ms).
  constexpr uint64_t kQuietMs = 1500;
  auto reached = [&] {
    for (int ch = 0; ch < rm->camera_count; ++ch)
      if (rm->drained_ms[ch] < from_ms) return false;
    return true;
  };
  auto quiet = [&] { return dashcam::mono_ms() - rm->drain_pop_ms > kQuietMs; };
  // A close asked for meanwhile (the power-off) ends it at once.
  const uint64_t until = dashcam::mono_ms() + kDrainBoundMs;
  while (dashcam::mono_ms() < until && g_run && !g_close_asked && !quiet() && !reached()) sleep_ms(10);
  if (!reached())
    std::printf("[%s:%d] continuous file closed for the event before every camera reached it%s\n", kSrc, __LINE__,
                quiet() ? " (no entries came)" : "");
  rm->draining = false;
}

void on_event_start(RecordManager* rm, const ControlMessage& m) {
  const uint32_t mode = rm->mode;
  if (mode == 0 || (mode & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) {
    std::printf("[%s:%d] >>MSG_RECORD_EVENT_START : START FAIL: status:%#x\n", kSrc, __LINE__, mode);
    return;
  }
  if (rm->network_mode == 1) {
    // A streaming unit has no event thread: an event file would never be
    // flushed or closed.
    std::printf("[%s:%d] >>MSG_RECORD_EVENT_START : START FAIL: no event writer in network mode 1\n", kSrc,
                __LINE__);
    return;
  }
  // The kind travels with the message (the event manager's flags may
  // already have moved on: a mode switch resets them). No kind at all is
  // filed as an event, never as a parking motion file the quota pass would
  // delete.
  uint32_t kind = static_cast<uint32_t>(m.value) & NC_EVENT_TYPE_ANY;
  if (kind == 0) kind = NC_EVENT_TYPE_MANUAL;
  std::printf("[%s:%d] >>MSG_RECORD_EVENT_START : %#x\n", kSrc, __LINE__, kind);
  if (get_system_alive() == 0) {
    std::printf(">>>>>>>>>>>>>>>>>>>>[%s:%d] skip MSG_RECORD_EVENT_START message <<<<<<<<<<<<\n", kSrc, __LINE__);
    return;
  }
  const int64_t trigger_ms = m.param > 0 ? int64_t(m.param) * 1000 + ((m.value >> 8) & 0x3FF) : 0;
  g_event_kind = kind;
  rm->event_start_s = static_cast<int64_t>(board::wall_time());
  if (rm->avi_enabled) {
    write_avi1_event_set_type(kind);
    write_avi1_event_open(kind);
  }
  // Rewind the event client to the pre-event seconds before the trigger
  // itself, not before the moment this message is handled.
  if (rm->event_queue >= 0) {
    if (trigger_ms > 0)
      data_queue_pop_reset_at(rm->event_queue, trigger_ms);
    else
      data_queue_pop_reset(rm->event_queue);
  }
  const bool driving = (rm->mode & SYSTEM_MODE_NORMAL) != 0;
  const timespec now = board::wall_now();
  if (driving) {
    for (auto& t : rm->drained_ms) t = 0;
    rm->drain_pop_ms = dashcam::mono_ms();
    rm->draining = true;
  }
  rm->mode.fetch_or(RECORD_STATUS_EVENT);
  if (driving) {
    sleep_ms(100);
    drain_normal(rm, int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    close_normal_file(rm);
  }
}

void on_event_stop(RecordManager* rm, const ControlMessage& m) {
  if (!(rm->mode & RECORD_STATUS_EVENT)) return;
  if ((rm->mode & SYSTEM_MODE_NORMAL) && (rm->mode & RECORD_STATUS_NORMAL)) {
    if (rm->normal_queue >= 0) data_queue_pop_reset(rm->normal_queue);
    open_normal_file(rm);
  }
  rm->event_end = m.param == 0 ? static_cast<uint32_t>(m.value) : 0;
  // Clear EVENT and set FLUSH in one store: a reader never sees neither.
  uint32_t cur = rm->mode.load();
  while (!rm->mode.compare_exchange_weak(cur, (cur & ~RECORD_STATUS_EVENT) | RECORD_STATUS_EVENT_FLUSH)) {
  }
  std::printf("[%s:%d] >>MSG_RECORD_EVENT_STOP: end time: %ld\n", kSrc, __LINE__,
              static_cast<long>(rm->event_end.load()));
  const uint64_t until = dashcam::mono_ms() + rm->flush_bound_ms;
  while ((rm->mode & RECORD_STATUS_EVENT_FLUSH) && g_run) {
    if (dashcam::mono_ms() >= until) {
      std::printf("[%s:%d] >>MSG_RECORD_EVENT_STOP: flush did not end in %llu ms, closing the event file\n", kSrc,
                  __LINE__, static_cast<unsigned long long>(rm->flush_bound_ms));
      std::lock_guard<std::mutex> g(rm->event_step);
      if (rm->mode & RECORD_STATUS_EVENT_FLUSH) {
        close_event_file(rm);
        rm->mode.fetch_and(~RECORD_STATUS_EVENT_FLUSH);
      }
      break;
    }
    sleep_ms(10);
  }
}

void on_change_mode(RecordManager* rm, const ControlMessage& m, bool switch_encoder) {
  const uint32_t target = static_cast<uint32_t>(m.param);
  refresh_camera_count(rm);
  if (target & SYSTEM_MODE_PARKING) {
    close_normal_file(rm);
    uint32_t cur = rm->mode.load();
    while (!rm->mode.compare_exchange_weak(
        cur, (cur & ~(RECORD_STATUS_NORMAL | SYSTEM_MODE_NORMAL)) | SYSTEM_MODE_PARKING)) {
    }
    if (switch_encoder) encoder_video_apply_mode(0);
    report(dashcam::MSG_UI_SWITCH_PARK_CFM, __LINE__);
  } else {
    if (switch_encoder) encoder_video_apply_mode(1);
    const uint32_t normal = static_cast<uint32_t>(rm->rec_mode) & 1;
    uint32_t cur = rm->mode.load();
    while (!rm->mode.compare_exchange_weak(cur, (cur & ~SYSTEM_MODE_PARKING) | SYSTEM_MODE_NORMAL | normal)) {
    }
    if (rm->mode & RECORD_STATUS_NORMAL) {
      if (rm->normal_queue >= 0) data_queue_pop_reset(rm->normal_queue);
      open_normal_file(rm);
    }
    report(dashcam::MSG_UI_SWITCH_NOR_CFM, __LINE__);
  }
  if (switch_encoder)
    std::printf("[%s:%d] >>MSG_RECORD_CHANGE_MODE : %s\n", kSrc, __LINE__,
                target == SYSTEM_MODE_PARKING ? "START_PARKING" : "NORMAL_RECORD");
}

void on_close(RecordManager* rm) {
  std::printf("%s::%d >>MSG_RECORD_CLOSE\n", "t_record_manager", __LINE__);
  if (rm->mode == 0) return;
  {
    // Stop the recording threads' work first: no write may run on a writer
    // or a client that is being closed. A thread waiting for the encoder is
    // woken; one inside a write is waited for.
    rm->closing = true;
    data_queue_wake_all();
    std::scoped_lock g(rm->normal_step, rm->event_step);
    const uint32_t mode = rm->mode;
    if (mode & RECORD_STATUS_NORMAL) {
      std::printf("[%s:%d] record_manager->close()\n", kSrc, __LINE__);
      close_normal_file(rm);
    }
    if (mode & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) {
      std::printf("[%s:%d] record_manager->close_event()\n", kSrc, __LINE__);
      close_event_file(rm);
    }
    for (std::atomic<int>* q : {&rm->normal_queue, &rm->event_queue}) {
      const int id = q->exchange(-1);
      if (id >= 0) data_queue_pop_close(id);
    }
    // Nothing is written any more: mark it before the threads run again.
    rm->mode = rm->mode & SYSTEM_MODE_MASK;
    rm->closing = false;
  }
  if (get_system_alive() == 1) sleep_ms(1000);
  rm->mode = 0;
  std::printf("[%s:%d] >>MSG_RECORD_CLOSE\n", kSrc, __LINE__);
}

void t_record_manager(RecordManager* rm) {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "t_record_manager", tid());
  while (g_run) {
    ControlMessage m{};
    // Bounded wait so that a teardown is noticed; the device never tears down.
    const bool got = recv_control_message_timeout(&m, dashcam::MBOX_RECORD, 200) >= 0;
    if (g_close_asked.exchange(false)) on_close(rm);
    if (!got) continue;
    switch (m.code) {
      case dashcam::MSG_RECORD_READY:
        on_ready(rm);
        break;
      case dashcam::MSG_RECORD_EVENT_START:
        on_event_start(rm, m);
        break;
      case dashcam::MSG_RECORD_EVENT_STOP:
        on_event_stop(rm, m);
        break;
      case dashcam::MSG_RECORD_CHANGE_MODE:
        on_change_mode(rm, m, true);
        break;
      case dashcam::MSG_RECORD_SET_MODE:
        on_change_mode(rm, m, false);
        break;
      case dashcam::MSG_RECORD_CLOSE:
        on_close(rm);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void record_manager_set_settings(const RecordSettings& s) { g_settings = s; }

int init_recoding() {
  if (g_rm != nullptr) return 1;
  void* mem = NCA_MALLOC_HELD(sizeof(RecordManager));
  if (mem == nullptr) {
    std::printf("%s:%d:: ERROR. nca_malloc()  : init_recoding()\n", kSrc, __LINE__);
    std::abort();
  }
  auto* rm = new (mem) RecordManager();
  rm->sub_stream = g_settings.sub_stream;
  rm->avi_enabled = g_settings.avi_enabled;
  rm->network_mode = g_settings.network_mode;
  rm->camera_count = g_settings.camera_count < 1 ? 1 : (g_settings.camera_count > 2 ? 2 : g_settings.camera_count);
  rm->flush_bound_ms = g_settings.flush_bound_ms > 0 ? static_cast<uint64_t>(g_settings.flush_bound_ms) : 12000;
  rm->rec_mode = 3;
  std::printf("[%s:%d] rec_mode: %d\n", kSrc, __LINE__, rm->rec_mode);
  g_rm = rm;
  apply_voice_record(g_settings.voice);
  g_run = 1;
  try {
    rm->manager_thread = std::thread(t_record_manager, rm);
  } catch (...) {
    std::printf("%s:%d:: ERROR. t_recording Loop : TH_CREATE\n", kSrc, __LINE__);
    g_run = 0;
    g_rm = nullptr;
    rm->~RecordManager();
    NCA_FREE(mem);
    return 0;
  }
  try {
    rm->normal_thread = std::thread(recording_loop, rm, normal_step, "t_recording_normal");
    rm->normal_thread_rc = 0;
    if (rm->network_mode != 1) {
      rm->event_thread = std::thread(recording_loop, rm, event_step, "t_recording_event");
      rm->event_thread_rc = 0;
    }
    if (rm->network_mode == 2 || rm->network_mode == 3) {
      rm->net_thread = std::thread(recording_loop, rm, net_step, "t_recording_net");
      rm->net_thread_rc = 0;
    }
  } catch (...) {
    std::printf("%s:%d:: ERROR. recording thread : TH_CREATE\n", kSrc, __LINE__);
  }
  return 1;
}

void deinit_recoding() {
  RecordManager* rm = g_rm;
  if (rm == nullptr) return;
  g_run = 0;
  for (std::thread* t : {&rm->manager_thread, &rm->normal_thread, &rm->event_thread, &rm->net_thread})
    if (t->joinable()) t->join();
  for (std::atomic<int>* q : {&rm->normal_queue, &rm->event_queue, &rm->net_queue}) {
    const int id = q->exchange(-1);
    if (id >= 0) data_queue_pop_close(id);
  }
  g_rm = nullptr;
  rm->~RecordManager();
  NCA_FREE(rm);
}

uint32_t get_record_status() { return g_rm ? (g_rm->mode & 0x0FFFFFFF) : 0; }
uint32_t record_manager_event_kind() { return g_event_kind; }
uint32_t get_system_mode() { return g_rm ? (g_rm->mode & SYSTEM_MODE_MASK) : 0; }
int is_recording() { return g_rm && static_cast<int32_t>(g_rm->mode.load()) > 0 ? 1 : 0; }
int is_event_recording() { return g_rm ? static_cast<int>(g_rm->mode & RECORD_STATUS_EVENT) : 0; }
int record_manager_exists() { return g_rm ? 1 : 0; }
int get_voice_record() { return g_rm ? g_rm->voice.load() : 0; }
int get_record_switching() { return g_switching; }
void set_record_switching(int busy) {
  g_switching = busy;
  sleep_ms(250);
}
void set_record_switching_nowait(int busy) { g_switching = busy; }
uint32_t record_manager_mode() { return g_rm ? g_rm->mode.load() : 0; }
uint32_t record_manager_event_end() { return g_rm ? g_rm->event_end.load() : 0; }
int record_manager_camera_count() { return g_rm ? g_rm->camera_count : g_settings.camera_count; }
int record_manager_network_mode() { return g_rm ? g_rm->network_mode : g_settings.network_mode; }

int send_record_ready() {
  send_to_record_manager(dashcam::MSG_RECORD_READY, 0, 0, __LINE__);
  return 1;
}
int send_record_event_start(uint32_t kind, int64_t trigger_ms) {
  // value: kind in the low byte, the trigger's milliseconds above it;
  // param: the trigger's seconds.
  const int32_t sec = trigger_ms > 0 ? static_cast<int32_t>(trigger_ms / 1000) : 0;
  const int32_t msec = trigger_ms > 0 ? static_cast<int32_t>(trigger_ms % 1000) : 0;
  send_control_value_wait_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_EVENT_START,
                               static_cast<int32_t>(kind & 0xFF) | (msec << 8), sec, kMustSendWaitMs, kSrc, __LINE__);
  return 1;
}
int send_record_event_stop(int32_t value, int32_t end_t) {
  send_to_record_manager(dashcam::MSG_RECORD_EVENT_STOP, end_t, value, __LINE__);
  return 1;
}
int send_record_change_mode(uint32_t mode) {
  send_to_record_manager(dashcam::MSG_RECORD_CHANGE_MODE, 0, static_cast<int32_t>(mode), __LINE__);
  return 1;
}
int send_record_close() {
  send_control_value_wait_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CLOSE, 0, 0, kMustSendWaitMs, kSrc, __LINE__);
  return 1;
}
void record_manager_request_close() { g_close_asked = true; }

void apply_voice_record(int on) {
  send_control_value_from(dashcam::MBOX_AUDIO_REC, on ? dashcam::MSG_AUDIO_REC_START : dashcam::MSG_AUDIO_REC_STOP, 0,
                          0, kSrc, __LINE__);
  if (g_rm) g_rm->voice = on ? 1 : 0;
  SetRecordAudio(0, on ? 1 : 0);
}

void reset_system_mode() {
  if (g_rm == nullptr) return;
  if (acc_on() == 1) {
    g_rm->mode = SYSTEM_MODE_NORMAL | (static_cast<uint32_t>(g_rm->rec_mode) & 1);
    std::printf("%s(%d) SYSTEM_MODE_NORMAL\n", "reset_system_mode", __LINE__);
  } else {
    g_rm->mode = SYSTEM_MODE_PARKING;
    std::printf("%s(%d) SYSTEM_MODE_PARKING\n", "reset_system_mode", __LINE__);
  }
}

std::atomic<int64_t> g_clock_steps_s{0};
std::atomic<int64_t> g_last_step_frame_s{0};

void record_manager_time_jumped(int32_t delta_s, int64_t new_frame_s) {
  g_last_step_frame_s = new_frame_s;
  g_clock_steps_s += delta_s;
  if (g_rm == nullptr || g_rm->event_end == 0) return;
  const int64_t start = g_rm->event_start_s.load();
  if (start >= new_frame_s - 1 && start <= static_cast<int64_t>(board::wall_time()) + 1) return;
  g_rm->event_end = static_cast<uint32_t>(static_cast<int64_t>(g_rm->event_end) + delta_s);
}

int64_t record_clock_steps() { return g_clock_steps_s; }
int64_t record_last_step_frame_s() { return g_last_step_frame_s; }

void dump_fsh(const uint8_t* f, const char* label) {
  const FSH h = FSH::from(f);
  std::printf("[%s]%#lx:ch=%2d:res=%d:len=%6d:vl=%5d:al=%4d:fps=%2d:vop=%d:fc=%3d:sec=%ld:msec=%3d:codectype=%d:seqnum=%d\n",
              label ? label : "FSH", static_cast<unsigned long>(h.u32(0)), h.ch(), h.res(), static_cast<int>(h.len()),
              static_cast<int>(h.vl()), static_cast<int>(h.al()), h.fps(), h.vop(), h.fc(), static_cast<long>(h.sec()),
              static_cast<int>(h.msec()), h.codectype(), h.seqnum());
}


}  // namespace fenwix
