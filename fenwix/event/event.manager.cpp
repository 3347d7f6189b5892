// Event manager: t_event_manager on mailbox 300.
#include "event/event.manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "board/clock.h"
#include "event/event.gsensor.h"
#include "event/event.motion.h"
#include "nca_malloc.h"
#include "record/record.manager.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

// Log prefix used in this module's messages.
constexpr const char* kSrc = "event/event.manager";
// How long the event key waits for the record manager to finish the event
// it stopped before starting the manual one.
constexpr uint64_t kKeyStopWaitMs = 3000;

// The state of the one running event plus the records that feed it. The gsensor and motion
// pointers are borrowed and must outlive the manager; motion may point back at own_motion. Flags
// is a mask with one bit per kind taking part. The fields are atomic so that getters can read
// single values without the lock, while changes that span several fields take it.
struct EventManager {
  std::thread thread;
  std::atomic<uint32_t> flags{0};
  std::atomic<int32_t> start_t{0};
  std::atomic<int32_t> end_t{0};
  EventRecord manual;
  EventRecord* gsensor = nullptr;
  EventRecord* motion = nullptr;
  EventRecord own_motion;  // used when no motion detector is installed
  // The last kind was released before the event's end (a dropped proposal
  // cleared its record): the event must still be stopped at end_t.
  std::atomic<bool> end_pending{false};
  std::mutex lock;         // merge, release, reset and time shifts
};

EventManager* g_em = nullptr;
std::atomic<int> g_run{1};
std::atomic<bool> g_serving{false};  // past the start-up drain of mailbox 300
std::atomic<int> g_sensor_post_s{30};
// Read at the moment the key is handled, so a new setting applies from the next press and leaves a
// running manual event alone.
std::atomic<int> g_manual_post_s{30};

// Board wall time in whole seconds, the unit of the start and end times. This clock can be
// stepped, which is why running events have to be shifted.
int32_t now_s() { return static_cast<int32_t>(board::wall_time()); }

void send_mbox300_fail_log(int line) {
  std::printf("[%s:%d] error : %s\n", kSrc, line, std::strerror(errno));
}

// Folds a proposal into the running event; the caller holds the lock. Returns 1 when the caller
// must ask for a new file, and 0 when the proposal was absorbed or refused.
int merge_locked(EventManager* em, EventRecord* r) {
  const uint32_t kind = r->kind;
  if (em->flags & NC_EVENT_TYPE_MANUAL) {
    if (kind == NC_EVENT_TYPE_MANUAL) {
      em->flags = kind;
      em->start_t = r->start_t.load();
      em->end_t = r->end_t.load();
      return 1;
    }
    // A manual event takes in no other kind. The refused record is emptied so that its times do
    // not outlive the proposal.
    r->clear_times();
    return 0;
  }
  // An idle manager, or a manual proposal at any time, takes over the record's times completely.
  // Assigning flags instead of adding to them drops the bits of the event being replaced.
  if (em->flags == 0 || kind == NC_EVENT_TYPE_MANUAL) {
    em->flags = kind;
    em->start_t = r->start_t.load();
    em->end_t = r->end_t.load();
    em->end_pending = false;
    return 1;
  }
  em->flags |= kind;
  // The end can only move later: an event ending at 110 joined by one ending at 120 now ends at
  // 120, while one ending at 105 changes nothing. The start stays where the first kind put it.
  if (r->end_t > em->end_t) em->end_t = r->end_t.load();
  return 0;
}

