// The playback manager (see playback.manager.h): the entry points of the
// system loop, the run's three threads, the seek hand-over between the
// readers, and the pacing of the picture: the display rate of each file, the
// start delay before each channel's first frame, the hold after a key-frame
// search and the channel switch with its resolution change.
#include "playback/playback.manager.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "common/control_message.h"
#include "encoder/encoder.snapshot.h"
#include "encoder/fsh.h"
#include "hal/orchard/audio/hal_audio.h"
#include "hal/orchard/hal_decoder.h"
#include "hal/orchard/rsc.h"
#include "nca_malloc.h"
#include "playback/playback.avidec.h"
#include "playback/playback.playutil.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

constexpr const char* kSrc = "playback/playback.manager";
constexpr const char* kLine = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
constexpr const char* kTail = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<";
// Bounds of the system loop's waits on the readers.
constexpr uint32_t kPauseWaitMs = 5000;
constexpr uint32_t kHoldWaitMs = 5000;
// Applies to each join separately, so a stop with three stuck threads takes about 9 seconds.
constexpr uint32_t kJoinWaitMs = 3000;

// Held while a run is being set up and through the whole of a stop. The position query only tries
// it and answers -1 when it is taken, so the caller never waits behind a slow stop.
std::mutex g_playback_mutex;

PlayManager* PM() { return pb().pm; }

long kernel_tid() { return long(syscall(SYS_gettid)); }

// `tag` names the thread for the system's tools (15 characters at most).
void announce(const char* name, const char* tag) {
  pthread_setname_np(pthread_self(), tag);
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, name, kernel_tid());
}

// The null test matters in the wait conditions below, since a stop may clear the shared pointer
// while a thread is still asleep.
bool running() { return PM() != nullptr && PM()->run_flag.load() != 0; }

// Sleeps up to ms, cut short only by the end of the run.
void stop_sleep(uint32_t ms) {
  PlaybackGlobals& g = pb();
  std::unique_lock<std::mutex> lk(g.wake_mu);
  // A change of play state also signals this condition variable, but the predicate looks only at
  // the run, so the sleeper goes back to sleep for the remaining time.
  g.wake_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !running(); });
}

// ---- seek hand-over between the system loop and the readers

// A reader counts as held when it waits on its gate, or when it cannot touch
// its file meanwhile: idle in a pause, or with its side closed.
bool reader_idle(ReaderGate& r, bool video) {
  PlaybackGlobals& g = pb();
  // The paused flag alone is not enough: after a return to play it stays set until the reader's
  // next turn, when the reader may already be about to read.
  if (r.paused.load() != 0 && PM()->play_state.load() != PLAY_STATE_PLAY) return true;
  // Taking the side's I/O mutex also waits for a read in progress, so the handles are not looked
  // at halfway through a close.
  std::lock_guard<std::mutex> lk(video ? g.video_io : g.audio_io);
  const PlayFile& p = g.play_file[0];
  return video ? (p.fpv == nullptr && p.fdv < 0) : (p.fpa == nullptr && p.fda < 0);
}

// Asks a reader to park and polls every 10 ms until it waits or is idle. Returns false after 5
// seconds or when the run ends. The request is withdrawn on every way out; left set, it would park
// the reader again right after its wake-up.
bool hold_reader(ReaderGate& r, bool video) {
  r.hold = 1;
  const uint64_t until = dashcam::mono_ms() + kHoldWaitMs;
  bool held = false;
  while (dashcam::mono_ms() < until && running()) {
    if (r.waiting.load() != 0 || reader_idle(r, video)) {
      held = true;
      break;
    }
    sleep_ms(10);
  }
  r.hold = 0;
  if (held && r.waiting.load() != 0) std::printf(video ? "video file is PAUSE\n" : "audio file is PAUSE\n");
  return held;
}

void wake_reader(ReaderGate& r, bool video) {
  // The flag is set under the gate's mutex, which the reader holds from its first check until it
  // sleeps, so a wake-up cannot fall between the two.
  std::lock_guard<std::mutex> lk(r.mu);
  if (r.waiting.load() != 0) {
    r.woken = true;
    r.cv.notify_all();
  } else {
    std::printf(video ? " read video thread is not pause\n" : " read audio thread is not pause\n");
  }
}

void reader_wait(ReaderGate& r, bool video) {
  std::unique_lock<std::mutex> lk(r.mu);
  if (r.waiting.load() != 0) {
    std::printf(video ? " aleady read video thread is pause\n" : " aleady read audio thread is pause\n");
    return;
  }
  // Clearing the flag before waiting is published keeps a wake-up left over from an earlier stop
  // or seek from ending this wait at once.
  r.woken = false;
  r.waiting = 1;
  // A stop wakes the gate too; the bound covers a seek that never comes back.
  r.cv.wait_for(lk, std::chrono::milliseconds(kHoldWaitMs * 2), [&] { return r.woken || !running(); });
  r.waiting = 0;
  std::printf(video ? "video file is WAKEUP\n" : "audio file is WAKEUP\n");
}

