// The recording file library: writes, reads and repairs the engine's AVI
// recordings.
//
// File layout (all little-endian):
//
//   0 .. 2047      header block: RIFF, hdrl (avih + one strl per stream),
//                  JUNK filler up to 2036, then "LIST" <movi size> "movi"
//   2048 ..        data chunks in the order written, never grouped:
//                  NNdc one H.264 frame, NNwb raw PCM, NNtx one 72-byte
//                  frame-stream header (FSH) that belongs to the frame
//                  just before it; odd payloads get one pad byte
//   end            idx1 (clean close only), absolute chunk offsets
//
// Stream numbers follow the declaration order: front video, rear video (two
// cameras only), audio, data. The rear camera's frame headers use the data
// stream's number + 1, which has no stream list of its own (players skip
// undeclared streams).
//
// Why it survives a power cut: the header block is reserved at creation and
// rewritten in place at every front key frame with the counts so far, and the
// index is appended only by a clean close. A cut file therefore has a header
// that describes most of its data and no index; AVI_scan_file(path, 1, 1)
// walks the chunks, indexes every whole chunk (a chunk cut short is dropped)
// and AVI_close_file appends the rebuilt idx1 behind the last whole chunk and
// rewrites the header with the index flag.
//
// A plain C-style module: one heap handle per file (a trivially copyable
// record, so a writer may keep copies of it), results 0 / -1 or a null
// pointer, and a module-wide last error. The handle holds a stdio stream;
// reads go through its buffer, while chunks and headers are written with
// positioned system calls, frame payloads straight from the caller's memory
// (no copy). A video or sound chunk is in the kernel's hands as soon as its
// call returns. A frame header (80 bytes with its chunk header) is the one
// exception: it is copied into the handle and goes out in the same call as
// the next chunk, or at AVI_flush / AVI_flush_header / AVI_close_file, which
// halves the number of system calls. A process that dies between two frames
// therefore leaves at most the last frame's header behind; its video chunk
// and everything before it are in the file. The pending bytes live inside
// the handle itself, so a copy of the handle taken between calls and put
// back later (the continuous writer's trim) still describes what to write.
// Paths are logical device paths (/mnt/SD0/...), mapped at the system call.
#pragma once

#include <cstdint>
#include <cstdio>