// Takes one kind out of the running event; the caller holds the lock. Returns 1 when the caller
// must send the stop. The decision uses the event's own end_t and not the record's times, so
// callers may clear the record first.
int release_locked(EventManager* em, EventRecord* r) {
  const int32_t now = now_s();
  const uint32_t kind = r->kind;
  if (em->flags & NC_EVENT_TYPE_MANUAL) {
    if (kind != NC_EVENT_TYPE_MANUAL) {
      em->flags &= ~kind;
      return 0;
    }
    // The manual bit stays set before the end, so a later end check can release it again.
    if (em->end_t > now) return 0;
    // end_t is left in place because callers read it afterwards to send it with the stop.
    em->flags = 0;
    em->start_t = 0;
    return 1;
  }
  if (em->flags == 0) {
    std::printf("%s::%d >> ERROR Nothing to stop event!\n", "event_manager_release", __LINE__);
    return 0;
  }
  // Unlike the manual kind, a sensor kind gives up its bit even before the end. If the event ends
  // at 120 and its last kind leaves at 110, flags becomes 0 and end_pending carries the stop on to
  // 120.
  em->flags &= ~kind;
  if (em->end_t <= now) return 1;
  if (em->flags == 0) em->end_pending = true;
  std::printf("___________[%s:%d] e_manager->end_t:%ld, curr_time.tv_sec:%ld\n", kSrc, __LINE__,
              static_cast<long>(em->end_t), static_cast<long>(now));
  return 0;
}

// Waits until the record manager has no event file written or flushed.
void wait_event_file_done(uint64_t bound_ms) {
  // Measured with mono_ms, not with the board's wall clock, which may be stepped during the wait.
  // The function returns the same way on completion and on timeout, and the manager thread handles
  // no messages or end checks meanwhile.
  const uint64_t until = dashcam::mono_ms() + bound_ms;
  while ((get_record_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) != 0 &&
         dashcam::mono_ms() < until)
    sleep_ms(10);
}

