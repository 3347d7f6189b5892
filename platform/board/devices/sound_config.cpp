// Loading the board's ALSA configuration (see devices/sound_config.h).
#include "devices/sound_config.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "board/paths.h"
#include "board/sound.h"

namespace board {

// Opens PCM streams and mixers against the board's own ALSA configuration in BOARD_SIM builds, and
// against ALSA's default one otherwise. Each configuration is loaded once per resolved path and
// shared, so callers must not free it and later edits to the file go unseen. A failed load is not
// remembered, so the next call tries again.
snd_config_t* sound_config(std::string* err) {
  static std::mutex mu;
  // Kept, not freed, and never destroyed: PCM and control handles may point
  // into them until the process ends.
  static auto* loaded = new std::map<std::string, snd_config_t*>;
  const std::string file = board::path(BOARD_SOUND_ALSA_CONF);
  std::lock_guard<std::mutex> lock(mu);
  auto it = loaded->find(file);
  if (it != loaded->end()) return it->second;
  snd_input_t* in = nullptr;
  int e = snd_input_stdio_open(&in, file.c_str(), "r");
  if (e < 0) {
    if (err) *err = "no sound configuration " + file + ": " + snd_strerror(e);
    return nullptr;
  }
  snd_config_t* conf = nullptr;
  e = snd_config_top(&conf);
  if (e >= 0) e = snd_config_load(conf, in);
  snd_input_close(in);
  if (e < 0) {
    // Not yet in the map, so no handle can point into it and it can be freed.
    if (conf) snd_config_delete(conf);
    if (err) *err = "bad sound configuration " + file + ": " + snd_strerror(e);
    return nullptr;
  }
  loaded->emplace(file, conf);
  return conf;
}

int sound_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, std::string* err) {
#ifdef BOARD_SIM
  snd_config_t* conf = sound_config(err);
  return conf == nullptr ? -ENODEV : snd_pcm_open_lconf(pcm, name, stream, 0, conf);
#else
  (void)err;
  return snd_pcm_open(pcm, name, stream, 0);
#endif
}

int sound_mixer_attach(snd_mixer_t* mixer, const char* card, std::string* err) {
#ifdef BOARD_SIM
  snd_config_t* conf = sound_config(err);
  snd_ctl_t* ctl = nullptr;
  snd_hctl_t* hctl = nullptr;
  int e = conf == nullptr ? -ENODEV : snd_ctl_open_lconf(&ctl, card, 0, conf);
  if (e >= 0) {
    e = snd_hctl_open_ctl(&hctl, ctl);
    // Closed by hand only here: once wrapped, the control handle belongs to hctl and closes with
    // it.
    if (e < 0) snd_ctl_close(ctl);
  }
  if (e >= 0) {
    e = snd_mixer_attach_hctl(mixer, hctl);
    if (e < 0) snd_hctl_close(hctl);
  }
  return e;
#else
  (void)err;
  return snd_mixer_attach(mixer, card);
#endif
}

}  // namespace board
