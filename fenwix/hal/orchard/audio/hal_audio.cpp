// The sound layer's output side, the microphone gain and the status words.
#include "hal/orchard/audio/hal_audio.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "devices/sound_config.h"
#include "hal/orchard/audio/hal_audio_open.h"

namespace fenwix {
namespace {

std::mutex g_out_mutex;  // one writer at a time on the playback PCM
snd_pcm_t* g_out = nullptr;

std::mutex g_status_mutex;
HalAudioStatus g_status{};

void sleep_ms_local(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Writes `count` frames, continuing after short writes where they stopped.
// Called with the output mutex held.
void out_write(const int16_t* frames, snd_pcm_uframes_t count) {
  snd_pcm_avail_update(g_out);  // brings the state up to date (an underrun)
  snd_pcm_state_t st = snd_pcm_state(g_out);
  // After the start-up drop, a drain or an underrun: make it ready again.
  if (st == SND_PCM_STATE_SETUP || st == SND_PCM_STATE_XRUN) snd_pcm_prepare(g_out);
  snd_pcm_uframes_t done = 0;
  bool waited = false, recovered = false;
  while (done < count) {
    snd_pcm_sframes_t r = snd_pcm_mmap_writei(g_out, frames + done * kAudioChannels, count - done);
    if (r > 0) {
      done += static_cast<snd_pcm_uframes_t>(r);
      waited = false;
      continue;
    }
    if (r == 0 || r == -EAGAIN) {
      // No room: wait once for the device; a second stall gives up.
      if (waited) break;
      waited = true;
      snd_pcm_wait(g_out, 1000);
      continue;
    }
    int err = static_cast<int>(r);
    // Underrun or suspend: make the stream ready and write the rest of the
    // block once more; only a second failure in this block drops it.
    if (r == -EPIPE && !recovered) {
      err = snd_pcm_prepare(g_out);
      recovered = true;
      if (err == 0) continue;
    } else if (r == -ESTRPIPE && !recovered) {
      while ((err = snd_pcm_resume(g_out)) == -EAGAIN) sleep_ms_local(100);
      if (err < 0) err = snd_pcm_prepare(g_out);
      recovered = true;
      if (err == 0) continue;
    }
    std::printf("write error: drop...  why:%s ........................................\n", snd_strerror(err));
    break;
  }
  // With the start threshold at a full buffer a short sound would wait in a
  // prepared stream for ever; what has been written is started here.
  if (done > 0 && snd_pcm_state(g_out) == SND_PCM_STATE_PREPARED) snd_pcm_start(g_out);
}

}  // namespace

int hal_audio_open_pcm(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream) {
  std::string err;
  const int rc = board::sound_pcm_open(pcm, name, stream, &err);
  if (!err.empty()) std::fprintf(stderr, "hal/orchard/audio: %s\n", err.c_str());
  return rc;
}

int hal_audio_out_open() {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  if (g_out != nullptr) return 1;
  snd_pcm_t* pcm = nullptr;
  if (hal_audio_open_pcm(&pcm, kAudioOutDevice, SND_PCM_STREAM_PLAYBACK) < 0) return 0;
  snd_pcm_hw_params_t* hw;
  snd_pcm_sw_params_t* sw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_alloca(&sw);
  unsigned rate = kAudioRate, buffer_time = 256000, period_time = 64000;
  int dir = 0;
  snd_pcm_uframes_t buffer_size = 0, period_size = 0;
  bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
            snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) >= 0 &&
            snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
            snd_pcm_hw_params_set_channels(pcm, hw, kAudioChannels) >= 0 &&
            snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 &&
            snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, &dir) >= 0 &&
            snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, &dir) >= 0;
  if (ok) {
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
    snd_pcm_hw_params_get_period_size(hw, &period_size, &dir);
    if (buffer_size == 0) buffer_size = 8192;
    if (period_size == 0) period_size = 2048;
    ok = snd_pcm_hw_params(pcm, hw) >= 0 && snd_pcm_sw_params_current(pcm, sw) >= 0 &&
         snd_pcm_sw_params_set_avail_min(pcm, sw, period_size) >= 0 &&
         snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer_size) >= 0 &&
         snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_size) >= 0 && snd_pcm_sw_params(pcm, sw) >= 0;
  }
  if (!ok) {
    snd_pcm_close(pcm);
    return 0;
  }
  snd_pcm_drop(pcm);  // set up, not running
  g_out = pcm;
  return 1;
}

int hal_audio_play_buffer(const void* pcm, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(pcm);
  for (size_t off = 0; pcm != nullptr && off + kAudioBlockBytes <= bytes; off += kAudioBlockBytes) {
    // A whole block under the mutex: two players interleave by blocks.
    std::lock_guard<std::mutex> lock(g_out_mutex);
    if (g_out == nullptr) break;
    int16_t block[kAudioBlockFrames * kAudioChannels];
    std::memcpy(block, p + off, kAudioBlockBytes);
    out_write(block, kAudioBlockFrames);
  }
  return 0;
}

void hal_audio_out_drain() {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  if (g_out != nullptr) snd_pcm_drain(g_out);
}

void hal_audio_out_drop() {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  if (g_out != nullptr) snd_pcm_drop(g_out);
}

void hal_audio_out_close() {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  if (g_out != nullptr) snd_pcm_close(g_out);
  g_out = nullptr;
}

int SetAlsaADCPCMVolume(long level) {
  static const char* kElem = "ADC PCM";
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return -1;
  int err;
  std::string why;
  err = board::sound_mixer_attach(mixer, kAudioCtlCard, &why);
  if (err >= 0) err = snd_mixer_selem_register(mixer, nullptr, nullptr);
  if (err >= 0) err = snd_mixer_load(mixer);
  if (err < 0) {
    std::printf(" snd_mixer_find_selem Fail : %s\n", kElem);
    snd_mixer_close(mixer);
    return -1;
  }
  snd_mixer_selem_id_t* sid;
  snd_mixer_selem_id_alloca(&sid);
  snd_mixer_selem_id_set_index(sid, 0);
  snd_mixer_selem_id_set_name(sid, kElem);
  snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, sid);
  if (elem == nullptr) {
    std::printf(" snd_mixer_find_selem Fail : %s\n", kElem);
    snd_mixer_close(mixer);
    return -1;
  }
  long min = 0, max = 0;
  snd_mixer_selem_get_capture_volume_range(elem, &min, &max);
  err = snd_mixer_selem_set_capture_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, level);
  std::printf(">>>>> [%s:%d] devname:%s, SetAlsaADCPCMVolume(%ld), min:%ld, max:%ld\n", __func__, __LINE__,
              kAudioCtlCard, level, min, max);
  snd_mixer_close(mixer);
  if (err >= 0) {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_status.mic_level = level;
  }
  return err < 0 ? -1 : 0;
}

int hal_audio_mic_on() {
  SetAlsaADCPCMVolume(kMicGainOn);
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status.mic_on = 1;
  return 0;
}

int hal_audio_mic_off() {
  SetAlsaADCPCMVolume(kMicGainOff);
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status.mic_on = 0;
  return 0;
}

HalAudioStatus hal_audio_status() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  return g_status;
}

void hal_audio_set_speaker_status(int on, int level) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status.speaker_on = on;
  g_status.speaker_level = level;
}

}  // namespace fenwix
