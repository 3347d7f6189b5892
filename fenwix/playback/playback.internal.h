// What the playback modules of this folder share: the play-file record, the
// AVI header reader's context, the run record and the module-wide values of
// one playback run. Not for use outside fenwix/playback.
//
// Threads: the system loop calls the entry points of playback.manager.h; a
// run owns a control thread and two readers. Flags the readers poll are
// atomics; the play files are touched under their side's I/O mutex (the
// reader while it reads, the seek, the closes), and no lock is held while a
// reader sleeps or hands a frame to the decoder. Every sleep of a reader is
// bounded and ends early when the run stops or leaves the play state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "record/record.avilib.h"

namespace fenwix {

struct InputFormat;

constexpr int PLAY_STATE_STOP = 0;
constexpr int PLAY_STATE_PLAY = 1;
constexpr int PLAY_STATE_PAUSE = 2;

constexpr int FILE_TYPE_AVS = 0;
constexpr int FILE_TYPE_AVI = 1;

// The readers' buffers: 524,296 bytes, of which the 524,288 from offset 8
// take a frame (or an FSH and its payload).
constexpr size_t PB_BUF_ALLOC = 524296;
constexpr size_t PB_BUF_OFFSET = 8;
constexpr size_t PB_FRAME_MAX = 524288;
constexpr size_t PB_FSH = 72;
constexpr int PB_MAX_STREAMS = 20;
constexpr size_t PB_PROBE_BYTES = 32768;
constexpr size_t PB_DATA_CHUNK_MAX = 128;
constexpr size_t SFH_SIZE = 16;

// Bounds of the waits taken from a file (stream headers give the frame time
// and the start, a key-frame search the skipped count).
constexpr float PB_FRAME_MSEC_MIN = 5.0f;
constexpr float PB_FRAME_MSEC_MAX = 200.0f;
constexpr float PB_START_MAX = 10.0f;
constexpr uint32_t PB_DELAY_MAX_MS = 3000;

struct PlayFile {
  const InputFormat* iformat;
  void* demux;  // AviDemux while the file is opened
  int64_t position;
  FILE* fpv;
  FILE* fpa;
  int fdv;
  int fda;
  uint8_t sfh[SFH_SIZE];
};

struct AviStreamInfo {
  uint32_t kind_code, handler, flags, priority, language, initial_frames;
  uint32_t scale, rate, start, length, suggested_size, quality, sample_size;
  uint16_t rect[4];
  int64_t cum_len;
  uint32_t kind;  // 0 vids, 1 auds, 2 dats, 3 txts
  uint32_t width, height, bpp;
};

struct AviDemux {
  int32_t stream_count;
  int64_t file_size;
  int64_t movi_pos;
  int64_t movi_end;
  uint32_t main_header[10];  // avih values in file order
  AviStreamInfo streams[PB_MAX_STREAMS];
};

// One reader's hand-over for a seek.
struct ReaderGate {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> hold{0};
  std::atomic<int> waiting{0};
  std::atomic<int> paused{0};
  bool woken = false;  // under mu
};

struct PlayManager {
  int thread_rc;
  int ctl_started;
  std::atomic<int> play_state;
  int file_type;
  std::atomic<int> cur_channel;
  int file_count;
  int channel_count;
  std::atomic<int> key_seen[2];
  uint16_t prev_size[4];  // width 0, height 0, width 1, height 1
  std::atomic<int> run_flag;
  pthread_t ctl_thread, video_thread, audio_thread;
  bool ctl_made, video_made, audio_made;  // under the run's thread mutex
  uint8_t* video_buf;
  uint8_t* audio_buf;
  AviFile* avi_info;
};

// The module-wide values of playback (zero or as given at start).
struct PlaybackGlobals {
  PlayManager* pm = nullptr;
  PlayFile play_file[2] = {};
  std::mutex video_io, audio_io;  // the play files' sides
  std::mutex threads_mu;          // creation and joining of a run's threads
  ReaderGate video, audio;
  std::atomic<int> switching{0};
  AviIndexEntry* key_index = nullptr;
  int key_count = 0;
  std::atomic<int64_t> saved_pos{-1};
  int file_fps[2] = {-1, -1};
  int last_fps[2] = {0, 0};
  std::atomic<int> shown_channel{0};
  std::atomic<int> no_start_delay{0};
  float g_frame_msec[2] = {0, 0};
  float g_video_start[2] = {0, 0};
  float g_scale[2] = {0, 0};
  float g_rate[2] = {0, 0};
  int g_resolution_flag = -1;
  std::atomic<int> g_audio_status{0};
  uint32_t video_chunk_id[2] = {0, 0};
  uint32_t audio_chunk_id = 0;
  uint32_t data_chunk_id[2] = {0, 0};
  int start_count = 0;
  // The size of the stream the decoder was last fed (0 x 0 after a start):
  // a resolution change is judged against it.
  int dec_w = 0, dec_h = 0;
  // Wakes the readers' bounded sleeps when the run stops or leaves play.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
};

PlaybackGlobals& pb();

// ---- shared helpers (playback.manager.cpp)
void playback_send_report(int32_t code, int32_t value, int line);
// Sleeps up to `ms` (bounded by PB_DELAY_MAX_MS); returns early when the run
// stops or the play state leaves play. True when slept the whole time.
bool playback_sleep(uint32_t ms);
void playback_wake_sleepers();
int playback_state();
// Moves the audio side to where the video side stands, when the audio
// reader waits for a seek, and wakes it.
void playback_hand_over_audio(int64_t video_pos);
void playback_key_frame_hold(int channel, float skip_count);
// The width and height of channel c of the open AVI file (0 x 0 unknown).
void playback_channel_size(int c, int* w, int* h);

// ---- readers (playback.avidec.cpp)
int playback_open_file(const char* path, int channel);
int avi_open_video(const char* path, int channel);
int avi_open_audio(const char* path, int channel);
int avs_open_stream(const char* path);
int avi_read_header(PlayFile* pf);
// Frame length, or -1 at the end or on error. The frame is written at buf.
int avi_read_video_frame(uint8_t* buf, uint8_t* fsh, int wanted, int* channel, int* key);
// PCM length (an FSH is built in front, at buf), or -1.
int avi_read_audio_chunk(uint8_t* buf);
int avs_read_video_frame(uint8_t* buf, int wanted);
int avs_read_audio_frame(uint8_t* buf);
int __get_fps_of_decoderfile(const char* path, int channel, int file_type);
int64_t playback_find_key_offset(int percent, int channel);
void close_video_side();
void close_audio_side();
void close_playback_files();
void playback_close_all();
// Four characters in file order as a 32-bit value.
uint32_t chunk_id(const char* four);

// ---- pacing (playback.manager.cpp)
void playback_show_fps(const char* path);
int playback_read_video_frame(uint8_t* buf, uint8_t* fsh, int* channel, int* key);
void playback_start_delay(int channel);

}  // namespace fenwix
