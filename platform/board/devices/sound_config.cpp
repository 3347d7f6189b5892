// Loading the board's ALSA configuration (see devices/sound_config.h).
#include "devices/sound_config.h"

#include <map>
#include <mutex>

#include "board/paths.h"
#include "devices/sound_board.h"

namespace board {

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
    if (conf) snd_config_delete(conf);
    if (err) *err = "bad sound configuration " + file + ": " + snd_strerror(e);
    return nullptr;
  }
  loaded->emplace(file, conf);
  return conf;
}

}  // namespace board
