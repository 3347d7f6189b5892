// Parking motion detection: the detector record, thread_proc_detect_motion
// and the multiplexer's motion requests.
#include "event/event.motion.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "board/clock.h"
#include "encoder/encoder.video.h"
#include "hal/orchard/hal_capture.h"
#include "nca_malloc.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

// Polls every 10 ms for a reason to propose a motion event: the multiplexer's rear-camera result
// or a pending front-camera report. A trigger fills in the shared event record, then posts a
// message; while it is held, the same polling pass decides whether it ends normally or expires.
// motion_event_init has to run first, because the pass does nothing without a detector. The other
// functions build the byte records that configure, start and stop the multiplexer, and change the
// atomics the thread reads.
constexpr const char* kSrc = "event/event.motion";

// active and trigger_tick are written by the thread and by outside callers, so they are atomic;
// hold_ms is set once at init and only read afterwards.
struct Detector {
  std::atomic<int> active{0};
  uint32_t hold_ms = 0;
  std::atomic<uint32_t> trigger_tick{0};
};

Detector* g_det = nullptr;
// motion_event_init hands out this object's address, so times are changed in place and the object
// is never replaced.
EventRecord g_record;
std::atomic<int> g_fcam{0};
std::atomic<uint8_t> g_sensitivity{0};
std::atomic<int> g_run{0};
// Used for log lines only; no decision depends on it.
std::atomic<uint32_t> g_channel{0};
std::thread* g_thread = nullptr;

// Writes the low byte first whatever the host's byte order: 272 becomes 10 01 00 00 in hex.
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void send_motion(int32_t code) {
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_EVENT;
  m.code = code;
  if (send_control_message(m) != 0)
    std::printf("[%s:%d] msgsnd error : %s\n", kSrc, __LINE__, std::strerror(errno));
}

int cameras() { return MAX_CAMERA_CHANNEL >= 2 ? 2 : 1; }

// Needs a detector, which pass has checked. The record's times are filled in before the message
// goes out, so whoever reacts to it finds them set. Clearing g_fcam at the end uses up the report,
// or the front camera would trigger again after the hold.
void trigger(uint32_t st) {
  Detector* d = g_det;
  std::printf("Motion Triggered: Detect Channel %u(mode=%u)\n", g_channel.load(), st);
  d->active = 1;
  d->trigger_tick = get_tick_ms();
  const timespec now = board::wall_now();
  g_record.start_t = static_cast<int32_t>(now.tv_sec);
  g_record.end_t = static_cast<int32_t>(now.tv_sec) + GetSensorPostEventRecTime();
  g_record.trigger_ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  send_motion(dashcam::MSG_EVENT_MOTION_ON);
  g_fcam = 0;
}

void pass() {
  Detector* d = g_det;
  if (d == nullptr || !(get_system_mode() & SYSTEM_MODE_PARKING)) return;
  if (d->active) {
    // Read before motion_reset, so the decision below rests on the events as they stood while the
    // trigger was held.
    const uint32_t flags = event_manager_get_flags();
    const uint32_t tick = d->trigger_tick;
    const uint32_t now = get_tick_ms();
    const uint32_t elapsed = get_elapsed_ms(tick, now);
    // With a post time of 10 s, hold_ms is 15000: 15000 ms still holds and 15001 ends it.
    if (elapsed > d->hold_ms) {
      std::printf("Motion End: %u (%u)(%u)(%u)\n", g_channel.load(), tick, now, elapsed);
      motion_reset();
      // Sent only when motion is the sole event flag. If another event is running, alone or
      // combined with motion, the trigger ends without a message.
      if (flags == NC_EVENT_TYPE_MOTION) send_motion(dashcam::MSG_EVENT_MOTION_OFF);
      return;
    }
    // Matters between kMotionExpireMs and hold_ms. With a 15000 ms hold, a trigger that finds only
    // the G-sensor flag at 5001 ms is dropped here and frees the detector early.
    if (flags != NC_EVENT_TYPE_MOTION && elapsed > kMotionExpireMs) {
      motion_reset();
      const char* from = (flags & NC_EVENT_TYPE_GSENSOR)  ? "GSENSOR"
                         : (flags & NC_EVENT_TYPE_MANUAL) ? "MANUAL"
                         : (flags & NC_EVENT_TYPE_MOTION) ? "MOTION"
                                                          : "UNKNOWN";
      std::printf("Motion Expired From %s\n", from);
    }
    return;
  }
  const uint32_t st = get_record_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH);
  // Zero switches off both sources, and a pending front report stays pending.
  if (g_sensitivity == 0) return;
  const bool free = st == 0 && get_record_switching() == 0;
  bool due = false;
  // The result is read even when recording is busy, but it then sets only the channel; that motion
  // is not remembered for a later pass.
  if (cameras() == 2 && static_cast<uint32_t>(hal_motion_detect_result()) == kMotionRearChannel) {
    g_channel = kMotionRearChannel;
    due = free;
  }
  // Unlike the rear result, a front report that meets a busy recorder stays set and triggers on
  // the first free pass.
  if (g_fcam && free) {
    std::printf("mode:%d ##### fcam_motion=%d)\n", 0, g_fcam.load());
    due = true;
  }
  if (due) trigger(st);
}

