// The event writer (see record.write_avi1_event.h).
#include "record/record.write_avi1_event.h"

#include <cstdio>
#include <mutex>

#include "disk/disk.vonk.h"
#include "encoder/fsh.h"
#include "record/record.avilib.h"
#include "record/record.manager.h"
#include "record/record.write_avi1.h"
#include "record/record.write_util.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

constexpr const char* kSrc = "record/record.write_avi1_event";

using Channel = WriterChannel;

// State of the one event file. is_open records that an open was asked for, avi that a file really
// exists: is_open stays 1 with avi null after a failed start or a failed header rewrite, so code
// touching the file tests avi.
struct EventWriter {
  std::mutex lock;
  int is_open = 0;
  uint32_t event_seen = 0;
  int file_kind = 0;  // 1 impact, 2 motion, 4 manual
  std::string folder = "/mnt/SD0/Event";
  std::string file_name;
  Channel channels[2];
  AviFile* avi = nullptr;
  bool restart_at_key = false;  // header rewrite failed: new file at the next front I-frame
  bool first_noted = false;     // event_first_ms set for this file
  bool rear_first_noted = false;  // event_first_rear_ms set for this file
};

EventWriter* g_w = nullptr;
// Fallback kind for an open that passes 0. Atomic because the setter stores it without taking the
// writer's lock.
std::atomic<uint32_t> g_kind{0};

// Clamped to 1 or 2 to fit channels[2]: a count of 0 gives 1, a count of 3 gives 2.
int camera_count() { return record_manager_camera_count() >= 2 ? 2 : 1; }

// The order of the tests is the priority: flags holding both impact and motion give 1, so the file
// is named and closed as an event.
int kind_of(uint32_t flags) {
  if (flags & NC_EVENT_TYPE_GSENSOR) return 1;
  if (flags & NC_EVENT_TYPE_MOTION) return 2;
  if (flags & NC_EVENT_TYPE_MANUAL) return 4;
  // An event whose kind was lost is kept as an event: a motion file in
  // Parking would be the first the quota pass deletes.
  std::printf("%s:%d : Known Event Type\n", "open_avi1_event_file", __LINE__);
  return 4;
}

// Overwrites avi without closing it, so an earlier file must have gone through finish_file first.
// If naming or creation fails, avi stays null and writes return 0.
void start_file(EventWriter* w, uint32_t flags) {
  w->avi = nullptr;
  w->file_name.clear();
  w->restart_at_key = false;
  w->first_noted = false;
  w->rear_first_noted = false;
  const bool parking = get_system_mode() == SYSTEM_MODE_PARKING;
  const int n = camera_count();
  w->file_kind = kind_of(flags);
  for (int ch = 0; ch < n; ++ch) {
    Channel& c = w->channels[ch];
    c = writer_channel(ch, parking);
    if (parking)
      std::printf("[%s:%d] Parking mode: FPS:%d\n", kSrc, __LINE__, c.frame_rate);
    else
      std::printf("[%s:%d] Normal  mode: FPS:%d\n", kSrc, __LINE__, c.frame_rate);
    // One file holds both cameras: pass 0 creates it, pass 1 only declares a second stream in the
    // same handle.
    if (ch == 0) {
      w->file_name = w->file_kind == 2 ? disk_name_motion(n, parking) : disk_name_event(n, parking);
      if (w->file_name.empty()) {
        std::printf("[%s:%d] no name for a new event file\n", kSrc, __LINE__);
        break;
      }
      w->avi = AVI_create_file(w->file_name.c_str());
      if (w->avi == nullptr) {
        std::printf("[%s:%d] cannot create %s: %s\n", kSrc, __LINE__, w->file_name.c_str(),
                    AVI_strerror(AVI_last_error()));
        break;
      }
    }
    writer_declare_stream(w->avi, ch, n, c, 1);
    AVI_flush_header(w->avi);
    if (ch == 0) std::printf("[EVT FILE  OPEN] %s\n", w->file_name.c_str());
  }
}

// With no file open this only resets the fields. The spans and rates go in while the handle is
// still open, and the disk side gets the name only after the close. file_kind must last until
// then, as it picks the matching close.
void finish_file(EventWriter* w) {
  if (w->avi != nullptr) {
    writer_set_spans(w->avi, w->channels);
    AVI_mark_measured_rates(w->avi);
    writer_log_close(w->avi, w->channels, camera_count(), ">>>>>>>>>>>>>>>>>>", kSrc);
    AVI_close_file(w->avi);
    w->avi = nullptr;
    if (w->file_kind == 2)
      disk_close_motion(w->file_name);
    else
      disk_close_event(w->file_name);
  }
  w->file_name.clear();
  w->file_kind = 0;
  w->first_noted = false;
  w->rear_first_noted = false;
}

}  // namespace

int write_avi1_event_init() { return writer_create(g_w) ? 1 : 0; }

