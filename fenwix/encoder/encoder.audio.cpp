// Audio capture and the hand-over of sound blocks to the encoder.
#include "encoder/encoder.audio.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hal/orchard/audio/hal_audio.h"
#include "nca_malloc.h"
#include "system/system.io.sound_settings.h"
#include "system/system.manager.h"

#include "encoder/encoder.video.h"
#include "hal/orchard/hal_encoder.h"

namespace fenwix {
namespace {

constexpr const char* kSrc = "encoder/encoder.audio";

// The audio record of the program.
struct AudioRec {
  pthread_t thread;
  int thread_result;
  int recording;  // 0 = microphone muted, 1 = on
  uint32_t bits;
  uint32_t rate;
  uint32_t period_bytes;
  uint8_t* spare;  // ten periods: the blocks waiting for the encoder
};

AudioRec* g_rec = nullptr;
std::atomic<int> g_run{1};
std::mutex g_audio_mutex;  // the recording flag and the mailbox handling
std::atomic<uint32_t> g_bits{0}, g_rate{0}, g_period{0};

// Hand-over staging (capture thread only).
uint8_t g_stage[kAudioHandOverBytes];
size_t g_stage_fill = 0;
int g_stage_periods = 0;
// Backlog in the spare buffer: a ring of blocks not yet taken.
size_t g_backlog_head = 0;
std::atomic<size_t> g_backlog_count{0};
uint64_t g_silence_owed = 0;  // lost blocks still to be sent as silence

std::mutex g_sink_mutex;
AudioSink g_sink{};
bool g_sink_set = false;

std::atomic<uint64_t> g_periods{0}, g_handed{0}, g_silenced{0};

AudioSink current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return g_sink_set ? g_sink : audio_default_sink();
}


// Up to kAudioPushAttempts tries, kAudioPushRetryMs apart.
bool hand_over(const AudioSink& sink, const void* block) {
  for (int i = 0; i < kAudioPushAttempts; ++i) {
    if (sink.push(block) >= 0) {
      ++g_handed;
      return true;
    }
    if (i + 1 < kAudioPushAttempts) sleep_ms(kAudioPushRetryMs);
  }
  return false;
}

// Sends what waits, oldest first: silence for blocks that were lost, then
// the kept blocks. Stops at the first block the encoder does not take.
bool flush_backlog(const AudioSink& sink) {
  static const uint8_t kSilence[kAudioHandOverBytes] = {};
  while (g_silence_owed > 0) {
    if (!hand_over(sink, kSilence)) return false;
    --g_silence_owed;
  }
  while (g_backlog_count > 0) {
    if (!hand_over(sink, g_rec->spare + g_backlog_head * kAudioHandOverBytes)) return false;
    g_backlog_head = (g_backlog_head + 1) % kAudioBacklogBlocks;
    --g_backlog_count;
  }
  return true;
}

void reset_staging() {
  g_stage_fill = 0;
  g_stage_periods = 0;
}

// The recording the waiting blocks belonged to has ended: none of its sound
// may lead the next one.
void drop_backlog() {
  g_backlog_head = 0;
  g_backlog_count = 0;
  g_silence_owed = 0;
}

void apply_message(const ControlMessage& msg) {
  std::lock_guard<std::mutex> lock(g_audio_mutex);
  switch (msg.code) {
    case dashcam::MSG_AUDIO_REC_START:
      if (g_rec->recording == 0) {
        g_rec->recording = 1;
        hal_audio_mic_on();
        std::printf("%s::%d >>MSG_AUDIO_REC_START :%d\n", kSrc, __LINE__, g_rec->recording);
      }
      break;
    case dashcam::MSG_AUDIO_REC_STOP:
      if (g_rec->recording == 1) {
        g_rec->recording = 0;
        hal_audio_mic_off();
        std::printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kSrc, __LINE__, g_rec->recording);
      }
      break;
    case dashcam::MSG_AUDIO_REC_STOP_NOMUTE:
      if (g_rec->recording == 1) {
        g_rec->recording = 0;
        std::printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kSrc, __LINE__, g_rec->recording);
      }
      break;
    default:
      break;  // taken and dropped
  }
  std::fflush(stdout);
}

void free_record() {
  if (g_rec == nullptr) return;
  if (g_rec->spare != nullptr) NCA_FREE(g_rec->spare);
  NCA_FREE(g_rec);
  g_rec = nullptr;
  g_bits = g_rate = g_period = 0;
}

void* t_audio_rec_loop(void*) {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "t_audio_rec_loop",
              static_cast<long>(syscall(SYS_gettid)));
  if (g_rec == nullptr) return nullptr;
  hal_audio_in_start();
  reset_staging();
  uint8_t period[kAudioPeriodBytes];
  while (g_run.load() == 1) {
    ControlMessage msg;
    if (recv_control_message(&msg, dashcam::MBOX_AUDIO_REC, true) > 0) apply_message(msg);

    hal_audio_in_read(period);
    ++g_periods;
    int recording;
    {
      std::lock_guard<std::mutex> lock(g_audio_mutex);
      recording = g_rec->recording;
    }
    // Voice off keeps the length of the sound but none of it.
    if (recording == 0) std::memset(period, 0, sizeof period);

    AudioSink sink = current_sink();
    if (sink.capture_running()) {
      if (audio_push(period, sizeof period) == -1)
        std::printf("[%s:%d] audio push timeout!\n", kSrc, __LINE__);
    } else {
      // Not recording: the period is thrown away, and a half-staged block,
      // the blocks still waiting with it and the silence an overrun still
      // owes, so that no stale sound leads the next recording.
      reset_staging();
      drop_backlog();
      hal_audio_in_forget_silence();
      sleep_ms(10);  // the next read waits only for what is still missing
    }
  }
  std::printf("%s:%d:: t_audio_rec_loop: CLOSE\n", kSrc, __LINE__);
  std::fflush(stdout);
  return nullptr;
}

}  // namespace