void thread_proc_detect_motion() {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "thread_proc_detect_motion",
              static_cast<long>(::syscall(SYS_gettid)));
  while (g_run) {
    pass();
    sleep_ms(10);
  }
}

}  // namespace

EventRecord* motion_event_init() {
  if (g_det != nullptr) return nullptr;
  // Held until exit by design: the power-off paths exit with the thread running.
  void* mem = NCA_MALLOC_HELD(sizeof(Detector));
  if (mem == nullptr) return nullptr;
  g_det = new (mem) Detector();
  g_det->hold_ms = 5000 + 1000u * GetMotionPostEventRecTime(0);
  g_record.kind = NC_EVENT_TYPE_MOTION;
  g_record.clear_times();
  return &g_record;
}

int init_motion_detect() {
  if (g_thread != nullptr) return 0;
  // The value comes from config.dat: nothing to save back, and no mode is
  // set yet that would restart the detector.
  g_sensitivity = GetMotionSensitivity(0);
  // Set before the thread exists, or its loop could see 0 and leave at once.
  g_run = 1;
  try {
    g_thread = new std::thread(thread_proc_detect_motion);
  } catch (...) {
    // g_thread is still null here, so a later call tries again.
    g_run = 0;
  }
  return 0;
}

void deinit_motion_detect() {
  g_run = 0;
  if (g_thread != nullptr) {
    // The join comes before the detector is freed, because a running pass holds a plain pointer to
    // it.
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
  }
  if (g_det != nullptr) {
    // Built with placement new, so the destructor is called by hand before the memory goes back to
    // its own allocator.
    g_det->~Detector();
    NCA_FREE(g_det);
    g_det = nullptr;
  }
  g_fcam = 0;
}

void motion_build_config(uint8_t out[kMotionConfigSize]) {
  std::memset(out, 0, kMotionConfigSize);
  static const uint32_t kLevels[2][6] = {{13, 11, 9, 7, 5, 3}, {24, 9, 15, 7, 16, 7}};
  for (int e = 0; e < 4; ++e) {
    uint8_t* p = out + 76 * e;
    uint32_t w = 480, h = 272;  // entries 2 and 3: the two 480 x 272 streams
    if (e < 2) {
      VideoSize s{0, 0};
      // An entry without a camera, or whose resolution lookup fails, gets zero sizes but keeps all
      // its other values.
      if (e < cameras() && EncoderVideoGetResolution(&s, GetRecordResol(e), GetSystemPAL()) == 1) {
        w = static_cast<uint32_t>(s.width);
        h = static_cast<uint32_t>(s.height);
      } else {
        w = h = 0;
      }
    }
    // Ten values fill offsets 0 to 36 and the six levels 40 to 60. The two quotients count
    // 16-pixel steps: 1280 x 720 gives 80 and 45.
    const uint32_t fixed[] = {w, h, 16, 16, w / 16, h / 16, 1, 2, 4, 4};
    for (int i = 0; i < 10; ++i) put32(p + 4 * i, fixed[i]);
    for (int i = 0; i < 6; ++i) put32(p + 40 + 4 * i, kLevels[e & 1][i]);
    // Offset 64 names a table of the driver's in the recorder's memory; the
    // board's multiplexer takes none, so it stays 0.
    put32(p + 68, 5);
    put32(p + 72, 15);
  }
}