void handle_message(EventManager* em, const ControlMessage& m) {
  // Mode and status are read once, before any case acts, so event_busy describes the moment the
  // message was picked up and not the state after a stop sent below.
  const uint32_t mode = get_system_mode();
  const uint32_t status = get_record_status();
  const bool event_busy = (status & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) != 0;
  switch (m.code) {
    case dashcam::MSG_EVENT_GSENSOR_ON: {
      if ((mode == SYSTEM_MODE_NORMAL || mode == SYSTEM_MODE_PARKING) && !(em->flags & NC_EVENT_TYPE_MOTION)) {
        std::printf("%s::%d >>MSG_EVENT_GSENSOR_ON\n", "t_event_manager", __LINE__);
        int started = 0;
        // While an event file is open or being flushed the impact is not merged. It falls to the
        // branch that clears its times, so it does not lengthen the running event.
        if (!event_busy) {
          std::lock_guard<std::mutex> g(em->lock);
          started = merge_locked(em, em->gsensor);
        }
        if (started == 1) {
          // Sent after the lock is released. The trigger time comes from trigger_ms when it is
          // set, otherwise from start_t times 1000.
          send_record_event_start(event_manager_get_flags(), em->gsensor->trigger_time_ms());
        } else {
          em->gsensor->clear_times();
        }
      } else if (mode == SYSTEM_MODE_PARKING && (em->flags & NC_EVENT_TYPE_MOTION)) {
        // The impact takes over the parking motion event.
        {
          // Must come before the merge below. With the motion bit gone flags is 0, so the impact
          // sets its own start and end instead of extending the motion event, and the merge also
          // clears the end_pending this release may set. Motion from 100 to 130 with an impact at
          // 105 lasting 1 s becomes an event from 105 to 106.
          std::lock_guard<std::mutex> g(em->lock);
          (void)release_locked(em, em->motion);
        }
        std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", "t_event_manager", __LINE__);
        send_record_event_stop(1);
        {
          std::lock_guard<std::mutex> g(em->lock);
          (void)merge_locked(em, em->gsensor);
        }
        // Let the record manager finish the motion file first, or the start
        // would be refused and the impact lost.
        wait_event_file_done(kKeyStopWaitMs);
        send_record_event_start(event_manager_get_flags(), em->gsensor->trigger_time_ms());
      } else {
        em->gsensor->clear_times();
        std::printf(">>>>>>>>>>>> g-sensor occur, normal mode : start_t:0, end_t:0\n");
      }
      break;
    }
    case dashcam::MSG_EVENT_GSENSOR_OFF: {
      if (mode == 0) break;
      std::printf("%s::%d >>MSG_EVENT_GSENSOR_OFF\n", "t_event_manager", __LINE__);
      int r;
      {
        std::lock_guard<std::mutex> g(em->lock);
        r = release_locked(em, em->gsensor);
      }
      // A result of 0 means another kind or a later end keeps the event going; the stop then comes
      // from the periodic end check.
      if (r == 1) send_record_event_stop(0, event_manager_get_end_time());
      break;
    }
    case dashcam::MSG_EVENT_MOTION_ON: {
      // Motion starts an event only while parked, and gives way to an impact or manual event that
      // is already running.
      if (mode == SYSTEM_MODE_PARKING && !(em->flags & (NC_EVENT_TYPE_GSENSOR | NC_EVENT_TYPE_MANUAL))) {
        int started = 0;
        if (!event_busy) {
          std::lock_guard<std::mutex> g(em->lock);
          started = merge_locked(em, em->motion);
        }
        if (started == 1) {
          std::printf("%s::%d >>MSG_EVENT_MOTION_ON >> OK\n", "t_event_manager", __LINE__);
          send_record_event_start(event_manager_get_flags(), em->motion->trigger_time_ms());
        } else {
          em->motion->clear_times();
        }
      } else {
        std::printf("2.%s::%d >>MSG_EVENT_MOTION_ON >> FAIL :: start_t = 1\n", "t_event_manager", __LINE__);
        // Start 1 with end 0 marks the proposal as refused. Neither is a real time, and the
        // clock-step code leaves values up to 1 untouched.
        em->motion->start_t = 1;
        em->motion->end_t = 0;
      }
      break;
    }
    case dashcam::MSG_EVENT_MOTION_OFF: {
      // Runs in every mode, including those in which the release below is skipped.
      motion_clear_fcam_motion();
      if (mode == SYSTEM_MODE_PARKING) {
        int r;
        {
          std::lock_guard<std::mutex> g(em->lock);
          r = release_locked(em, em->motion);
        }
        if (r == 1) {
          std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", "t_event_manager", __LINE__);
          send_record_event_stop(0, event_manager_get_end_time());
        } else {
          std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", "t_event_manager", __LINE__);
        }
      } else {
        std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", "t_event_manager", __LINE__);
      }
      std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> system_mode:%#x\n", "t_event_manager", __LINE__, mode);
      break;
    }
    case dashcam::MSG_EVENT_OVERSPEED_ON:
      std::printf("%s::%d >>MSG_EVENT_OVERSPEED_ON\n", "t_event_manager", __LINE__);
      break;
    case dashcam::MSG_EVENT_OVERSPEED_OFF:
      break;
    case dashcam::MSG_EVENT_KEY: {
      std::printf("%s::%d >>Event Key(Manual record ) :%lx\n", "t_event_manager", __LINE__,
                  static_cast<unsigned long>(static_cast<uint32_t>(m.value)));
      // Merging a second manual record would restart the event's times, so a repeated press has to
      // be dropped before the record is rewritten.
      if (em->flags & NC_EVENT_TYPE_MANUAL) break;
      // One clock reading supplies both the seconds and the milliseconds, so start_t and
      // trigger_ms cannot fall into different seconds.
      const timespec ts = board::wall_now();
      const int32_t now = static_cast<int32_t>(ts.tv_sec);
      em->manual.kind = NC_EVENT_TYPE_MANUAL;
      em->manual.trigger_ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
      em->manual.start_t = now;
      // With a post time of 30 s, a press at second 1000 ends the event at 1030.
      em->manual.end_t = now + g_manual_post_s.load();
      if (em->flags > 0 && em->end_t > 0) {
        send_record_event_stop(1);
        // Wait for the stopped event to be flushed and closed (bounded), so
        // the manual start is not refused as "START FAIL".
        sleep_ms(20);
        wait_event_file_done(kKeyStopWaitMs);
      }
      std::printf("%s::%d >>RECORD_MODE_MANUAL ON\n", "t_event_manager", __LINE__);
      // The manual event replaces an impact still held in the flags, so the impact's old times
      // must not remain in its record.
      em->gsensor->clear_times();
      int started;
      {
        std::lock_guard<std::mutex> g(em->lock);
        started = merge_locked(em, &em->manual);
      }
      if (started == 1) send_record_event_start(event_manager_get_flags(), em->manual.trigger_time_ms());
      break;
    }
    default:
      break;
  }
}