// Must be called after run_flag is cleared. A reader that reaches its gate later resets woken, and
// then only the running() test in its wait condition keeps it from sleeping out the full bound.
void wake_gates_for_stop() {
  PlaybackGlobals& g = pb();
  for (ReaderGate* r : {&g.video, &g.audio}) {
    std::lock_guard<std::mutex> lk(r->mu);
    r->woken = true;
    r->cv.notify_all();
  }
  playback_wake_sleepers();
}

bool video_side_open() {
  PlaybackGlobals& g = pb();
  std::lock_guard<std::mutex> lk(g.video_io);
  return g.play_file[0].fpv != nullptr || g.play_file[0].fdv >= 0;
}
bool audio_side_open() {
  PlaybackGlobals& g = pb();
  std::lock_guard<std::mutex> lk(g.audio_io);
  return g.play_file[0].fpa != nullptr || g.play_file[0].fda >= 0;
}

// ---- the run's threads

enum class Turn { End, Idle, Read };

// One turn of a reader's loop on the play state: End on a stop, Idle (after
// a short sleep) in a pause or with its side closed, else Read.
Turn reader_turn(PlayManager* pm, ReaderGate& r, bool (*side_open)()) {
  if (pm->run_flag.load() == 0) return Turn::End;
  const int st = pm->play_state.load();
  if (st == PLAY_STATE_STOP) return Turn::End;
  if (st == PLAY_STATE_PAUSE) {
    // Tells the system loop that this reader has finished its last read and will not touch its
    // file while the pause lasts. File switches and seeks wait for it.
    r.paused = 1;
    stop_sleep(100);
    return Turn::Idle;
  }
  r.paused = 0;
  // With the side closed the reader idles instead of ending, so the same thread serves the next
  // file that playback_switch_file opens.
  if (!side_open()) {
    stop_sleep(20);  // nothing to read: look at the state again shortly
    return Turn::Idle;
  }
  return Turn::Read;
}

// A reader's 512 KiB buffer, kept in the run record (freed with the run);
// the frame goes at PB_BUF_OFFSET.
uint8_t* reader_buffer(uint8_t** slot) {
  *slot = static_cast<uint8_t*>(NCA_MALLOC(PB_BUF_ALLOC));
  if (*slot == nullptr) {
    std::printf(" memory allocation is failed.");
    return nullptr;
  }
  return *slot + PB_BUF_OFFSET;
}

// Reads one frame per turn, waits out the start delay if it is due, and feeds the decoder. At the
// end of a file it closes its side and reports the end, but lives on until the run stops.
void* t_proc_playback_read_video(void*) {
  announce("t_proc_playback_read_video", "pb_video");
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  uint8_t* buf = reader_buffer(&pm->video_buf);
  if (buf == nullptr) return nullptr;
  uint8_t fsh[PB_FSH];
  for (;;) {
    const Turn t = reader_turn(pm, g.video, video_side_open);
    if (t == Turn::End) break;
    if (t == Turn::Idle) continue;
    // The request is honoured between two frames only, so a seek never moves the file position in
    // the middle of a chunk.
    if (g.video.hold.load() != 0) reader_wait(g.video, true);
    // The gate also opens on a stop, and a read must not begin after that.
    if (pm->run_flag.load() == 0) break;
    int channel = 0, key = 0;
    const int len = playback_read_video_frame(buf, fsh, &channel, &key);
    if (pm->run_flag.load() == 0) break;
    if (len <= 0) {
      std::printf(" try. video file close\n");
      close_video_side();
      playback_send_report(dashcam::MSG_UI_PLAYER_END, 0, __LINE__);
      std::printf(" ok. video file close\n");
      // The library's file and the key index are released here together with the video side. With
      // avi_info null, playback_channel_size leaves its outputs as they are.
      if (pm->file_type == FILE_TYPE_AVI) {
        if (pm->avi_info) AVI_close_file(pm->avi_info);
        pm->avi_info = nullptr;
        std::free(g.key_index);
        g.key_index = nullptr;
        g.key_count = 0;
      }
      // A channel switch asked for just before the end would otherwise stay pending, and
      // playback_next_channel would go on refusing requests.
      g.switching = 0;
      continue;
    }
    if (g.no_start_delay.load() == 0) playback_start_delay(channel);
    if (pm->file_type == FILE_TYPE_AVI) {
      // Frames are fed only once the channel's parameter set has been seen, because the decoder
      // cannot make use of a picture before it.
      if (pm->key_seen[channel].load() == 1) {
        hal_decoder_stream_push(buf, size_t(len));
        // Remembers what the decoder was fed, so that the next channel switch can tell whether the
        // picture size changes.
        playback_channel_size(channel, &g.dec_w, &g.dec_h);
      }
    } else {
      const FSH h = FSH::from(buf);
      const int ch = h.ch() & 1;
      if (h.vl() != 0 && pm->key_seen[ch].load() == 1) {
        // The length includes the 72-byte header in front of the video: a length of 272 pushes 200
        // bytes.
        hal_decoder_stream_push(buf + PB_FSH, size_t(len) - PB_FSH);
      } else {
        std::printf("----- vop_type = %d, [find_i=%d]\n", h.vop(), pm->key_seen[ch].load());
      }
    }
    g.switching = 0;
  }
  return nullptr;
}

