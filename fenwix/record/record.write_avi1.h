// The continuous writer: the driving recordings, AVI files of about a minute
// in /mnt/SD0/Driving, fed by t_recording_normal. A file starts on a front
// I-frame, is cut at the first front I-frame once 60 s have passed, starts
// afresh when the clock jumps, and is trimmed back to where the event file's
// footage begins when an event starts.
//
// Trim: after every front frame a copy of the file handle is kept in a ring
// of 512 slots (about 17 s at 30 frames/s). When the file is closed for an
// event, the newest copy taken before the event file's first front frame
// replaces the live handle, so the closing index and header describe only
// the data up to that frame and the close cuts the rest away.
//
// Names, the reports of new and finished files and the close-out (tag
// change or removal) belong to the disk side (disk/disk.vonk.h); the stream
// parameters are the configured resolution and frame rate of each camera
// and the sound capture's format.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace fenwix {

// Millisecond time of the event file's first front frame (0 = not yet),
// written by the event writer, read and cleared by the trim.
extern std::atomic<uint64_t> event_first_ms;
// The same for the event file's first rear frame, which comes from the rear
// key frame before the front's first frame: the trim takes the continuous
// file's rear frames from that time on out, so none is in both files.
extern std::atomic<uint64_t> event_first_rear_ms;

// Set-up, then the calls of the record manager's continuous thread.
int write_avi1_init();
void write_avi1_deinit();
void write_avi1_open();
void write_avi1_close();
int write_avi1_write(const uint8_t* fsh, const uint8_t* entry);
// The path of the file being written ("" when none).
std::string write_avi1_file_name();

}  // namespace fenwix
