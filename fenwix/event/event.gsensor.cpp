// G-sensor detection: the detectors and gsensor_thread.
#include "event/event.gsensor.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "board/clock.h"
#include "board/node.h"
#include "hal/orchard/hal_capture.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

// One axis of the impact filter, shared by driving and parking: the spread
// above the smoothed baseline (never negative), and the baseline's next value
// (the spread, capped by the root of the weighted mix of spread and baseline).
int filtered_cap(double r, double weight, double* baseline) {
  // With weight 0.8, a spread of 100 over a baseline of 0 returns 100 and leaves a baseline of 39
  // (root of 80 * 19.6, truncated). The same spread on the next sample returns 61, so a lasting
  // vibration counts for less than a sudden jolt.
  const double p = *baseline;
  const double sum = weight * r + (1.0 - weight) * p;
  const double q = std::trunc(std::sqrt(sum * 19.600000381469727));
  double v = r - std::trunc(p);
  if (v < 0) v = 0;
  *baseline = r < q ? r : q;
  return static_cast<int>(v);
}

constexpr const char* kSrc = "event/event.gsensor";
// Indexed by sensitivity and compared with a strict "greater than". Two int16_t readings differ by
// at most 65535, so that entry can't be exceeded and serves as off.
constexpr int kDrivingLevels[6] = {65535, 170, 97, 73, 57, 37};
constexpr int kParkingLevels[5] = {65535, 30, 27, 24, 21};

std::string node(const char* leaf) { return std::string(kGsensorDir) + "/" + leaf; }

// Module state. The thread owns the detector; the words below are read and
// written whole by the system loop and the event manager as well.
std::atomic<int> g_gravity{3};
std::atomic<int> g_park_gravity{2};
std::atomic<int> g_post_s{30};
std::atomic<int> g_run{0};
std::atomic<int> g_triggered{0};
std::atomic<uint64_t> g_trigger_ms{0};  // monotonic: a clock step never bends a hold
EventRecord g_record;
// On the heap and never destroyed: the thread runs until the process exits,
// and a joinable std::thread destroyed at exit would abort the program.
std::thread* g_thread = nullptr;
std::atomic<bool> g_thread_running{false};

void send_event(int32_t code, int line) {
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_EVENT;
  m.code = code;
  // An impact must reach the event manager even past a queue filled for a
  // moment.
  if (send_control_message_wait(m, kMustSendWaitMs) != 0)
    std::printf("[%s:%d] error : %s\n", kSrc, line, std::strerror(errno));
}

// Reads one sample; false when the node cannot be read or holds fewer than
// six bytes.
bool read_sample(GsensorSample* s) {
  std::string v;
  const std::string p = node("value");
  int rc = board::read_node(p, &v);
  if (rc != 0) {
    std::printf("Error opening %s: %s\n", p.c_str(), std::strerror(-rc));
    return false;
  }
  if (v.size() < 6) return false;
  // Low byte first. Each byte goes through uint8_t so that a set top bit isn't sign-extended into
  // the other half: 0x38 0xFF gives 0xFF38, which is -200.
  auto le16 = [&](size_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(v[i])) |
                                static_cast<uint16_t>(static_cast<uint8_t>(v[i + 1]) << 8));
  };
  s->x = le16(0);
  s->y = le16(2);
  s->z = le16(4);
  return true;
}

// Without the name node nothing is written, yet init_gsensor still starts the thread.
void setup_writes() {
  if (!board::node_exists(node("name"))) {
    std::printf("FAILED: Cannot open %s \n", node("name").c_str());
    return;
  }
  const char* writes[][2] = {{"enable", "1"}, {"bandwidth", "2"}, {"delay", "50"}, {"range", "0"}};
  for (auto& w : writes)
    if (write_sysfs_file(node(w[0]).c_str(), w[1]) == 0) return;
}

// How long before the detection the impact may have begun: the driving
// detector compares averages of the last three samples, the parking one
// the last sample. The event file's pre-event seconds count from there.
constexpr int64_t kOnsetLagDrivingMs = 3 * 50;
constexpr int64_t kOnsetLagParkingMs = 50;