void* t_proc_playback_read_audio(void*) {
  announce("t_proc_playback_read_audio", "pb_audio");
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  uint8_t* buf = reader_buffer(&pm->audio_buf);
  if (buf == nullptr) return nullptr;
  // The output takes whole blocks; a chunk's tail waits for the next one, so
  // every byte read is played.
  std::vector<uint8_t> carry;
  for (;;) {
    const Turn t = reader_turn(pm, g.audio, audio_side_open);
    if (t == Turn::End) break;
    if (t == Turn::Idle) continue;
    if (g.audio.hold.load() != 0) {
      for (int i = 0; i < 6; ++i) std::printf(" 111111111111111111111111111111111\n");
      // Cut to whole milliseconds, so 66.7 counts as 66. At that frame time the reader waits a
      // second before it parks, else half a second. hold_reader sees it as waiting only
      // afterwards, well within its 5 seconds.
      const int i0 = int(g.g_frame_msec[0]);
      stop_sleep(i0 == 66 || i0 == 67 ? 1000 : 500);
      reader_wait(g.audio, false);
      // A tail read before the seek must not be joined to sound from the new position.
      carry.clear();
      if (pm->run_flag.load() == 0) break;
    }
    const int len = pm->file_type == FILE_TYPE_AVI ? avi_read_audio_chunk(buf) : avs_read_audio_frame(buf);
    if (pm->run_flag.load() == 0) break;
    if (len <= 0) {
      if (pm->play_state.load() != PLAY_STATE_PLAY) continue;  // a stream-file read left by a pause
      std::printf("try. audio file close\n");
      close_audio_side();
      std::printf("ok. audio file close\n");
      continue;
    }
    // Set by the video reader during a switch to the rear channel with a size change. The block
    // just read is kept for up to 3 seconds and then played, not dropped.
    if (g.g_audio_status.load() == 1) {
      std::printf(">>>>>>>>>>>>>>>>>>>>>>>> g_audio_status : %d <<<<<<<<<<<<<<<<<<<<<<\n", 1);
      playback_sleep(3000);
    }
    // AVI: the chunk's bytes; stream file: the entry's al bytes.
    const size_t pcm = pm->file_type == FILE_TYPE_AVI ? size_t(len) : size_t(len) - PB_FSH;
    carry.insert(carry.end(), buf + PB_FSH, buf + PB_FSH + pcm);
    // Rounds down to whole blocks. If a block were 1024 bytes, 2500 carried bytes would play 2048
    // and keep 452 for the next turn.
    const size_t whole = carry.size() / kAudioBlockBytes * kAudioBlockBytes;
    if (whole > 0) {
      hal_audio_play_buffer(carry.data(), whole);
      carry.erase(carry.begin(), carry.begin() + long(whole));
    }
  }
  if (pm->play_state.load() == PLAY_STATE_STOP) hal_audio_out_drain();
  return nullptr;
}

// Creates the two readers and then only watches the state. It reads no file itself and ends on a
// stop, when playback_stop joins it.
void* ThreadProcPlayback(void*) {
  announce("ThreadProcPlayback", "pb_control");
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  {
    // A stop takes this lock to end the run: a reader is created only while
    // the run still stands, so the stop knows every thread it must join.
    std::lock_guard<std::mutex> lk(g.threads_mu);
    if (pm->run_flag.load() != 0)
      pm->audio_made = pthread_create(&pm->audio_thread, nullptr, t_proc_playback_read_audio, nullptr) == 0;
    if (pm->run_flag.load() != 0)
      pm->video_made = pthread_create(&pm->video_thread, nullptr, t_proc_playback_read_video, nullptr) == 0;
  }
  while (pm->run_flag.load() != 0) {
    const int st = pm->play_state.load();
    if (st == PLAY_STATE_STOP) break;
    if (st == PLAY_STATE_PAUSE) {
      stop_sleep(100);
      stop_sleep(100);
      continue;
    }
    // With both sides closed no reader can touch a file, so both count as paused. While the state
    // is play, a reader clears its own flag again on its next turn.
    if (!video_side_open() && !audio_side_open()) {
      g.video.paused = 1;
      g.audio.paused = 1;
    }
    stop_sleep(100);
  }
  return nullptr;
}

bool join_bounded(pthread_t th, const char* what) {
  // The timed join takes an absolute time on the realtime clock, so the monotonic time used for
  // the other waits would not do here.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kJoinWaitMs / 1000;
  if (pthread_timedjoin_np(th, nullptr, &until) == 0) return true;
  std::printf("[%s:%d] %s did not end within %u ms; its buffers are left in place\n", kSrc, __LINE__, what,
              kJoinWaitMs);
  // After this the thread can no longer be joined, and the caller must keep all memory it uses
  // allocated.
  pthread_detach(th);
  return false;
}

// An unknown rate (-1) becomes 0, which set_display_rate ignores, so the display keeps the rate it
// has.
int file_fps_positive(int c) { return pb().file_fps[c] > 0 ? pb().file_fps[c] : 0; }

void set_display_rate(int fps) {
  if (fps > 0) hal_display_set_fps(fps);
}

