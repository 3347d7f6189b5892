// Audio capture: the microphone is read continuously (16-bit, 22.05 kHz,
// one channel, 2048-byte periods) and handed to the hardware encoder in
// 4096-byte blocks, which it turns into sound entries of the encoder's ring
// next to the video frames. The capture thread also serves mailbox 500:
// voice recording on and off. With voice recording off the samples are
// zeroed here, whatever the microphone gain, so nothing of the cabin is kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

constexpr uint32_t kAudioBits = 16;
constexpr uint32_t kAudioSampleRate = 22050;
constexpr uint32_t kAudioPeriodBytes = 2048;
constexpr size_t kAudioHandOverBytes = 2 * kAudioPeriodBytes;  // one sound entry
constexpr size_t kAudioBacklogBlocks = 5;  // the spare buffer: ten periods
constexpr int kAudioPushAttempts = 100;
constexpr int kAudioPushRetryMs = 2;

// Where the blocks go: the encoder's sound hand-over (request 40) and whether
// capture channel 0 is streaming. Set to the hardware encoder by default;
// tests and harnesses may put their own.
struct AudioSink {
  int (*push)(const void* block);  // >= 0 taken, < 0 not taken (busy or failed)
  int (*capture_running)();        // 1 while capture channel 0 streams
};
void audio_set_sink(const AudioSink& sink);
AudioSink audio_default_sink();

// Start-up: opens the capture device, sets the gain from Record.bAudio of
// channel 0, then init_audio_rec. Returns 1 when capture runs.
int init_audio_input();
int init_audio_input_with(int record_audio, int mic_volume);
// Allocates the audio record and starts t_audio_rec_loop. 1, or 0.
int init_audio_rec();
// Ends the capture thread and frees the record. 1, or 0 without a record.
int stop_audio_rec();
// The same, and closes the capture device (for in-process harnesses).
void audio_input_deinit();

uint32_t audio_get_bits();
uint32_t audio_get_rate();
uint32_t audio_get_period_bytes();

// Stages one period; every second one goes to the encoder as a block.
// 1, or -1 when the block could not be handed over now (it is kept and sent
// ahead of the next one; when too many wait, the oldest is replaced by
// silence of its length so later sound stays in step with the picture).
int audio_push(const void* data, size_t length);

// The recording flag (0 = voice off).
int audio_recording_flag();

struct AudioCaptureStats {
  uint64_t periods_read;
  uint64_t blocks_handed;   // blocks the encoder took (sound and silence)
  uint64_t blocks_silenced; // lost blocks replaced by silence
  uint64_t blocks_waiting;  // in the backlog now
};
AudioCaptureStats audio_capture_stats();

}  // namespace fenwix