// An impact during a record switch is dropped before any state changes, so a later sample can
// still trigger. The record's times are filled in before the message goes out, so its receiver
// finds them set.
void trigger(const GsensorDetector::Step& st, bool parking) {
  if (get_record_switching() != 0) return;
  std::printf("Gsensor Triggered\n");
  g_triggered = 1;
  g_trigger_ms = dashcam::mono_ms();
  const timespec ts = board::wall_now();
  const int32_t now = static_cast<int32_t>(ts.tv_sec);
  // Wall time in milliseconds, moved back by the onset lag: 1000.250 s while driving gives
  // 1000100. start_t keeps the uncorrected second.
  g_record.trigger_ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 -
                        (parking ? kOnsetLagParkingMs : kOnsetLagDrivingMs);
  g_record.start_t = now;
  g_record.end_t = now + g_post_s.load();
  send_event(dashcam::MSG_EVENT_GSENSOR_ON, __LINE__);
  std::printf("bCapOfX=%4d bCapOfY=%4d bCapOfZ=%4d, iTriggerX=%4d, iTriggerY=%4d, iTriggerZ=%4d \n", st.cap[0],
              st.cap[1], st.cap[2], st.level, st.level, st.level);
}

// Runs on each pass while a trigger is held. The full hold is tested first: with a post-event time
// of 0 both limits are 5000 ms, and the trigger then ends with an OFF message. The early release
// below sends none.
void stop_check(uint64_t hold_ms) {
  const uint32_t status = get_record_status();
  const uint64_t now = dashcam::mono_ms();
  const uint64_t elapsed = now - g_trigger_ms.load();
  if (elapsed > hold_ms) {
    std::printf("Gsensor Stop: (%llu)(%llu)(%llu)(%llu)\n", static_cast<unsigned long long>(g_trigger_ms.load()),
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(elapsed),
                static_cast<unsigned long long>(hold_ms));
    gsensor_reset();
    send_event(dashcam::MSG_EVENT_GSENSOR_OFF, __LINE__);
    return;
  }
  // A trigger that led to no event file is released after 5 s.
  if (elapsed > 5000 && !(status & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) {
    gsensor_reset();
    std::printf("Gsensor Expired\n");
  }
}

void gsensor_thread() {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "gsensor_thread",
              static_cast<long>(::syscall(SYS_gettid)));
  g_triggered = 0;
  g_trigger_ms = 0;
  // Computed once per thread, so a post-event time configured later changes end_t but not this
  // hold. 30 s gives 35000 ms; a negative setting counts as 0 and gives 5000 ms.
  const uint64_t hold_ms = 5000 + 1000ull * static_cast<uint64_t>(g_post_s.load() < 0 ? 0 : g_post_s.load());
  GsensorDetector det;
  int slot = 0, count = 0;
  // Matches neither detector, so the first pass always calls enter().
  int branch = -1;  // 0 driving, 1 parking
  while (g_run) {
    const bool parking = (get_system_mode() & SYSTEM_MODE_PARKING) != 0;
    if (branch != (parking ? 1 : 0)) {
      branch = parking ? 1 : 0;
      det.enter(parking);
      // The slot has to restart along with the history: spread() reads from index 0 up to the
      // number of entries filled, so writing from a middle slot would make it read cleared zeros
      // as samples.
      slot = 0;
      count = 0;
    }
    GsensorSample s;
    if (read_sample(&s)) {
      GsensorDetector::Step st = parking ? det.parking(s, slot, count, g_park_gravity)
                                         : det.driving(s, slot, count, g_gravity);
      if (st.stamped) hal_capture_set_gsensor(st.stamp[0], st.stamp[1], st.stamp[2]);
      // The detectors stop raising the count once warm-up is over, at 21 at most, so the mask cuts
      // nothing off.
      count = st.count & 0xFF;
      slot = (slot + 1) % 10;
      // The detector has already taken this sample, so its history and baselines stay current
      // during a hold, but a further impact does not trigger again.
      if (g_triggered) {
        stop_check(hold_ms);
      } else if (st.detecting && st.over) {
        // Driving also needs a recording in progress or a nonzero system mode; parking needs just
        // a nonzero sensitivity.
        const bool allowed = parking ? g_park_gravity != 0
                                     : ((get_record_status() != 0 || get_system_mode() != 0) && g_gravity != 0);
        if (allowed) trigger(st, parking);
      }
    } else if (g_triggered) {
      // A failed read keeps the warm-up where it was, but a hold still ends.
      stop_check(hold_ms);
    }
    sleep_ms(50);
  }
}

}  // namespace