float clamp_msec(float f) {
  // Written as a negated comparison so that NaN lands here too. For example 3 becomes 5, 250
  // becomes 200 on the next line, and 0 or a negative value gives 0.
  if (!(f >= PB_FRAME_MSEC_MIN)) return f > 0 ? PB_FRAME_MSEC_MIN : 0.0f;  // NaN and 0 give no wait
  return std::min(f, PB_FRAME_MSEC_MAX);
}

void delay_ms(float ms) {
  if (!(ms > 0)) return;
  // The cap is applied before the conversion, because turning a float beyond the integer's range
  // into uint32_t is undefined.
  playback_sleep(uint32_t(std::min<float>(ms, float(PB_DELAY_MAX_MS))));
}

}  // namespace

PlaybackGlobals& pb() {
  static PlaybackGlobals* g = new PlaybackGlobals;  // lives for the process, like the threads it serves
  return *g;
}

// ------------------------------------------------------------------ helpers

void playback_send_report(int32_t code, int32_t value, int line) {
  send_control_value_from(dashcam::MBOX_UI, code, value, 0, kSrc, line);
}

bool playback_sleep(uint32_t ms) {
  ms = std::min(ms, PB_DELAY_MAX_MS);
  PlaybackGlobals& g = pb();
  std::unique_lock<std::mutex> lk(g.wake_mu);
  // wait_for returns the condition's value, true when the sleep was cut short, so it is negated.
  // Outside the play state the condition holds from the start and the call returns at once.
  return !g.wake_cv.wait_for(lk, std::chrono::milliseconds(ms), [] {
    return !running() || PM()->play_state.load() != PLAY_STATE_PLAY;
  });
}

void playback_wake_sleepers() {
  // The empty locked block looks idle but is needed: a sleeper that has tested its condition and
  // not yet gone to sleep still holds this mutex. Without it the notification could come in that
  // gap and be lost.
  PlaybackGlobals& g = pb();
  { std::lock_guard<std::mutex> lk(g.wake_mu); }
  g.wake_cv.notify_all();
}

int playback_state() { return PM() ? PM()->play_state.load() : -1; }

// Does nothing unless the audio reader is parked at its gate. The handle is moved first and the
// reader woken last, so its next read starts at the given position.
void playback_hand_over_audio(int64_t pos) {
  PlaybackGlobals& g = pb();
  if (g.audio.waiting.load() == 0) return;
  g.saved_pos = pos;
  {
    std::lock_guard<std::mutex> lk(g.audio_io);
    PlayFile& p = g.play_file[0];
    if (p.fpa) fseeko(p.fpa, pos, SEEK_SET);
    if (p.fda >= 0) lseek(p.fda, pos, SEEK_SET);
  }
  wake_reader(g.audio, false);
}

void playback_channel_size(int c, int* w, int* h) {
  const PlayManager* pm = PM();
  const AviFile* a = pm ? pm->avi_info : nullptr;
  // Without an open recording the outputs are not written, so callers set them beforehand.
  if (a == nullptr) return;
  *w = c == 1 ? a->ch2_width : a->width;
  *h = c == 1 ? a->ch2_height : a->height;
}

// ------------------------------------------------------------------ pacing

void playback_show_fps(const char* path) {
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  if (pm->file_type == FILE_TYPE_AVI && pm->channel_count > 1) {
    g.file_fps[0] = __get_fps_of_decoderfile(path, 0, FILE_TYPE_AVI);
    g.file_fps[1] = __get_fps_of_decoderfile(path, 1, FILE_TYPE_AVI);
    std::printf("......... [%s:%d] avi, front fps:%d, rear fps:%d ........\n", kSrc, __LINE__, g.file_fps[0],
                g.file_fps[1]);
    // The display is touched only when a rate differs from the previous file's, so a row of files
    // with equal rates plays on without a change.
    if (g.file_fps[0] != g.last_fps[0] || g.file_fps[1] != g.last_fps[1])
      set_display_rate(file_fps_positive(pm->cur_channel.load() & 1));
  } else if (pm->file_type == FILE_TYPE_AVI) {
    g.file_fps[0] = __get_fps_of_decoderfile(path, 0, FILE_TYPE_AVI);
    std::printf("......... [%s:%d] avi, front fps:%d ........\n", kSrc, __LINE__, g.file_fps[0]);
    if (g.file_fps[0] != g.last_fps[0]) set_display_rate(file_fps_positive(0));
  } else if (g.last_fps[0] != g.file_fps[0] || g.last_fps[1] != g.file_fps[1]) {
    g.file_fps[0] = __get_fps_of_decoderfile(path, 0, FILE_TYPE_AVS);
    g.file_fps[1] = __get_fps_of_decoderfile(path, 1, FILE_TYPE_AVS);
    std::printf("......... [%s:%d] avi, front fps:%d, rear fps:%d ........\n", kSrc, __LINE__, g.file_fps[0],
                g.file_fps[1]);
    set_display_rate(file_fps_positive(pm->cur_channel.load() & 1));
  }
  g.last_fps[0] = g.file_fps[0];
  g.last_fps[1] = g.file_fps[1];
}