void motion_build_run(bool start, uint8_t out[kMotionRunSize]) {
  std::memset(out, 0, kMotionRunSize);
  if (!start) return;
  out[12] = 1;
  out[13] = 3;
  out[14] = 1;
  const SystemConfig* c = GetSystemConfig();
  // Taken from the config, not from g_sensitivity; without a config it is 0.
  out[15] = c != nullptr ? c->Camera[0].Motion.Sensitivity.nSensitivity : 0;
}

void motion_detect_config() {
  uint8_t rec[kMotionConfigSize];
  motion_build_config(rec);
  hal_motion_detect_config(rec);
}

void sw_motiondetect_start() {
  std::printf("%s >>>> motion_sense : %d\n", "sw_motiondetect_start", g_sensitivity.load());
  uint8_t rec[kMotionRunSize];
  motion_build_run(true, rec);
  hal_motion_detect_set(rec);
}

void sw_motiondetect_stop() {
  std::printf("%s\n", "sw_motiondetect_stop");
  uint8_t rec[kMotionRunSize];
  motion_build_run(false, rec);
  hal_motion_detect_set(rec);
}

// Ends with a stop, so the multiplexer stays disarmed until parking or a restart starts it.
void motion_setup_after_capture() {
  init_motion_detect();
  motion_detect_config();
  sw_motiondetect_stop();
}

void motion_restart(int on) {
  sw_motiondetect_stop();
  sleep_ms(100);
  if (on == 1) {
    sw_motiondetect_start();
    std::printf(" ------------- motion start \n");
  } else {
    std::printf(" ------------- motion stop \n");
  }
}

void motion_set_parking(int on) {
  if (g_det == nullptr) return;
  g_fcam = 0;
  const SystemConfig* c = GetSystemConfig();
  // When this is false, entering parking sends nothing, while leaving still sends the stop.
  const bool rear_armed = c != nullptr && c->Run.nParkRec != 0 && cameras() == 2;
  if (!rear_armed) {
    if (on != 1) sw_motiondetect_stop();
    return;
  }
  if (on == 1) {
    sw_motiondetect_start();
  } else {
    sw_motiondetect_stop();
  }
}

void motion_set_sensitivity(int level) {
  g_sensitivity = static_cast<uint8_t>(level);
  // Stored before the restart, whose start record is built from the config.
  for (int k = 0; k < cameras(); ++k) SetMotionSensitivity(k, level);
  // Both comparisons are exact, so in any other mode the multiplexer is not restarted.
  const uint32_t mode = get_system_mode();
  if (mode == SYSTEM_MODE_NORMAL) motion_restart(0);
  if (mode == SYSTEM_MODE_PARKING) motion_restart(1);
}

int motion_get_sensitivity() { return g_sensitivity; }

void motion_set_fcam_motion() {
  if (g_det == nullptr || !g_det->active) g_fcam = 1;
}

void motion_clear_fcam_motion() { g_fcam = 0; }
int motion_fcam_pending() { return g_fcam; }

// Sends no message; pass posts the end itself where one is due.
void motion_reset() {
  g_record.start_t = 0;
  g_record.end_t = 0;
  g_record.trigger_ms = 0;
  if (g_det != nullptr) {
    g_det->active = 0;
    g_det->trigger_tick = 0;
  }
}

// The record starts at the caller's t, but the hold counts from now. With t = 100 and a post time
// of 10 s the record ends at 110.
void motion_event_restart(int32_t t) {
  if (g_det == nullptr) return;
  g_det->active = 1;
  g_det->trigger_tick = get_tick_ms();
  g_record.start_t = t;
  g_record.end_t = t + GetSensorPostEventRecTime();
  g_record.trigger_ms = 0;
  send_motion(dashcam::MSG_EVENT_MOTION_ON);
}

int motion_is_active() { return g_det != nullptr && g_det->active ? 1 : 0; }

}  // namespace fenwix