// The 25 ms end-time check of the running kinds.
void check_end_times(EventManager* em) {
  const int32_t now = now_s();
  struct Check {
    uint32_t kind;
    EventRecord* rec;
    const char* line;
  };
  const Check checks[] = {
      {NC_EVENT_TYPE_MANUAL, &em->manual, "%s::%d >>RECORD_MODE_MANUAL OFF\n"},
      {NC_EVENT_TYPE_GSENSOR, em->gsensor, "%s::%d >>RECORD_MODE_GSENSOR OFF\n"},
      {NC_EVENT_TYPE_MOTION, em->motion, "%s::%d >>RECORD_MODE_MOTION OFF\n"},
  };
  for (const Check& c : checks) {
    // A record whose times were cleared has end 0 and counts as over. So if a second impact is
    // dropped during an event ending at 1020, the impact bit goes at once, and end_pending keeps
    // the file open until 1020.
    if (!(em->flags & c.kind) || c.rec->end_t > now) continue;
    if (c.kind == NC_EVENT_TYPE_MANUAL) {
      c.rec->clear_times();
    } else {
      // Start 0 with end 1 marks a sensor record whose event ran out, distinct from the all-zero
      // state that clear_times leaves.
      c.rec->start_t = 0;
      c.rec->end_t = 1;
    }
    std::printf(c.line, "t_event_manager", __LINE__);
    int r;
    {
      std::lock_guard<std::mutex> g(em->lock);
      r = release_locked(em, c.rec);
    }
    if (r == 1) send_record_event_stop(0, event_manager_get_end_time());
  }
  // Covers an event whose flags are already 0, which the loop above passes over. The mark is
  // cleared before sending so that the stop goes out once.
  if (em->end_pending && em->end_t <= now) {
    em->end_pending = false;
    send_record_event_stop(0, event_manager_get_end_time());
  }
}

void t_event_manager(EventManager* em) {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "t_event_manager",
              static_cast<long>(::syscall(SYS_gettid)));
  // Anything left in the mailbox from before the start is thrown away. g_serving is set after
  // that, so a sender that waits for it does not lose its message here.
  drain_control_messages(dashcam::MBOX_EVENT);
  g_serving = true;
  // Clock steps the event writer noticed: applied before any end check, so
  // a step forward never ends the running event early.
  int64_t steps_seen = record_clock_steps();
  while (g_run) {
    const int64_t steps = record_clock_steps();
    if (steps != steps_seen) {
      // The counter is cumulative, so the difference is the shift since the last pass: a change
      // from 0 to -3600 moves the event back an hour, and several steps between two passes are
      // applied as their sum.
      event_manager_time_jumped(static_cast<int32_t>(steps - steps_seen), record_last_step_frame_s());
      steps_seen = steps;
    }
    ControlMessage m{};
    if (recv_control_message(&m, dashcam::MBOX_EVENT, true) < 0) {
      // End checks wait until the mailbox is empty, so queued messages are handled first. The 25
      // ms sleep sets how closely an end is met.
      if (get_record_status() != 0) check_end_times(em);
      sleep_ms(25);
      continue;
    }
    // Start requests need a running recording. The OFF messages pass, so an event can still be
    // released.
    const bool drop_idle = is_recording() == 0 && (m.code == dashcam::MSG_EVENT_GSENSOR_ON ||
                                                    m.code == dashcam::MSG_EVENT_MOTION_ON ||
                                                    m.code == dashcam::MSG_EVENT_KEY);
    // The event key is missing here on purpose of the condition: a press during a mode switch is
    // still handled, while sensor proposals are not.
    const bool drop_switch = get_record_switching() != 0 &&
                             (m.code == dashcam::MSG_EVENT_GSENSOR_ON || m.code == dashcam::MSG_EVENT_MOTION_ON);
    if (drop_idle || drop_switch) {
      // The message has already left the mailbox, so the proposal is gone and will not be tried
      // again.
      sleep_ms(50);
      continue;
    }
    handle_message(em, m);
  }
}

}  // namespace