int playback_read_video_frame(uint8_t* buf, uint8_t* fsh, int* channel, int* key) {
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  const int cur = pm->cur_channel.load() & 1;
  // The switch is carried out here, on the thread that feeds the decoder, so the restart cannot
  // coincide with a push.
  if (cur != g.shown_channel.load()) {
    g.switching = 1;
    if (pm->file_type == FILE_TYPE_AVI && pm->channel_count > 1) {
      int w = 0, h = 0;
      playback_channel_size(cur, &w, &h);
      // Judged against what the decoder is being fed, in either dimension.
      const bool change = g.dec_w != 0 && g.dec_h != 0 && (w != g.dec_w || h != g.dec_h);
      if (change) {
        std::printf("change Resolution .....\n");
        // A front frame time of 40 ms is 25 frames a second. The audio status set here makes the
        // audio reader wait until it is cleared below, after the restart. The resolution flag
        // stays and later selects the hold in playback_key_frame_hold.
        if (cur == 1 && int(g.g_frame_msec[0]) == 40) {
          g.g_resolution_flag = 1;
          g.g_audio_status = 1;
        } else {
          g.g_resolution_flag = 0;
        }
      }
      decoder_restart(1500);
      if (g.file_fps[0] != g.file_fps[1]) set_display_rate(file_fps_positive(cur));
      g.g_audio_status = 0;
    } else if (pm->file_type == FILE_TYPE_AVS) {
      std::printf("change Resolution .....\n");
      decoder_restart(1500);
      set_display_rate(file_fps_positive(cur));
    }
    // Stored once the restart is done, so the block runs once per switch and the next frame goes
    // straight to the reader.
    g.shown_channel = cur;
    playback_send_report(dashcam::MSG_UI_PLAYER_CHANNEL, cur, __LINE__);
  }
  if (pm->file_type == FILE_TYPE_AVI) return avi_read_video_frame(buf, fsh, cur, channel, key);
  const int n = avs_read_video_frame(buf, cur);
  if (n > 0) *channel = FSH::from(buf).ch() & 1;
  return n;
}

// Called before each frame while start delays are on. A channel's start value is 0 for none,
// positive for a start given by the file, and -1 once its delay has been taken, which makes later
// calls pass through without a wait.
void playback_start_delay(int channel) {
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  float& S0 = g.g_video_start[0];
  float& S1 = g.g_video_start[1];
  const float F0 = clamp_msec(g.g_frame_msec[0]), F1 = clamp_msec(g.g_frame_msec[1]);
  // The cases are chosen by the raw time cut to whole milliseconds (33.3 gives 33, 66.7 gives 66),
  // while the waits use the clamped values above.
  const int I0 = int(g.g_frame_msec[0]), I1 = int(g.g_frame_msec[1]);
  auto cl = [](float s) { return std::min(s, PB_START_MAX); };
  auto logc = [&](int c) {
    std::printf(" g_video_start[%d] : %f, g_frame_msec[%d] : %f\n", c, double(g.g_video_start[c]), c,
                double(g.g_frame_msec[c]));
  };
  if (pm->channel_count == 1) {
    if (S0 == 0) {
      logc(0);
      S0 = -1.0f;
      delay_ms(F0);
    } else if (S0 > 0) {
      logc(0);
      // With a start of 2 and 33.3 ms per frame the wait is 67 ms. At other frame times it is a
      // single frame, whatever the start.
      const float d = I0 == 33 ? cl(S0) * F0 : F0;
      S0 = -1.0f;
      delay_ms(d);
    }
    return;
  }
  if (pm->channel_count != 2) return;  // stream files: no delay
  // The delay for the channel the frame belongs to. At 33.3 ms a start of 2 waits 2 * 2 * 33.3 =
  // 133 ms, a start of 5 waits 167 ms, and a start of 20 is cut to 10 and waits 333 ms. The value
  // becomes -1 before the sleep.
  auto own = [&](float& S, float F, int I, bool front, int c) {
    float d = -1;
    if (S == 0) {
      d = front ? ((I == 33 || I == 40 || I == 66 || I == 67) ? F : 0) : (I == 33 ? F : 0);
    } else if (S > 3) {
      d = (front ? (I == 33 || I == 40) : I == 33) ? cl(S) * F : F;
    } else if (S >= 1 && S <= 3) {
      d = (front ? (I == 33 || I == 40) : I == 33) ? 2 * S * F : F;
    }
    if (d < 0) return;
    logc(c);
    S = -1.0f;
    delay_ms(d);
  };
  auto other = [&](float& S, float F, int I, bool front_frame, int c) {
    float d = -1;
    if (S == 0) {
      d = front_frame ? ((I == 33 || I == 66 || I == 67) ? F : 0) : (I == 33 ? F : 0);
    } else if (S > 0) {
      // Three frame times when the front frame came first, five when the rear one did: 100 ms and
      // 167 ms at 33.3 ms per frame.
      d = (front_frame ? 3 : 5) * F;
    }
    if (d < 0) return;
    logc(c);
    S = -1.0f;
    delay_ms(d);
  };
  // The two waits follow each other before this one frame is pushed, so the first frame of a
  // two-channel file bears both delays.
  if (channel == 0) {
    own(S0, F0, I0, true, 0);
    other(S1, F1, I1, true, 1);
  } else {
    own(S1, F1, I1, false, 1);
    other(S0, F0, I0, false, 0);
  }
}

