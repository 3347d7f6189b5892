// The sound layer: the codec's speaker output, microphone input and
// microphone gain through ALSA, with the one fixed stream format of the
// device (S16_LE, one channel, 22050 Hz, mmap interleaved, blocking) on
// "plug:tcc" and the controls of card "default". Handles are opened once at
// start-up and kept for the program's life; the close calls are for tests.
// On the simulated board the devices come from the board's ALSA configuration
// (its codec plugins), never from this machine's sound setup.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

constexpr const char* kAudioOutDevice = "plug:tcc";
constexpr const char* kAudioInDevice = "plug:tcc";
constexpr const char* kAudioCtlCard = "default";
constexpr unsigned kAudioRate = 22050;
constexpr unsigned kAudioChannels = 1;
constexpr unsigned kAudioBytesPerSample = 2;
constexpr unsigned kAudioBlockFrames = 1024;
constexpr size_t kAudioBlockBytes = kAudioChannels * kAudioBytesPerSample * kAudioBlockFrames;  // 2048
constexpr long kMicGainOn = 127;
constexpr long kMicGainOff = 0;

// Output. 1 when the playback PCM is ready, 0 at the first failing step.
int hal_audio_out_open();
// Plays whole 2048-byte blocks of `bytes`; a shorter tail is not played.
// Serialised between threads. Always 0.
int hal_audio_play_buffer(const void* pcm, size_t bytes);
// Lets what was written play out, when the output is open.
void hal_audio_out_drain();
void hal_audio_out_drop();
void hal_audio_out_close();

// Input. 1 when the capture PCM is ready, 0 after a logged failure.
int hal_audio_in_open();
// Prepares and starts the capture stream. 0, or a negative ALSA error.
int hal_audio_in_start();
// Fills `buffer` (2048 bytes) with the next 1024 frames: 0 when all were
// read, -1 when the read stopped early (the rest of the buffer is silence).
int hal_audio_in_read(void* buffer);
// Overruns met (and recovered) since the input was opened.
uint32_t hal_audio_in_overruns();
// Gives up the silence an overrun still owes (counted as handed out), for a
// caller that throws the sound away between recordings: the next recording
// starts with the microphone, not with a stretch of the time before it.
void hal_audio_in_forget_silence();
void hal_audio_in_close();

// Microphone gain: the capture volume of "ADC PCM" on the control card,
// taken as it is (not scaled to the control's range). A missing element is
// logged and leaves the gain unchanged. Returns 0, or -1 when it was not set.
int SetAlsaADCPCMVolume(long level);
int hal_audio_mic_on();   // gain 127, microphone state 1
int hal_audio_mic_off();  // gain 0, microphone state 0

// Status words the speaker and microphone set-ups keep; nothing acts on them.
struct HalAudioStatus {
  int speaker_on;
  int speaker_level;
  int mic_on;
  long mic_level;
};
HalAudioStatus hal_audio_status();
void hal_audio_set_speaker_status(int on, int level);

}  // namespace fenwix