namespace fenwix {

// Module-wide last error (set by every failing call).
enum AviError : int {
  AVI_ERR_NONE = 0,
  AVI_ERR_SIZELIM = 1,   // chunk would pass the file size limit
  AVI_ERR_OPEN = 2,
  AVI_ERR_READ = 3,
  AVI_ERR_WRITE = 4,
  AVI_ERR_WRITE_INDEX = 5,
  AVI_ERR_CLOSE = 6,
  AVI_ERR_NOT_PERM = 7,  // operation not permitted on this handle
  AVI_ERR_NO_MEM = 8,
  AVI_ERR_NO_AVI = 9,
  AVI_ERR_NO_HDRL = 10,
  AVI_ERR_NO_MOVI = 11,
  AVI_ERR_NO_VIDS = 12,
  AVI_ERR_NO_IDX = 13,
};

constexpr int AVI_HEADER_BYTES = 2048;
constexpr int64_t AVI_MAX_FILE_BYTES = 2000000000;
constexpr int AVI_FSH_BYTES = 72;
constexpr uint32_t AVI_KEY_FRAME = 0x10;
constexpr uint32_t AVI_FLAGS_NO_INDEX = 0x00010000;
constexpr uint32_t AVI_FLAGS_INDEX = 0x00010010;

// Chunk kinds of AVI_append_chunk.
enum AviChunkKind : int {
  AVI_CHUNK_FRONT_VIDEO = 0,  // %02ddc, video_strn
  AVI_CHUNK_AUDIO = 1,        // %02dwb, audio_strn
  AVI_CHUNK_FRONT_FSH = 2,    // %02dtx, user_strn
  AVI_CHUNK_REAR_VIDEO = 3,   // %02ddc, ch2_video_strn
  AVI_CHUNK_REAR_FSH = 4,     // %02dtx, user_strn + 1
};

// One idx1 entry as it stands in the file.
struct AviIndexEntry {
  char id[4];
  uint32_t flags;
  uint32_t offset;  // absolute offset of the chunk's 8-byte header
  uint32_t length;  // payload bytes, pad byte not counted
};
static_assert(sizeof(AviIndexEntry) == 16);

struct AviFrameRef {
  int32_t offset;
  int32_t length;
};

struct AviAudioRef {
  int32_t offset;
  int32_t length;
  int32_t total;  // audio bytes before this chunk
};

// The handle. Zero-filled when created, freed by AVI_close_file.
struct AviFile {
  FILE* file;
  int32_t read_only;
  int32_t strnum;
  int32_t start_sec, start_msec;  // first frame header found by the rebuild
  int32_t end_sec, end_msec;      // last frame header found by the rebuild
  int32_t width, height;
  double fps;
  char compressor[5];
  int32_t video_strn;
  int32_t video_start;
  int32_t video_frames;
  char video_tag[4];
  int32_t video_pos;
  int32_t ch2_width, ch2_height;
  double ch2_fps;
  char ch2_compressor[5];
  int32_t ch2_video_strn, ch2_video_start, ch2_video_frames;
  char ch2_video_tag[4];
  int32_t ch2_video_pos;
  int32_t a_fmt, a_chans, a_rate, a_bits;
  int32_t audio_strn;
  int32_t audio_bytes;
  int32_t audio_chunks;
  char audio_tag[4];
  int32_t audio_posc, audio_posb;
  int32_t user_strn, user_type, user_frames;
  char user_tag[4];
  int32_t user_pos;
  int32_t write_pos;
  int32_t index_count, index_capacity;
  AviIndexEntry* index_entries;
  AviFrameRef* front_frame_index;
  AviAudioRef* audio_chunk_index;
  int32_t last_frame_pos, last_frame_len;
  int32_t index_required;
  int32_t movi_offset;
  // Which streams are declared (a stream number of 0 is a valid number, so
  // the numbers alone cannot tell).
  int32_t has_front, has_rear, has_audio, has_data;
  // 1 once the rates are frame counts over the recorded span
  // (AVI_set_measured_rates): the period is then taken as it stands, without
  // the width correction meant for configured rates.
  int32_t rates_measured;
  // Frame-header chunks appended but not yet handed to the kernel: the last
  // pend_len bytes before write_pos, making the last pend_chunks index
  // entries, pend_front of them front frame headers (counted in user_frames).
  int32_t pend_len, pend_chunks, pend_front;
  uint8_t pend[240];
  // 1 for a file on the card: its writes go through the card's faults.
  int32_t on_card;
};

// Last error of the module (0 after a success is not guaranteed).
int AVI_last_error();
const char* AVI_strerror(int err);

// Frame period in microseconds for a frame rate and the front width, the
// value written as dwScale / dwMicroSecPerFrame. A configured rate gets the
// width correction of the camera's real timing (1280: f - 0.05, 1920:
// f - 0.1); a measured rate is rounded up to whole microseconds, and where it
// lies just above the standard rate a player will assume for the stream, that
// rate is declared instead (frames closer than the player's rate get equal
// time stamps). Rates under 0.001, or not finite, give 0.
int32_t AVI_frame_period(double fps, int front_width, bool measured);

// ---- writing ----
AviFile* AVI_create_file(const char* path);
void AVI_set_front_video(AviFile* avi, int width, int height, double fps, const char* fourcc);
void AVI_set_rear_video(AviFile* avi, int width, int height, double fps, const char* fourcc);
void AVI_set_audio_stream(AviFile* avi, int channels, int rate, int bits, int format);
void AVI_set_data_stream(AviFile* avi, int type);
// Replaces the frame rates by those measured over the recording (frames
// over span); a rate that is not a usable number (no frames, a zero span)
// leaves the configured one. Call before AVI_close_file.
void AVI_set_measured_rates(AviFile* avi, double front_fps, double rear_fps);
// The same from the spans between the first and the last frame of each
// stream (milliseconds): rate = (frames - 1) / span, so that frames x period
// is the recorded span plus one frame. A stream with fewer than two frames or
// a zero span keeps its configured rate.
void AVI_set_measured_span(AviFile* avi, uint32_t front_span_ms, uint32_t rear_span_ms);

int AVI_append_chunk(AviFile* avi, const void* data, int32_t length, int kind, int key);
// Takes the rear camera's frames and frame headers at and after index
// position `from` out of an open file: their entries leave the index and
// their chunks become JUNK, which readers walking the data skip too; the
// rear frame count goes down with them. Other entries stay, in order.
// Returns the rear frames taken out, or -1 when a chunk could not be
// rewritten (it and the rear chunks after it stay).
int AVI_drop_rear_from(AviFile* avi, int32_t from);
// Reads the first `length` bytes of index entry `entry`'s payload of an
// open file, from the card or the handle's pending headers; rewrites them
// in place (a chunk keeps its length). 0, or the library's error.
int AVI_read_chunk(const AviFile* avi, int32_t entry, void* out, int32_t length);
int AVI_rewrite_chunk(AviFile* avi, int32_t entry, const void* data, int32_t length);
// The rate in each camera's first frame header (the recording's own header
// chunks, encoder/fsh.h), the rate the device's player plays a file at, set
// to the measured one (whole frames a second) where the camera delivered
// more or fewer frames than its channel's rate. For the writers after the
// spans, before the close, and for the start-up repair.
void AVI_mark_measured_rates(AviFile* avi);
int AVI_write_front_frame(AviFile* avi, const void* data, int32_t length, int key);
int AVI_write_rear_frame(AviFile* avi, const void* data, int32_t length, int key);
int AVI_write_sound(AviFile* avi, const void* data, int32_t length);
int AVI_write_front_fsh(AviFile* avi, const void* fsh, int32_t length);
int AVI_write_rear_fsh(AviFile* avi, const void* fsh, int32_t length);

// Hands every appended byte to the kernel (the pending frame header, if
// any). Returns 0, or -1 with error 4; the bytes then stay pending.
int AVI_flush(AviFile* avi);
// Rewrites the 2048-byte header block (after AVI_flush) (without index) and goes back to the
// end of data. On failure returns -1 with error 4; the handle stays valid and
// owned by the caller (close it as usual).
int AVI_flush_header(AviFile* avi);
// Builds the header block from the handle into out[2048]. Returns 0.
int AVI_close_output_file(const AviFile* avi, int with_index, uint8_t* out);
// Write handle: appends idx1, writes the final header, truncates behind the
// index. Any handle: closes the stream and frees the handle and its arrays.
// Returns 0, or -1 when the index, the header or the truncation failed.
int AVI_close_file(AviFile* avi);

int AVI_get_front_frames(const AviFile* avi);
double AVI_get_front_rate(const AviFile* avi);

// ---- reading ----
// (path, 0, 0): read handle with the header parsed (and idx1, if present,
// in index_entries); (path, 1, 1): update handle with the index rebuilt from
// the data chunks, for the start-up repair. Positioned at movi_offset.
AviFile* AVI_scan_file(const char* path, int get_index, int for_update);
// The same on a path of this machine (for tools), without the board mapping.
AviFile* AVI_scan_host_file(const char* host_path, int get_index, int for_update);
// The idx1 entries of every key frame of both video streams, in file order
// (malloc'ed; free() it). Null when the file has no index or no key frame.
AviIndexEntry* AVI_load_index(const char* path, int* count);

}  // namespace fenwix