// Holds the picture after a search for a key frame, longer the more was skipped. The frame time,
// the channel and the resolution flag of the last size change choose the formula; a combination
// with no case gets no hold.
void playback_key_frame_hold(int channel, float skip_count) {
  PlaybackGlobals& g = pb();
  const float F = clamp_msec(g.g_frame_msec[channel & 1]);
  const int I = int(g.g_frame_msec[channel & 1]);
  std::printf(" skip_count : %f, frame_msec : %d, g_frame_msec[0]:%f, g_frame_msec[1]:%f, g_resolution_flag:%d\n",
              double(skip_count), I, double(g.g_frame_msec[0]), double(g.g_frame_msec[1]), g.g_resolution_flag);
  static const char* const kText[] = {
      nullptr,
      " >>>>>>>>>>>>>>>>>>>>>>>>> HD_30_FRAME_MSEC <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
      " >>>>>>>>>>>>>>>>>>>>>>>>> g_resolution_flag FHD_25_FRAME_MSEC <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
      " >>>>>>>>>>>>>>>>>>>>>>>>> g_resolution_flag HD_15_FRAME_MSEC <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
      " >>>>>>>>>>>>>>>>>>>>>>>>> HD_15_FRAME_MSEC <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
      " >>>>>>>>>>>>>>>>>>>>>>>>> HD_20_FRAME_MSEC <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
      " >>>>>>>>>>>>>>>>>>>>>>>>> g_resolution_flag_15_FRAME_MSEC <<<<<<<<<<<<<<<<<<<<<<<<<<\n"};
  int text = 0;
  float hold = 0;
  const bool r15 = I == 66 || I == 67;
  if (I == 33) {
    // At 33.3 ms a skip count of 10 holds for 30 * 33.3 = 1000 ms. From a count of 70 on, the 3000
    // ms cap in delay_ms decides.
    text = 1, hold = (skip_count + 20) * F;
  } else if (I == 50 || I == 51) {
    text = 5, hold = F;
  } else if (channel == 0 && (I == 40 || I == 41) && g.g_resolution_flag == 0) {
    text = 2, hold = skip_count * F;
  } else if (channel == 0 && r15) {
    text = g.g_resolution_flag == 0 ? 3 : 4;
    // With a skip count of 4 and 66.7 ms per frame this gives 34 frames, or 2267 ms, when the flag
    // is 0, and 29 frames, or 1933 ms, otherwise.
    hold = (skip_count + (g.g_resolution_flag == 0 ? 30 : 25)) * F;
  } else if (channel == 1 && r15) {
    text = g.g_resolution_flag == 1 ? 6 : 4;
    hold = (skip_count + (g.g_resolution_flag == 1 ? 20 : 25)) * F;
  }
  if (text == 0) return;
  std::printf("%s", kText[text]);
  delay_ms(hold);
}

// ------------------------------------------------------------------ entry points

int playback_init() {
  PlaybackGlobals& g = pb();
  // The globals start zeroed and 0 is a valid descriptor, so -1 has to mark the files as closed
  // before anything tests them.
  g.play_file[0].fdv = g.play_file[0].fda = -1;
  g.play_file[1].fdv = g.play_file[1].fda = -1;
  return 0;
}

int playback_start_file(const char* path) {
  if (path == nullptr) return 0;
  if (PM() != nullptr)
    playback_switch_file(path);
  else
    playback_start(path);
  return 0;
}

// Sets up a run under the playback mutex: the record, the file, the display and decoder, and last
// the control thread, which creates the readers. A file that fails to open still gets a running
// record, so that the next file can be switched to.
int playback_start(const char* path) {
  PlaybackGlobals& g = pb();
  const SystemConfig* c = GetSystemConfig();
  const int bavi = c ? c->RecMan.bAVI : 1;
  std::printf("%s 1:decoder start :: LOCK %s\n", kLine, kTail);
  std::unique_lock<std::mutex> lk(g_playback_mutex);
  // Frees memory before the reading starts; on the board only its node.
  write_sysfs_file("/proc/sys/vm/drop_caches", "1\n");
  // The record holds atomics, so it is constructed in place in the allocated memory, not merely
  // zeroed.
  auto* pm = new (NCA_MALLOC(sizeof(PlayManager))) PlayManager{};
  g.pm = pm;
  std::free(g.key_index);
  g.key_index = nullptr;
  g.key_count = 0;
  pm->file_type = bavi != 0 ? FILE_TYPE_AVI : FILE_TYPE_AVS;
  for (auto& p : g.play_file) {
    p = PlayFile{};
    p.fdv = p.fda = -1;
  }
  pm->file_count = 1;
  pm->key_seen[0] = 0;
  pm->key_seen[1] = 0;
  g.switching = 0;
  const int open_rc = playback_open_file(path, 0);
  if (open_rc == 0) std::printf(" open playfile : %s \n", path);
  playback_show_fps(path);
  playback_send_report(dashcam::MSG_UI_PLAYER_FPS, g.file_fps[0], __LINE__);
  hal_display_select_source(1);
  hal_decoder_start();
  hal_decoder_cmd44();
  hal_display_set_output(1);
  g.video.paused = 0;
  g.audio.paused = 0;
  pm->ctl_started = 1;
  // The flag and the state must be set before the thread is created: with run_flag 0 it would
  // create no readers, and in the stop state it would end at once.
  pm->run_flag = 1;
  pm->play_state = PLAY_STATE_PLAY;
  pm->thread_rc = pthread_create(&pm->ctl_thread, nullptr, ThreadProcPlayback, nullptr);
  pm->ctl_made = pm->thread_rc == 0;
  lk.unlock();
  ++g.start_count;
  std::printf("%s 1:decoder start :: UNLOCK[cnt:%d] %s\n", kLine, g.start_count, kTail);
  hal_decoder_set_debug(0);
  // A file that cannot be played ends at once, so that the player screen
  // never waits for frames that will not come.
  if (open_rc != 0) playback_send_report(dashcam::MSG_UI_PLAYER_END, 0, __LINE__);
  return pm->ctl_started;
}

