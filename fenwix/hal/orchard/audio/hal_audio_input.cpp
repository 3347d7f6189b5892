// The sound layer's input side: the microphone's capture PCM.
//
// An overrun (the reader fell a whole ring behind) is reported by the device
// because the stop threshold is the ring size; it is logged, counted and
// recovered, and the sound it lost is replaced by the same length of silence
// so that everything captured afterwards stays in step with the picture.
#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/tick.h"
#include "hal/orchard/audio/hal_audio.h"
#include "hal/orchard/audio/hal_audio_open.h"

namespace fenwix {
namespace {

constexpr const char* kSrc = "hal/orchard/audio/hal_audio_input";

snd_pcm_t* g_in = nullptr;
uint32_t g_overruns = 0;
uint64_t g_origin_ms = 0;     // when capture started: frame 0 of the stream
uint64_t g_delivered = 0;     // frames handed out since, sound and silence
uint64_t g_silence_owed = 0;  // frames lost to an overrun, still to be given as silence

void sleep_1ms() {
  struct timespec ts{0, 1000000L};
  nanosleep(&ts, nullptr);
}

bool fail(const char* line, snd_pcm_t* pcm) {
  std::printf("%s\n", line);
  if (pcm != nullptr) snd_pcm_close(pcm);
  return false;
}

}  // namespace

int hal_audio_in_open() {
  if (g_in != nullptr) return 1;
  snd_pcm_t* pcm = nullptr;
  if (hal_audio_open_pcm(&pcm, kAudioInDevice, SND_PCM_STREAM_CAPTURE) < 0)
    return fail("input audio open error", nullptr);
  snd_pcm_hw_params_t* hw;
  snd_pcm_sw_params_t* sw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_alloca(&sw);
  unsigned rate = kAudioRate, period_time = 64000, buffer_time = 256000;
  int dir = 0;
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return fail("input no configurations available", pcm);
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
    return fail("Access type not available for input", pcm);
  if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0)
    return fail("Sample format not available for input", pcm);
  if (snd_pcm_hw_params_set_channels(pcm, hw, kAudioChannels) < 0)
    return fail("Channels count not available for input", pcm);
  if (snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0) return fail("Rate not available for input", pcm);
  if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, &dir) < 0)
    return fail("Period size not available for input", pcm);
  if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, &dir) < 0)
    return fail("Buffer size not available for input", pcm);
  if (snd_pcm_hw_params(pcm, hw) < 0) return fail("Unable to install input hw params for input", pcm);
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_sw_params_current(pcm, sw);
  snd_pcm_sw_params_set_avail_min(pcm, sw, kAudioBlockFrames);
  if (snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0) return fail("Start input threshold not available", pcm);
  // A full ring stops the stream, so an overrun is seen and recovered rather
  // than silently overwriting sound that was never read.
  if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer) < 0)
    return fail("Stop input threshold not available", pcm);
  if (snd_pcm_sw_params(pcm, sw) < 0) return fail("unable to install input sw params", pcm);
  g_in = pcm;
  g_overruns = 0;
  g_silence_owed = 0;
  return 1;
}

int hal_audio_in_start() {
  if (g_in == nullptr) return -ENODEV;
  int err = snd_pcm_prepare(g_in);
  if (err >= 0) err = snd_pcm_start(g_in);
  g_origin_ms = dashcam::mono_ms();
  g_delivered = 0;
  g_silence_owed = 0;
  return err < 0 ? err : 0;
}

int hal_audio_in_read(void* buffer) {
  auto* out = static_cast<int16_t*>(buffer);
  snd_pcm_uframes_t done = 0;
  if (g_in == nullptr) {
    std::memset(buffer, 0, kAudioBlockBytes);
    return -1;
  }
  // Sound an overrun lost comes first, as silence of its length.
  if (g_silence_owed > 0) {
    snd_pcm_uframes_t n = static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(g_silence_owed, kAudioBlockFrames));
    std::memset(out, 0, n * kAudioChannels * kAudioBytesPerSample);
    g_silence_owed -= n;
    done = n;
  }
  bool waited = false;
  while (done < kAudioBlockFrames) {
    snd_pcm_sframes_t r = snd_pcm_mmap_readi(g_in, out + done * kAudioChannels, kAudioBlockFrames - done);
    if (r > 0) {
      done += static_cast<snd_pcm_uframes_t>(r);  // go on where the short read stopped
      waited = false;
      continue;
    }
    if (r == 0 || r == -EAGAIN) {
      if (waited) break;
      waited = true;
      snd_pcm_wait(g_in, 1000);
      continue;
    }
    std::printf("[%s:%d]read error: %s. cnt=%d\n", kSrc, __LINE__, snd_strerror(static_cast<int>(r)),
                static_cast<int>(r));
    if (r != -EPIPE && r != -EBADFD) break;
    if (r == -EPIPE) ++g_overruns;
    // Retried every millisecond; a device that stays broken for a second
    // ends this read (the loop calls again) instead of holding it for ever.
    int tries = 0;
    while (snd_pcm_prepare(g_in) < 0 && ++tries < 1000) sleep_1ms();
    if (tries == 1000) break;
    // Capture again at once: the silence below is handed out over the next
    // reads, and the microphone must not stand still meanwhile.
    snd_pcm_start(g_in);
    const uint64_t due = (dashcam::mono_ms() - g_origin_ms) * kAudioRate / 1000;
    const uint64_t have = g_delivered + done;
    g_silence_owed = due > have ? due - have : 0;
    if (r == -EPIPE)
      std::printf("[%s:%d] capture overrun #%u recovered: %llu frames of silence keep the sound in step\n", kSrc, __LINE__, g_overruns,
                  static_cast<unsigned long long>(g_silence_owed));
    // Silence for the lost stretch goes before what the restarted stream
    // brings; this call keeps what it already has.
    if (g_silence_owed > 0) {
      snd_pcm_uframes_t n =
          static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(g_silence_owed, kAudioBlockFrames - done));
      std::memset(out + done * kAudioChannels, 0, n * kAudioChannels * kAudioBytesPerSample);
      g_silence_owed -= n;
      done += n;
    }
  }
  g_delivered += kAudioBlockFrames;  // a short read is padded with silence below
  if (done < kAudioBlockFrames) {
    std::memset(out + done * kAudioChannels, 0, (kAudioBlockFrames - done) * kAudioChannels * kAudioBytesPerSample);
    return -1;
  }
  return 0;
}

uint32_t hal_audio_in_overruns() { return g_overruns; }

void hal_audio_in_forget_silence() {
  g_delivered += g_silence_owed;  // so that a later overrun owes only its own stretch
  g_silence_owed = 0;
}

void hal_audio_in_close() {
  if (g_in != nullptr) snd_pcm_close(g_in);
  g_in = nullptr;
  g_silence_owed = 0;
}

}  // namespace fenwix