void event_manager_set_post_times(int sensor_post_s, int manual_post_s) {
  g_sensor_post_s = sensor_post_s;
  g_manual_post_s = manual_post_s;
}

int init_event_manager(EventRecord* motion) {
  // A second call reports success and ignores its argument; the motion record given first stays in
  // use.
  if (g_em != nullptr) return 1;
  void* mem = NCA_MALLOC_HELD(sizeof(EventManager));
  if (mem == nullptr) return 0;
  // The object is built in memory from the project's allocator, so it has to be destroyed by an
  // explicit destructor call and then freed, as the failure path and deinit_event_manager do.
  auto* em = new (mem) EventManager();
  em->manual.kind = NC_EVENT_TYPE_MANUAL;
  em->own_motion.kind = NC_EVENT_TYPE_MOTION;
  em->gsensor = init_gsensor();
  // init_gsensor returns null when its thread is already running; the shared record is then
  // fetched directly.
  if (em->gsensor == nullptr) em->gsensor = gsensor_event_record();
  em->motion = motion != nullptr ? motion : &em->own_motion;
  // Both globals must be set before the thread starts: a g_run left at 0 by an earlier deinit
  // would end the loop at once, and the thread reads the event through getters that go by g_em.
  g_run = 1;
  g_em = em;
  try {
    em->thread = std::thread(t_event_manager, em);
  } catch (...) {
    std::printf("%s:%d:: ERROR. t_event_manager Loop : TH_CREATE\n", kSrc, __LINE__);
    g_em = nullptr;
    em->~EventManager();
    NCA_FREE(mem);
    return 0;
  }
  return 1;
}

bool event_manager_serving() { return g_serving; }

void deinit_event_manager() {
  std::printf("[EVENT] deinit_event_manager()...\n");
  g_run = 0;
  g_serving = false;
  deinit_gsensor();
  EventManager* em = g_em;
  if (em == nullptr) return;
  // Join before clearing g_em and destroying the state, because the thread uses both until it
  // returns. Destroying a joinable std::thread would terminate the process. The join can last as
  // long as a wait for an event file.
  if (em->thread.joinable()) em->thread.join();
  g_em = nullptr;
  em->~EventManager();
  NCA_FREE(em);
}

// These getters take no lock, so two calls in a row may see different moments of an event. Without
// a manager they return 0.
uint32_t event_manager_get_flags() { return g_em ? g_em->flags.load() : 0; }
int32_t event_manager_get_end_time() { return g_em ? g_em->end_t.load() : 0; }
int32_t event_manager_get_start_time() { return g_em ? g_em->start_t.load() : 0; }

int send_event_key() {
  const uint32_t status = get_record_status();
  // A motion event is the exception, because the key is allowed to stop it and start a manual one.
  // The manager checks the manual flag again when the message arrives.
  if ((status & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) && !(event_manager_get_flags() & NC_EVENT_TYPE_MOTION))
    return -1;
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_EVENT;
  m.code = dashcam::MSG_EVENT_KEY;
  if (send_control_message(m) != 0) send_mbox300_fail_log(__LINE__);
  return -1;
}

