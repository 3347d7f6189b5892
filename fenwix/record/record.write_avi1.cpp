// The continuous writer (see record.write_avi1.h).
#include "record/record.write_avi1.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "disk/disk.vonk.h"
#include "encoder/fsh.h"
#include "record/record.avilib.h"
#include "record/record.manager.h"
#include "record/record.write_util.h"
#include "system/system.manager.h"

namespace fenwix {

std::atomic<uint64_t> event_first_ms{0};
std::atomic<uint64_t> event_first_rear_ms{0};

namespace {

constexpr const char* kSrc = "record/record.write_avi1";
constexpr int kTrimSlots = 512;

using Channel = WriterChannel;

struct TrimSlot {
  AviFile copy;
  uint64_t t;
  bool used;
};

// A rear frame of the open file: its time and its index position.
struct RearMark {
  uint64_t t;
  int32_t pos;
};

// The file before a cut, kept for the rear camera alone until the rear's own
// key frame opens the rear stream of the next file: the cut comes at a front
// key frame, and the rear frames between it and the rear's next key frame
// would otherwise be in neither file.
struct RearTail {
  AviFile* avi = nullptr;
  std::string file_name;
  Channel channels[2];
  uint64_t cut_ms = 0;  // time of the front key frame that cut it
};

// A rear key frame comes within a group of pictures; past this the tail is
// closed without it (a rear camera that stopped streaming).
constexpr uint64_t kTailBoundMs = 2500;

struct AviWriter {
  std::mutex lock;
  int is_open = 0;
  uint32_t event_seen = 0;
  int segment_seconds = 59;
  std::string folder = "/mnt/SD0/Driving";
  std::string file_name;
  Channel channels[2];
  AviFile* avi = nullptr;
  // The header rewrite failed and the file was ended: the next front
  // I-frame starts a new one.
  bool restart_at_key = false;
  bool cut_due = false;
  // A failure run (no file could be started, frames refused): logged once,
  // at its start, and once when recording resumes.
  bool start_failing = false;
  bool write_failing = false;
  // Time and sequence number of the last sound entry written, so that a
  // rewound client never writes sound twice.
  uint64_t last_sound_ms = 0;
  int last_sound_seq = -1;
  int front_started = 0;
  TrimSlot trim[kTrimSlots];
  int trim_index = 0;
  RearMark rear_marks[kTrimSlots];
  int rear_mark_count = 0;  // marks written since the file began
  RearTail tail;
};

AviWriter* g_w = nullptr;

int camera_count() { return record_manager_camera_count() >= 2 ? 2 : 1; }

// True for an entry at or up to a second before the last one of its kind in
// the file (further back is a clock step, which the frame check handles).
bool already_written(uint64_t last, uint64_t t) {
  if (last == 0) return false;
  const int64_t diff = static_cast<int64_t>(t) - static_cast<int64_t>(last);
  return diff <= 0 && diff >= -1000;
}

// True once the open file has no name left on the card.
bool file_vanished(const AviFile* a) {
  struct stat st{};
  return a != nullptr && a->file != nullptr && ::fstat(fileno(a->file), &st) == 0 && st.st_nlink == 0;
}

// The same for sound. Sound blocks are stamped when they are handed over, so
// a backlog handed over at once shares one millisecond: at the same time only
// the very block last written (its sequence number) is a repeat.
bool sound_written(const AviWriter* w, const FSH& h) {
  const uint64_t t = static_cast<uint64_t>(h.time_ms());
  if (!already_written(w->last_sound_ms, t)) return false;
  return t != w->last_sound_ms || h.seqnum() == w->last_sound_seq;
}

// One log line for a run of refused writes, not one a frame.
void write_failed(AviWriter* w, const char* what) {
  if (!w->write_failing) std::printf("%s:%d:: AVI WRITE %s FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", kSrc, __LINE__, what);
  w->write_failing = true;
}

void clear_trim(AviWriter* w) {
  for (auto& s : w->trim) s.used = false;
  w->trim_index = 0;
  w->rear_mark_count = 0;
  event_first_ms = 0;
  event_first_rear_ms = 0;
}

// Notes a file that could not be started; the next front I-frame tries again.
void start_failed(AviWriter* w, const char* what) {
  if (!w->start_failing)
    std::printf("[%s:%d] cannot start a driving file (%s): trying again at each front key frame\n", kSrc, __LINE__,
                what);
  w->start_failing = true;
  w->restart_at_key = true;
  if (w->avi != nullptr) {
    AVI_close_file(w->avi);
    w->avi = nullptr;
  }
  // A file made but not recorded into is not a recording.
  if (!w->file_name.empty()) disk_close_normal(w->file_name, 1);
  w->file_name.clear();
}

void start_file(AviWriter* w) {
  clear_trim(w);
  w->avi = nullptr;
  w->file_name.clear();
  w->restart_at_key = false;
  w->cut_due = false;
  w->last_sound_ms = 0;
  w->last_sound_seq = -1;
  const int n = camera_count();
  for (int ch = 0; ch < n; ++ch) {
    Channel& c = w->channels[ch];
    c = writer_channel(ch, false);
    if (ch == 0) {
      w->file_name = disk_name_normal(n, get_system_mode() == SYSTEM_MODE_PARKING);
      if (w->file_name.empty()) {
        start_failed(w, "no file could be made in the Driving folder");
        break;
      }
      std::printf("[AVI OPEN] %s\n", w->file_name.c_str());
      w->avi = AVI_create_file(w->file_name.c_str());
      if (w->avi == nullptr) {
        start_failed(w, AVI_strerror(AVI_last_error()));
        break;
      }
    }
    writer_declare_stream(w->avi, ch, n, c, 0);
    if (AVI_flush_header(w->avi) != 0) {
      start_failed(w, "the header could not be written");
      break;
    }
    if (ch == 0) std::printf("[NOR FILE  OPEN] %s\n", w->file_name.c_str());
  }
  if (w->avi != nullptr && w->start_failing) {
    std::printf("[%s:%d] recording again in %s\n", kSrc, __LINE__, w->file_name.c_str());
    w->start_failing = false;
  }
  w->channels[1].started = 0;
  w->front_started = 0;
}

// Measured rates: frames over the span of each stream.
void set_rates(AviFile* copy, const AviWriter* w) { writer_set_spans(copy, w->channels); }

void store_trim_slot(AviWriter* w, uint64_t t) {
  TrimSlot& s = w->trim[w->trim_index];
  s.copy = *w->avi;
  s.t = t;
  s.used = true;
  set_rates(&s.copy, w);
  w->trim_index = (w->trim_index + 1) % kTrimSlots;
}

// A rear frame written after the trim's cut point, as read back.
struct LateRear {
  std::vector<uint8_t> frame, fsh;
  bool key;
  uint64_t t;
};

// A chunk's payload in the open file, written or still pending in the handle.
bool read_chunk(const AviFile* a, const AviIndexEntry& e, std::vector<uint8_t>* out) {
  out->resize(e.length);
  const int64_t pend_start = static_cast<int64_t>(a->write_pos) - a->pend_len;
  if (static_cast<int64_t>(e.offset) >= pend_start) {
    const int64_t at = static_cast<int64_t>(e.offset) - pend_start + 8;
    if (at + e.length > a->pend_len) return false;
    std::memcpy(out->data(), a->pend + at, e.length);
    return true;
  }
  return ::pread(fileno(a->file), out->data(), e.length, static_cast<off_t>(e.offset) + 8) ==
         static_cast<ssize_t>(e.length);
}

// The rear frames (with their headers) written at or after index position
// `cut` and older than `before`, oldest first.
std::vector<LateRear> late_rear_frames(const AviWriter* w, int32_t cut, uint64_t before) {
  std::vector<LateRear> out;
  const AviFile* a = w->avi;
  for (int m = std::min(w->rear_mark_count, kTrimSlots); m >= 1; --m) {
    const RearMark& r = w->rear_marks[(w->rear_mark_count - m) % kTrimSlots];
    if (r.pos < cut || r.t >= before || r.pos + 1 >= a->index_count) continue;
    const AviIndexEntry& v = a->index_entries[r.pos];
    const AviIndexEntry& h = a->index_entries[r.pos + 1];
    if (std::memcmp(v.id + 2, "dc", 2) != 0 || std::memcmp(h.id + 2, "tx", 2) != 0) continue;
    LateRear l;
    l.key = (v.flags & AVI_KEY_FRAME) != 0;
    l.t = r.t;
    if (read_chunk(a, v, &l.frame) && read_chunk(a, h, &l.fsh)) out.push_back(std::move(l));
  }
  return out;
}

// Back to the state just after the last front frame older than the event's
// first front frame. False when this file holds no such frame.
bool trim_to_event(AviWriter* w) {
  for (int i = 0; i < 1000 && event_first_ms == 0; ++i) sleep_ms(1);
  // The event file's rear may begin with frames the rear handed over late,
  // after the front's: its first rear frame is awaited as well.
  if (w->channels[1].started)
    for (int i = 0; i < 1000 && event_first_rear_ms == 0; ++i) sleep_ms(1);
  const uint64_t first = event_first_ms.exchange(0);
  const uint64_t rear_first = event_first_rear_ms.exchange(0);
  if (first == 0) return true;  // nothing known: leave the file whole
  for (int k = 1; k <= kTrimSlots; ++k) {
    const int i = (w->trim_index - k + kTrimSlots) % kTrimSlots;
    TrimSlot& s = w->trim[i];
    if (k == 1) std::printf("[%3d][%3d](%" PRIu64 ")(%" PRIu64 ")\n", i, w->trim_index, s.t, first);
    if (!s.used) return false;  // the file began after the event's first frame
    if (s.t >= first) continue;
    if (s.copy.file != w->avi->file) return false;
    std::printf("[%3d][%3d](%" PRIu64 ")(%" PRIu64 ")(%d)\n", i, w->trim_index, s.t, first, k);
    std::printf("Resize File : %s(%ld)(%ld)\n", w->file_name.c_str(), static_cast<long>(w->avi->write_pos / 1024),
                static_cast<long>(s.copy.write_pos / 1024));
    // Rear frames older than the event file's first rear frame that came
    // after the cut point (the rear runs behind the front): read back now,
    // written again after the cut, so that none is lost. With no rear frame
    // in the event file, every rear frame stays here.
    const std::vector<LateRear> late =
        late_rear_frames(w, s.copy.index_count, rear_first != 0 ? rear_first : UINT64_MAX);
    AviFile keep = *w->avi;
    *w->avi = s.copy;
    w->avi->index_entries = keep.index_entries;
    w->avi->index_capacity = keep.index_capacity;
    w->avi->front_frame_index = keep.front_frame_index;
    w->avi->audio_chunk_index = keep.audio_chunk_index;
    // The rear frames the event file also holds (from its first rear frame
    // on) leave this file: the rear runs on from one file into the other.
    if (rear_first == 0 && late.empty()) return true;
    int32_t from = -1;
    uint64_t kept_ms = 0;
    for (int m = 1; m <= std::min(w->rear_mark_count, kTrimSlots); ++m) {
      const RearMark& r = w->rear_marks[(w->rear_mark_count - m) % kTrimSlots];
      if (r.pos >= w->avi->index_count) continue;  // after the restored state
      if (r.t < rear_first || rear_first == 0) {
        kept_ms = r.t;
        break;
      }
      from = r.pos;
    }
    const int dropped = from >= 0 ? AVI_drop_rear_from(w->avi, from) : 0;
    int rewritten = 0;
    for (const LateRear& l : late) {
      const int32_t pos = w->avi->index_count;
      if (AVI_write_rear_frame(w->avi, l.frame.data(), static_cast<int32_t>(l.frame.size()), l.key) != 0) break;
      AVI_write_rear_fsh(w->avi, l.fsh.data(), static_cast<int32_t>(l.fsh.size()));
      w->rear_marks[w->rear_mark_count++ % kTrimSlots] = {l.t, pos};
      kept_ms = l.t;
      ++rewritten;
    }
    std::printf("Rear frames from %" PRIu64 " left to the event file: %d; late rear frames kept: %d\n", rear_first,
                dropped, rewritten);
    const Channel& f = w->channels[0];
    const Channel& r = w->channels[1];
    AVI_set_measured_span(w->avi, static_cast<uint32_t>(s.t - f.first_ms),
                          kept_ms > r.first_ms ? static_cast<uint32_t>(kept_ms - r.first_ms) : 0);
    return true;
  }
  return true;  // every slot is newer: nothing to trim
}

// Ends the current file. For a file kept as a rear tail (`tail`), the
// event rules (discard of a short file, trim) do not apply: it ended at a
// minute cut, not at the event.
void finish_file(AviWriter* w, bool tail = false) {
  if (w->avi == nullptr) {
    w->file_name.clear();
    return;
  }
  const Channel& f = w->channels[0];
  const Channel& r = w->channels[1];
  const uint64_t d0 = f.last_ms - f.first_ms;
  const uint64_t d1 = r.last_ms - r.first_ms;
  const uint64_t dmax = camera_count() == 2 && d1 > d0 ? d1 : d0;
  const int frames = AVI_get_front_frames(w->avi);
  int discard = frames < f.frame_rate || (!tail && dmax < 3000 && is_event_recording());
  set_rates(w->avi, w);
  writer_log_close(w->avi, w->channels, camera_count(), ">>>>>>>>>>>>>>A1>>", kSrc);
  if (!tail && is_event_recording() && !discard && !trim_to_event(w)) discard = 1;
  if (!discard) AVI_mark_measured_rates(w->avi);
  // A file whose index or final header did not reach the card keeps its
  // open tag, so the start-up repair mends it.
  if (AVI_close_file(w->avi) != 0 && !discard) discard = DISK_CLOSE_UNINDEXED;
  w->avi = nullptr;
  disk_close_normal(w->file_name, discard);
  w->file_name.clear();
}

// Swaps the current file with the tail's (both hold a file name, a handle
// and the channels' times), so the tail is finished by the same code.
void swap_tail(AviWriter* w) {
  std::swap(w->avi, w->tail.avi);
  std::swap(w->file_name, w->tail.file_name);
  std::swap(w->channels, w->tail.channels);
}

void finish_tail(AviWriter* w) {
  if (w->tail.avi == nullptr) return;
  swap_tail(w);
  finish_file(w, true);
  swap_tail(w);
  w->tail = RearTail{};
}

// The cut at a front key frame: with the rear camera recording, the file
// stays open for the rear until its next key frame (see RearTail).
void cut_file(AviWriter* w, uint64_t front_ms) {
  finish_tail(w);
  if (camera_count() == 2 && w->channels[1].started && w->avi != nullptr) {
    w->tail.avi = w->avi;
    w->tail.file_name = w->file_name;
    std::copy(std::begin(w->channels), std::end(w->channels), std::begin(w->tail.channels));
    w->tail.cut_ms = front_ms;
    w->avi = nullptr;
    w->file_name.clear();
  } else {
    finish_file(w);
  }
  start_file(w);
}

// A rear frame after a cut: into the tail until the rear's key frame, which
// ends the tail and opens the rear stream of the current file. True when
// the frame went into the tail.
bool write_rear_tail(AviWriter* w, const FSH& h, const uint8_t* fsh, const uint8_t* entry) {
  if (w->tail.avi == nullptr) return false;
  if (h.vop() == 1) {
    finish_tail(w);
    return false;
  }
  Channel& c = w->tail.channels[1];
  const uint64_t t = static_cast<uint64_t>(h.time_ms());
  c.last_ms = t;
  if (writer_write_frame(w->tail.avi, 1, fsh, entry, h.vl(), false) != 0)
    std::printf("%s:%d:: AVI WRITE FRAME FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", kSrc, __LINE__);
  return true;
}

}  // namespace

int write_avi1_init() {
  if (g_w != nullptr) return 1;
  if (!writer_create(g_w)) return 0;
  clear_trim(g_w);
  return 1;
}

void write_avi1_deinit() {
  if (g_w == nullptr) return;
  write_avi1_close();
  writer_destroy(g_w);
}

void write_avi1_open() {
  AviWriter* w = g_w;
  if (w == nullptr) return;
  std::lock_guard<std::mutex> g(w->lock);
  std::printf("%s::%d >>MSG_OPEN_AVI1\n", "write_avi1_open", __LINE__);
  if (w->is_open == 0) {
    start_file(w);
    w->is_open = 1;
  }
}

void write_avi1_close() {
  AviWriter* w = g_w;
  if (w == nullptr) return;
  std::lock_guard<std::mutex> g(w->lock);
  std::printf("%s::%d >>MSG_CLOSE_AVI\n", "write_avi1_close", __LINE__);
  if (w->is_open == 1) {
    w->is_open = 0;
    finish_tail(w);
    finish_file(w);
    w->front_started = 0;
  }
}

std::string write_avi1_file_name() { return writer_file_name(g_w); }

int write_avi1_write(const uint8_t* fsh, const uint8_t* entry) {
  AviWriter* w = g_w;
  auto step = writer_step(w, fsh, entry);
  if (!step) return 0;
  const auto& [h, ch, vl, al, key] = step->e;
  if (writer_restart_due(w, step->e)) start_file(w);
  if (w->avi == nullptr) return 0;

  // The cut: at the first front I-frame once the minute is full, so a file
  // ends with a whole group of pictures whatever the GOP length.
  if (w->cut_due && ch == 0 && key && vl != 0) {
    cut_file(w, static_cast<uint64_t>(h.time_ms()));
    if (w->avi == nullptr) return 0;
  }

  Channel& c = w->channels[ch];
  const uint64_t t_entry = static_cast<uint64_t>(h.time_ms());
  if (al > 0 && (w->channels[0].started || w->channels[1].started) && !sound_written(w, h)) {
    if (AVI_write_sound(w->avi, entry + FSH_SIZE + vl, static_cast<int32_t>(al)) != 0) {
      write_failed(w, "SOUND");
    } else {
      w->last_sound_ms = t_entry;
      w->last_sound_seq = h.seqnum();
    }
  }
  if (vl == 0 && al != 0) return 0;
  if (w->tail.avi != nullptr) {
    if (ch == 1 && vl != 0 && h.codectype() == 1 && write_rear_tail(w, h, fsh, entry)) return 1;
    if (ch == 0 && static_cast<uint64_t>(h.time_ms()) - w->tail.cut_ms > kTailBoundMs) finish_tail(w);
  }
  if (!c.started && !key) return 0;
  if (ch != 0 && w->front_started == 0) return 0;
  w->front_started = 1;
  c.started = 1;

  if (vl != 0 && h.codectype() == 1) {
    const uint64_t t = t_entry;
    // A rewound data-queue client hands over frames this file already holds.
    if (already_written(c.last_ms, t)) return 0;
    // A clock step starts a new file.
    if (writer_clock_step(c, t, kSrc) != 0) {
      finish_tail(w);
      finish_file(w);
      start_file(w);
      return 1;
    }
    c.last_ms = t;
    if (c.first_ms == 0) c.first_ms = t;
    // Where a rear frame's entry lands in the index: the event cut drops the
    // rear entries the event file holds too.
    const int32_t pos = w->avi->index_count;
    if (writer_write_frame(w->avi, ch, fsh, entry, vl, key) != 0) {
      write_failed(w, "FRAME");
    } else {
      if (w->write_failing) std::printf("[%s:%d] frames reach %s again\n", kSrc, __LINE__, w->file_name.c_str());
      w->write_failing = false;
      if (ch == 0)
        store_trim_slot(w, t);
      else
        w->rear_marks[w->rear_mark_count++ % kTrimSlots] = {t, pos};
    }
  }

  // Segment length from the channel's first entry.
  if (c.first_sec == 0)
    writer_note_first_entry(&c, h);
  else if (static_cast<int64_t>(h.sec()) - c.first_sec > w->segment_seconds)
    w->cut_due = true;
  writer_log_event_kinds(&w->event_seen, kSrc);

  if (ch == 0 && key && file_vanished(w->avi)) {
    // The folder (or the file) was removed under the writer: the frames
    // would go nowhere. A new file, in a folder made again, follows.
    std::printf("[%s:%d] %s was removed: starting a new file\n", kSrc, __LINE__, w->file_name.c_str());
    finish_file(w);
    start_file(w);
    return 1;
  }
  if (ch == 0 && key && AVI_flush_header(w->avi) != 0) {
    std::printf("[%s:%d] header rewrite failed: ending %s\n", kSrc, __LINE__, w->file_name.c_str());
    finish_tail(w);
    finish_file(w);
    w->restart_at_key = true;
  }
  return 1;
}

}  // namespace fenwix