int gsensor_trigger_level(bool parking, int sensitivity) {
  if (parking) return sensitivity >= 0 && sensitivity <= 4 ? kParkingLevels[sensitivity] : 65535;
  return sensitivity >= 0 && sensitivity <= 5 ? kDrivingLevels[sensitivity] : 65535;
}

void GsensorDetector::enter(bool parking) {
  std::memset(history_, 0, sizeof history_);
  filled_ = 0;
  // The ring keeps its old values, so the first two driving averages mix them in. Warm-up lasts 21
  // samples and the history holds 10, so those averages are overwritten before detection starts.
  if (!parking) ring_index_ = 0;
}

// Highest minus lowest over the entries written so far. Counting unwritten zeros would make an
// axis resting at 250 look like a spread of 250.
int GsensorDetector::spread(int axis) const {
  const int n = filled_ < 10 ? filled_ : 10;
  if (n == 0) return 0;
  int mx = history_[axis][0], mn = history_[axis][0];
  for (int i = 1; i < n; ++i) {
    if (history_[axis][i] > mx) mx = history_[axis][i];
    if (history_[axis][i] < mn) mn = history_[axis][i];
  }
  return mx - mn;
}

GsensorDetector::Step GsensorDetector::driving(const GsensorSample& s, int slot, int count, int gravity) {
  Step st;
  st.level = gsensor_trigger_level(false, gravity);
  const int raw[3] = {s.x, s.y, s.z};
  // The first sample has no earlier level to subtract. This must come before previous_ is updated
  // below: a reading of 160 after an average of 100 is stamped as 60.
  if (count != 0) {
    st.stamped = true;
    for (int a = 0; a < 3; ++a) st.stamp[a] = static_cast<float>(raw[a] - previous_[a]);
  }
  for (int a = 0; a < 3; ++a) ring_[a][ring_index_] = raw[a];
  ring_index_ = (ring_index_ + 1) % 3;
  for (int a = 0; a < 3; ++a) {
    // Averaging three samples damps single spikes: one reading 300 above rest raises the level by
    // 100 for three samples.
    const int level = (ring_[a][0] + ring_[a][1] + ring_[a][2]) / 3;
    history_[a][slot % 10] = level;
    previous_[a] = level;
  }
  if (filled_ < 10) ++filled_;
  // Counts 0 to 20 are warm-up, so the 22nd sample, about a second in, is the first one judged.
  if (count <= 20) {
    st.count = count + 1;
    return st;
  }
  st.detecting = true;
  st.count = count;
  // No early exit once an axis is over, because every axis must advance its own baseline on each
  // sample.
  for (int a = 0; a < 3; ++a) {
    st.cap[a] = filtered_cap(spread(a), 0.800000011920929, &baseline_[a]);
    if (st.cap[a] > st.level) st.over = true;
  }
  return st;
}

GsensorDetector::Step GsensorDetector::parking(const GsensorSample& s, int slot, int count, int park_gravity) {
  Step st;
  st.level = gsensor_trigger_level(true, park_gravity);
  const int raw[3] = {s.x, s.y, s.z};
  if (count != 0) {
    st.stamped = true;
    for (int a = 0; a < 3; ++a) st.stamp[a] = static_cast<float>(raw[a] - previous_[a]);
  }
  for (int a = 0; a < 3; ++a) {
    history_[a][slot % 10] = raw[a];
    previous_[a] = raw[a];
  }
  if (filled_ < 10) ++filled_;
  // Sensitivity 4 starts judging at the 7th sample instead of the 12th. Switching from 4 to a
  // lower setting while running resumes the warm-up, since a count of 6 is again within the limit.
  const int warmup = park_gravity == 4 ? 5 : 10;
  if (count <= warmup) {
    st.count = count + 1;
    return st;
  }
  st.detecting = true;
  st.count = count;
  for (int a = 0; a < 3; ++a) {
    const int r = spread(a);
    if (park_gravity == 4) {
      // The plain spread, with no baseline taken off, so a steady vibration of 22 exceeds level 21
      // on every sample.
      st.cap[a] = r;
    } else {
      st.cap[a] = filtered_cap(r, 0.9, &baseline_[a]);
    }
    if (st.cap[a] > st.level) st.over = true;
  }
  return st;
}