int playback_switch_file(const char* path) {
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  pm->play_state = PLAY_STATE_PAUSE;
  // A reader may be in the middle of a long delay; waking it lets it notice the pause on its next
  // turn.
  playback_wake_sleepers();
  std::printf(" Try. pause to audio/video thread for goto prev file\n");
  const uint64_t until = dashcam::mono_ms() + kPauseWaitMs;
  while (!(g.video.paused.load() != 0 && g.audio.paused.load() != 0)) {
    if (dashcam::mono_ms() >= until) {
      std::printf("[%s:%d] the readers did not pause within %u ms; %s not opened\n", kSrc, __LINE__, kPauseWaitMs,
                  path);
      // The old file is still open and simply plays on, while the end report tells the player
      // screen that the new one did not start.
      pm->play_state = PLAY_STATE_PLAY;
      playback_send_report(dashcam::MSG_UI_PLAYER_END, 0, __LINE__);
      return -2;
    }
    sleep_ms(100);
  }
  std::printf(" Ok. pause to audio/video thread for goto prev file\n");
  // Both readers are paused from here on, so the handles can be closed and replaced under them.
  close_playback_files();
  // Files after the first play without start delays; the flag stays set until the run is stopped.
  g.no_start_delay = 1;
  g.switching = 0;
  const int rc = playback_open_file(path, 0);
  if (rc == 0) std::printf(" open playfile : %s \n", path);
  playback_show_fps(path);
  playback_send_report(dashcam::MSG_UI_PLAYER_FPS, g.file_fps[0], __LINE__);
  pm->play_state = PLAY_STATE_PLAY;
  if (rc != 0) playback_send_report(dashcam::MSG_UI_PLAYER_END, 0, __LINE__);
  return rc;
}

int playback_stop() {
  PlaybackGlobals& g = pb();
  if (PM() != nullptr) {
    std::lock_guard<std::mutex> lk(g_playback_mutex);
    std::printf("%s 2:decoder stop :: LOCK %s\n", kLine, kTail);
    PlayManager* pm = PM();
    bool video_made, audio_made, ctl_made;
    {
      // Under the thread mutex the control thread has either created a reader already, and its
      // flag is copied here, or it will see run_flag cleared and create none.
      std::lock_guard<std::mutex> tl(g.threads_mu);
      pm->play_state = PLAY_STATE_STOP;
      pm->run_flag = 0;
      video_made = pm->video_made;
      audio_made = pm->audio_made;
      ctl_made = pm->ctl_made;
    }
    pm->cur_channel = 0;
    g.shown_channel = 0;
    // The two pairs are reset to different values, so the first file of the next run counts as a
    // change and its rate reaches the display.
    g.file_fps[0] = g.file_fps[1] = -1;
    g.last_fps[0] = g.last_fps[1] = 0;
    g.no_start_delay = 0;
    wake_gates_for_stop();
    bool joined = true;
    // The result is combined after each join is made, so one stuck thread does not keep the others
    // from being joined.
    if (video_made) joined &= join_bounded(pm->video_thread, "t_proc_playback_read_video");
    if (audio_made) joined &= join_bounded(pm->audio_thread, "t_proc_playback_read_audio");
    if (ctl_made) joined &= join_bounded(pm->ctl_thread, "ThreadProcPlayback");
    hal_display_set_output(0);
    hal_decoder_stop();
    decoder_restart(0);
    g.dec_w = g.dec_h = 0;
    g.switching = 0;
    if (joined) {
      playback_close_all();
    } else {
      // A thread still runs: its record and buffers stay allocated (a leak
      // the report at exit shows) rather than be freed under it.
      g.pm = nullptr;
    }
    std::printf("%s 2:decoder stop :: UNLOCK %s\n", kLine, kTail);
  }
  // Sent even when no run existed, so whoever waits for the end of playback gets its answer either
  // way.
  playback_send_report(dashcam::MSG_UI_PLAYER_QUIT, 0, __LINE__);
  return 1;
}

