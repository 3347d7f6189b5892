// The frame step both AVI writers share: a stream's times and size, its
// declaration in a new file, one video frame with its header copy, the
// clock-step test, the measured spans and the event-kind log. Each writer
// keeps its own policy (when a file starts, is cut or ends); this holds only
// what must be the same in both.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "encoder/fsh.h"
#include "nca_malloc.h"
#include "record/record.avilib.h"

namespace fenwix {

// One camera's stream in the file being written.
struct WriterChannel {
  int started = 0;
  int32_t first_sec = 0, first_usec = 0;
  uint64_t first_ms = 0, last_ms = 0;
  int frame_rate = 30, width = 0, height = 0;
};

// What a writer needs of an entry's header.
struct WriterEntry {
  FSH h;
  int ch;           // 0 front, 1 rear (sub-streams folded onto them)
  uint32_t vl, al;  // video and sound lengths
  bool key;         // an I-frame
};
WriterEntry writer_entry(const uint8_t* fsh);

// A fresh channel with camera ch's size and rate in driving or parking mode
// (30 frames/s when the rate is unknown).
WriterChannel writer_channel(int ch, bool parking);

// Declares camera ch's stream in `avi`; after the last camera (of `cameras`)
// the sound stream and the data stream (data_stream: its flag).
void writer_declare_stream(AviFile* avi, int ch, int cameras, const WriterChannel& c, int data_stream);

// Writes one video frame of camera ch and, when the frame is in the file,
// its header copy. 0, or the library's error.
int writer_write_frame(AviFile* avi, int ch, const uint8_t* fsh, const uint8_t* entry, uint32_t vl, bool key);

// The step of a channel's clock at a frame of time t (ms), 0 when the frame
// follows the last one (within -1 s and +2 s); a step is logged.
int64_t writer_clock_step(const WriterChannel& c, uint64_t t, const char* src);

// The channel's first entry (the segment length counts from it).
void writer_note_first_entry(WriterChannel* c, const FSH& h);

// The measured spans of the two cameras, set in `avi` for the rates.
void writer_set_spans(AviFile* avi, const WriterChannel channels[2]);

// Logs the durations and frames of a file being closed, and a front camera
// that stopped. `tag` starts the lines.
void writer_log_close(const AviFile* avi, const WriterChannel channels[2], int cameras, const char* tag,
                      const char* src);

// Logs each event kind that begins or ends since `*seen` (the record
// manager's word of the event file being written).
void writer_log_event_kinds(uint32_t* seen, const char* src);

// A writer's one instance (W has `lock`, `is_open` and `file_name`), made in
// memory held for the program's life; false when none could be had.
template <typename W>
bool writer_create(W*& w) {
  if (w != nullptr) return true;
  void* mem = NCA_MALLOC_HELD(sizeof(W));
  if (mem == nullptr) return false;
  w = new (mem) W();
  return true;
}
// Frees it; the writer's close comes first.
template <typename W>
void writer_destroy(W*& w) {
  w->~W();
  NCA_FREE(w);
  w = nullptr;
}
// The path of the file being written ("" when none).
template <typename W>
std::string writer_file_name(W* w) {
  if (w == nullptr) return {};
  std::lock_guard<std::mutex> g(w->lock);
  return w->file_name;
}
// An entry a writer takes, with the writer's lock held for the step.
struct WriterStep {
  std::unique_lock<std::mutex> lock;
  WriterEntry e;
};
// The step for an entry, or nothing when the writer is not open.
template <typename W>
std::optional<WriterStep> writer_step(W* w, const uint8_t* fsh, const uint8_t* entry) {
  if (w == nullptr || fsh == nullptr || entry == nullptr || w->is_open == 0) return std::nullopt;
  return WriterStep{std::unique_lock<std::mutex>(w->lock), writer_entry(fsh)};
}

// A file ended by a failed header rewrite starts again at the next front
// I-frame: true for that entry (W has `avi` and `restart_at_key`).
template <typename W>
bool writer_restart_due(const W* w, const WriterEntry& e) {
  return w->avi == nullptr && w->restart_at_key && e.ch == 0 && e.key && e.vl != 0;
}

}  // namespace fenwix