// The close takes and releases the lock itself, so it must come before the writer is destroyed and
// must not be called with the lock held.
void write_avi1_event_deinit() {
  if (g_w == nullptr) return;
  write_avi1_event_close();
  writer_destroy(g_w);
}

void write_avi1_event_set_type(uint32_t flags) { g_kind = flags; }
std::string write_avi1_event_file_name() { return writer_file_name(g_w); }

// An open while already open is ignored, its kind included.
void write_avi1_event_open(uint32_t kind) {
  EventWriter* w = g_w;
  if (w == nullptr) return;
  std::lock_guard<std::mutex> g(w->lock);
  if (w->is_open == 0) {
    start_file(w, kind != 0 ? kind : g_kind.load());
    w->is_open = 1;
  }
}

void write_avi1_event_close() {
  EventWriter* w = g_w;
  if (w == nullptr) return;
  std::lock_guard<std::mutex> g(w->lock);
  std::printf("%s::%d %X>>MSG_CLOSE_AVI_EV\n", "write_avi1_event_close", __LINE__, w->is_open);
  if (w->is_open == 1) {
    w->is_open = 0;
    finish_file(w);
  }
}

// Returns 0 for an entry that is skipped, and 1 for one that gets past the checks, even if a write
// call failed on the way.
int write_avi1_event_write(const uint8_t* fsh, const uint8_t* entry) {
  EventWriter* w = g_w;
  auto step = writer_step(w, fsh, entry);
  if (!step) return 0;
  const auto& [h, ch, vl, al, key] = step->e;
  if (writer_restart_due(w, step->e)) {
    // Turns the stored kind back into a flag that kind_of maps to the same number, so the
    // follow-on file stays of the same kind.
    const int kind = w->file_kind;
    start_file(w, kind == 1 ? NC_EVENT_TYPE_GSENSOR : kind == 2 ? NC_EVENT_TYPE_MOTION : NC_EVENT_TYPE_MANUAL);
  }
  if (w->avi == nullptr) return 0;
  Channel& c = w->channels[ch];
  if (!c.started && !key) return 0;
  // Sound starts with the front picture, not with a rear I-frame that may
  // come up to a second earlier.
  if (al > 0 && w->channels[0].started) {
    // Sound lies behind the header and the picture: with a picture of 1000 bytes it begins at
    // FSH_SIZE + 1000.
    if (AVI_write_sound(w->avi, entry + FSH_SIZE + vl, static_cast<int32_t>(al)) != 0)
      std::printf("%s:%d:: AVI WRITE SOUND FAIL\n", kSrc, __LINE__);
  }
  // A sound-only entry ends here, so it never starts a channel or moves its times.
  if (vl == 0 && al != 0) return 0;
  if (!c.started && !key) return 0;
  c.started = 1;

  if (vl != 0 && h.codectype() == 1) {
    const uint64_t t = static_cast<uint64_t>(h.time_ms());
    // The clock stepped: one event file goes on, and the event's end moves
    // with the clock so that it keeps its length.
    if (const int64_t diff = writer_clock_step(c, t, kSrc); diff != 0) {
      record_manager_time_jumped(static_cast<int32_t>(diff / 1000), static_cast<int64_t>(t / 1000));
      // Both cameras shift, so spans survive the step: first 90000 and last 100000 with a step of
      // +3600000 become 3690000 and 3700000, still 10000 ms apart. Zero means no frame yet and
      // stays zero.
      for (Channel& o : w->channels) {
        if (o.last_ms != 0) o.last_ms = static_cast<uint64_t>(static_cast<int64_t>(o.last_ms) + diff);
        if (o.first_ms != 0) o.first_ms = static_cast<uint64_t>(static_cast<int64_t>(o.first_ms) + diff);
      }
    }
    c.last_ms = t;
    if (c.first_ms == 0) c.first_ms = t;
    // The trim of the continuous file waits for the first frame of each camera.
    if (writer_write_frame(w->avi, ch, fsh, entry, vl, key) == 0) {
      // Published only after a successful write, and once per file: the trim polls for up to about
      // a second, then resets the value to 0, and a later frame must not set it again.
      if (ch == 0 && !w->first_noted) {
        event_first_ms = t;
        w->first_noted = true;
      } else if (ch != 0 && !w->rear_first_noted) {
        event_first_rear_ms = t;
        w->rear_first_noted = true;
      }
    }
  }
  writer_note_first_entry(&c, h);
  writer_log_event_kinds(&w->event_seen, kSrc);
  if (ch == 0 && key && AVI_flush_header(w->avi) != 0) {
    std::printf("[%s:%d] header rewrite failed: ending %s\n", kSrc, __LINE__, w->file_name.c_str());
    // finish_file zeroes the kind, so it is saved and put back for the restart. is_open stays 1,
    // and a close arriving before the restart finds no file to finish.
    const int kind = w->file_kind;
    finish_file(w);
    w->file_kind = kind;
    w->restart_at_key = true;
  }
  return 1;
}

}  // namespace fenwix