int playback_next_channel() {
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  if (pm == nullptr || pm->play_state.load() != PLAY_STATE_PLAY || g.switching.load() != 0) return -1;
  int next;
  if (pm->file_type == FILE_TYPE_AVI) {
    if (pm->channel_count <= 1) return -1;
    next = (pm->cur_channel.load() + 1) % pm->channel_count;
  } else {
    if (pm->channel_count != 2) return -1;
    next = pm->cur_channel.load() > 1 ? 0 : 1 - pm->cur_channel.load();
  }
  // Refuses the next request until the reader has carried this one out.
  g.switching = 1;
  // Cleared before the channel is published; in the other order the reader could feed frames of
  // the new channel on the strength of an old flag.
  pm->key_seen[next] = 0;
  pm->cur_channel = next;
  return 0;
}

int playback_get_state() { return PM() ? PM()->play_state.load() : -1; }

int playback_set_state(int s) {
  if (s > 2 || s < 0) {
    std::printf(" Invalid play state value : %d\n", s);
    return 0;
  }
  if (PM() == nullptr) {
    std::printf(" Not yet inited the play manager\n");
    return 0;
  }
  // A stop set here ends the loops of all three threads but neither joins them nor frees the run;
  // that still takes playback_stop.
  PM()->play_state = s;
  playback_wake_sleepers();
  return 1;
}

int playback_get_position() {
  std::unique_lock<std::mutex> lk(g_playback_mutex, std::try_to_lock);
  if (!lk.owns_lock()) return -1;
  PlaybackGlobals& g = pb();
  if (PM() == nullptr) return -1;
  std::lock_guard<std::mutex> io(g.video_io);
  FILE* f = g.play_file[0].fpv;
  if (f == nullptr) return -1;
  struct stat st{};
  if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) return -1;
  // Asks the descriptor, not the stream, so the value includes what stdio has read ahead and can
  // run slightly in front of the frame being shown.
  const off_t off = lseek(fileno(f), 0, SEEK_CUR);
  if (off < 0) return -1;
  return int(float(off) / float(st.st_size) * 100.0f);
}

// Parks both readers, moves the video handle to a key frame near the given percentage and lets the
// video reader go on from there. Percentages outside 2 to 98 are refused, and so are stream files,
// after their readers have been released again.
int playback_seek(int percent) {
  PlaybackGlobals& g = pb();
  PlayManager* pm = PM();
  if (percent < 2 || percent > 98 || pm == nullptr) return -1;
  {
    std::lock_guard<std::mutex> io(g.video_io);
    const PlayFile& p = g.play_file[0];
    const int fd = pm->file_type == FILE_TYPE_AVS ? p.fdv : (p.fpv ? fileno(p.fpv) : -1);
    if (fd < 0) {
      std::printf("ERROR. video fd=%d\n", fd);
      return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
      std::printf("ERROR. fstat : %s\n", std::strerror(errno));
      return -1;
    }
  }
  if (!hold_reader(g.video, true)) {
    std::printf("[%s:%d] the video reader did not stop for the seek; refused\n", kSrc, __LINE__);
    return -1;
  }
  // The result is not checked: an audio reader that did not park in time does not stop the seek,
  // and its handle is moved below under its I/O mutex.
  hold_reader(g.audio, false);
  auto resume = [&]() {
    wake_reader(g.video, true);
    wake_reader(g.audio, false);
  };
  if (pm->file_type == FILE_TYPE_AVS) {
    std::printf(" AVI Video playfile is NULL\n");
    resume();
    return -1;
  }
  int64_t target = -1;
  {
    std::lock_guard<std::mutex> io(g.video_io);
    FILE* f = g.play_file[0].fpv;
    if (f != nullptr) target = playback_find_key_offset(percent, pm->cur_channel.load() & 1);
    if (f == nullptr || target < 0) {
      std::printf("file_offset : %d\n", -1);
    } else {
      const int64_t old = ftello(f);
      std::printf("file_size=%d, file_offset=%d, percent=%d\n", 0, int(target), percent);
      if (fseeko(f, target, SEEK_SET) != 0) {
        std::printf("Error. old offset=%d, change file offset %d : %s\n", int(old), int(target), std::strerror(errno));
        fseeko(f, old, SEEK_SET);
      }
    }
  }
  if (target < 0) {
    resume();
    return -1;
  }
  // Makes the video reader look for a parameter set again on either channel, so the decoder is not
  // fed from the middle of a group of pictures.
  pm->key_seen[0] = 0;
  pm->key_seen[1] = 0;
  if (g.audio.waiting.load() == 0) {
    // An idle audio side follows the picture now; a waiting one is moved by
    // the video reader at the key frame.
    std::lock_guard<std::mutex> io(g.audio_io);
    if (g.play_file[0].fpa) fseeko(g.play_file[0].fpa, target, SEEK_SET);
  }
  // Only the video reader is released. A parked audio reader stays at its gate until
  // playback_hand_over_audio moves and wakes it, or until its 10-second bound runs out.
  wake_reader(g.video, true);
  return 0;
}

void playback_deinit() {
  if (PM() != nullptr) playback_stop();
}

}  // namespace fenwix