AudioSink audio_default_sink() {
  return AudioSink{[](const void* block) { return hal_encoder_push_audio(static_cast<const uint8_t*>(block)); },
                   [] { return encoder_capture_running(); }};
}

void audio_set_sink(const AudioSink& sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_set = sink.push != nullptr && sink.capture_running != nullptr;
}

int audio_push(const void* data, size_t length) {
  if (g_rec == nullptr || data == nullptr) return -1;
  length = std::min(length, kAudioHandOverBytes - g_stage_fill);
  std::memcpy(g_stage + g_stage_fill, data, length);
  g_stage_fill += length;
  if (++g_stage_periods < 2) return 1;
  reset_staging();

  // Keep the block in the spare buffer; when it is full the oldest block
  // becomes silence of the same length.
  if (g_backlog_count == kAudioBacklogBlocks) {
    g_backlog_head = (g_backlog_head + 1) % kAudioBacklogBlocks;
    --g_backlog_count;
    if (g_silence_owed < kAudioBacklogBlocks) ++g_silence_owed;
    ++g_silenced;
  }
  size_t tail = (g_backlog_head + g_backlog_count) % kAudioBacklogBlocks;
  std::memcpy(g_rec->spare + tail * kAudioHandOverBytes, g_stage, kAudioHandOverBytes);
  ++g_backlog_count;
  return flush_backlog(current_sink()) ? 1 : -1;
}

int init_audio_rec() {
  auto* rec = static_cast<AudioRec*>(NCA_MALLOC_HELD(sizeof(AudioRec)));
  if (rec == nullptr) return 0;
  rec->recording = 0;  // whatever the gain: the first START always applies
  rec->bits = kAudioBits;
  rec->rate = kAudioSampleRate;
  rec->period_bytes = kAudioPeriodBytes;
  std::printf(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", kSrc, __LINE__);
  rec->spare = static_cast<uint8_t*>(NCA_MALLOC_HELD(kAudioBacklogBlocks * kAudioHandOverBytes));
  g_rec = rec;
  if (rec->spare == nullptr) {
    free_record();
    return 0;
  }
  g_bits = rec->bits;
  g_rate = rec->rate;
  g_period = rec->period_bytes;
  drop_backlog();
  // The figures describe this capture run, not the ones before it.
  g_periods = 0;
  g_handed = 0;
  g_silenced = 0;
  g_run = 1;
  rec->thread_result = pthread_create(&rec->thread, nullptr, t_audio_rec_loop, nullptr);
  if (rec->thread_result != 0) {
    std::printf("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", kSrc, __LINE__);
    free_record();
    return 0;
  }
  // The program ends with exit() while capture runs; the thread must be out
  // of the sound library before the library's own clean-up unloads the
  // codec plugin under it.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { stop_audio_rec(); }); });
  std::fflush(stdout);
  return 1;
}

int init_audio_input_with(int record_audio, int mic_volume) {
  hal_audio_in_open();
  mic_volume = std::clamp(mic_volume, 0, 9);
  if (record_audio == 1) {
    hal_audio_mic_on();
    std::printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", "init_audio_input", __LINE__, "OFF",
                mic_volume);
  } else {
    hal_audio_mic_off();
    std::printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", "init_audio_input", __LINE__, "ON",
                mic_volume);
  }
  return init_audio_rec();
}

int init_audio_input() {
  SoundSettings s = sound_settings_from_config();
  return init_audio_input_with(s.record_audio, s.mic_volume);
}

int stop_audio_rec() {
  if (g_rec == nullptr) return 0;
  g_run = 0;
  // Waiting for the thread rather than a fixed sleep: it ends within one
  // period read and one hand-over. A thread that does not end in time is
  // left running with its record.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 3;
  if (pthread_timedjoin_np(g_rec->thread, nullptr, &until) != 0) return 0;
  free_record();
  return 1;
}

void audio_input_deinit() {
  stop_audio_rec();
  hal_audio_in_close();
}

uint32_t audio_get_bits() { return g_bits; }
uint32_t audio_get_rate() { return g_rate; }
uint32_t audio_get_period_bytes() { return g_period; }

int audio_recording_flag() {
  std::lock_guard<std::mutex> lock(g_audio_mutex);
  return g_rec ? g_rec->recording : 0;
}

AudioCaptureStats audio_capture_stats() {
  return AudioCaptureStats{g_periods.load(), g_handed.load(), g_silenced.load(), g_backlog_count.load()};
}

}  // namespace fenwix