void gsensor_configure(const GsensorSettings& s) {
  g_gravity = s.gravity;
  g_park_gravity = s.park_gravity;
  g_post_s = s.post_s;
}

EventRecord* init_gsensor() {
  if (g_thread_running) return nullptr;
  g_record.kind = NC_EVENT_TYPE_GSENSOR;
  g_record.clear_times();
  // Set before the thread exists, because its loop tests this flag on entry and would end at once
  // on 0.
  g_run = 1;
  setup_writes();
  std::printf("=========================================\n");
  std::printf("|     Create G-Sensor Check Thread.     |\n");
  std::printf(" g_gravity= %d\n", g_gravity.load());
  std::printf(" g_park_gravity= %d\n", g_park_gravity.load());
  std::printf("=========================================\n");
  try {
    g_thread = new std::thread(gsensor_thread);
  } catch (...) {
    std::printf("Error. Create G-Sensor Check Thread~!!\n");
    return nullptr;
  }
  g_thread_running = true;
  return &g_record;
}

// Joins before the reset, so the thread can't set a new trigger afterwards. The wait includes the
// rest of its 50 ms sleep. Does no harm when no thread was started.
void deinit_gsensor() {
  g_run = 0;
  if (g_thread != nullptr) {
    if (g_thread->joinable()) g_thread->join();
    delete g_thread;
    g_thread = nullptr;
  }
  g_thread_running = false;
  gsensor_reset();
}

EventRecord* gsensor_event_record() {
  g_record.kind = NC_EVENT_TYPE_GSENSOR;
  return &g_record;
}

// Compares the whole mode value, whereas the thread tests the parking bit; a value equal to
// neither constant leaves the sensor's nodes as they are.
void gsensor_set_mode(uint32_t mode) {
  const char* bandwidth = nullptr;
  const char* gather = nullptr;
  if (mode == SYSTEM_MODE_NORMAL) {
    bandwidth = "2";
    gather = "1";
  } else if (mode == SYSTEM_MODE_PARKING) {
    bandwidth = "1";
    gather = "0";
  } else {
    return;
  }
  (void)write_sysfs_file(node("bandwidth").c_str(), bandwidth);
  (void)write_sysfs_file(node("gather").c_str(), gather);
}

// The running thread picks the value up on its next sample. It isn't range-checked here;
// gsensor_trigger_level turns anything outside 0 to 5 into off.
void gsensor_set_gravity(int value) {
  g_gravity = value;
  SetSenseGsensor(value);
}

void gsensor_set_park_gravity(int value) {
  g_park_gravity = value;
  SetSenseParkGsensor(value);
}

int gsensor_get_gravity() { return g_gravity; }
int gsensor_get_park_gravity() { return g_park_gravity; }

// Drops the trigger silently: a caller that needs the OFF message sends it itself, as stop_check
// does.
void gsensor_reset() {
  g_triggered = 0;
  g_trigger_ms = 0;
  g_record.clear_times();
}

// Begins an event at second t without a new impact, so trigger_ms is 0. The hold is timed from
// this call, not from t, and a hold already running starts over.
void gsensor_event_restart(int32_t t) {
  g_triggered = 1;
  g_trigger_ms = dashcam::mono_ms();
  g_record.trigger_ms = 0;
  g_record.start_t = t;
  g_record.end_t = t + g_post_s.load();
  send_event(dashcam::MSG_EVENT_GSENSOR_ON, __LINE__);
}

int gsensor_is_triggered() { return g_triggered; }

}  // namespace fenwix