// The new mode is the opposite of the one being left, with parking tested first if both bits are
// set. With neither bit no mode is changed, but a running recording still gets its stop and the
// event is reset.
int event_change_system_mode(uint32_t left, int32_t stop_value) {
  if (left & SYSTEM_MODE_PARKING) {
    send_record_change_mode(SYSTEM_MODE_NORMAL);
    motion_set_parking(0);
    gsensor_set_mode(SYSTEM_MODE_NORMAL);
  } else if (left & SYSTEM_MODE_NORMAL) {
    send_record_change_mode(SYSTEM_MODE_PARKING);
    motion_set_parking(1);
    gsensor_set_mode(SYSTEM_MODE_PARKING);
  }
  // The event is reset below: its file ends with the next entries.
  if (get_record_status() != 0) send_record_event_stop(stop_value, 0);
  event_manager_reset();
  return 1;
}

// Forgets the running event without sending a stop, so a caller with an open event file must send
// that first. The lock is released before the motion and G-sensor resets, which run even without a
// manager.
int event_manager_reset() {
  if (g_em != nullptr) {
    std::lock_guard<std::mutex> g(g_em->lock);
    g_em->flags = 0;
    g_em->start_t = 0;
    g_em->end_t = 0;
    g_em->end_pending = false;
    g_em->manual.clear_times();
  }
  motion_reset();
  gsensor_reset();
  return 1;
}

bool event_manager_time_jumped(int32_t delta_s, int64_t new_frame_s) {
  EventManager* em = g_em;
  if (em == nullptr || delta_s == 0) return false;
  std::lock_guard<std::mutex> g(em->lock);
  if (em->flags == 0) return false;
  // Started between the step and now: on the new clock already.
  const int64_t start = em->start_t.load();
  // Example: the clock goes from 10000 back to 6400. An event begun at 9995 is outside the window
  // and moves to 6395; one begun at 6402 already uses the new clock and stays. The one-second
  // margins allow for times cut to whole seconds.
  if (start >= new_frame_s - 1 && start <= static_cast<int64_t>(board::wall_time()) + 1) {
    std::printf("[%s:%d] clock moved %ld s before the event began: its end %ld stays\n", kSrc, __LINE__,
                static_cast<long>(delta_s), static_cast<long>(em->end_t.load()));
    return false;
  }
  std::printf("[%s:%d] clock moved %ld s during the event: end %ld -> %ld\n", kSrc, __LINE__,
              static_cast<long>(delta_s), static_cast<long>(em->end_t.load()),
              static_cast<long>(em->end_t + delta_s));
  em->start_t += delta_s;
  em->end_t += delta_s;
  for (EventRecord* r : {&em->manual, em->gsensor, em->motion}) {
    // Records that take no part in the running event keep their times.
    if (!(em->flags & r->kind)) continue;
    // 0 and 1 are markers, not times; shifting them would turn an empty or refused record into one
    // with a false time.
    if (r->start_t > 1) r->start_t += delta_s;
    if (r->end_t > 1) r->end_t += delta_s;
  }
  return true;
}

// Takes the lock that merge_locked expects. A result of 0 can also mean that there is no manager
// or no record.
int event_manager_merge(EventRecord* r) {
  if (g_em == nullptr || r == nullptr) return 0;
  std::lock_guard<std::mutex> g(g_em->lock);
  return merge_locked(g_em, r);
}

int event_manager_release(EventRecord* r) {
  if (g_em == nullptr || r == nullptr) return 0;
  std::lock_guard<std::mutex> g(g_em->lock);
  return release_locked(g_em, r);
}

// Both pointers come from the manager's state; the manual record lives inside it and is gone after
// deinit_event_manager.
EventRecord* event_manager_manual_record() { return g_em ? &g_em->manual : nullptr; }
EventRecord* event_manager_motion_record() { return g_em ? g_em->motion : nullptr; }

}  // namespace fenwix
