// How the programs find the simulated board's sound card: the ALSA
// configuration that the board layout wrote under the board root, loaded as a
// private configuration (never this machine's alsa.conf).
#pragma once

#include <alsa/asoundlib.h>

#include <string>

namespace board {

// The board's configuration, loaded once per board root and kept for the
// process's life (ALSA handles opened from it may refer to it). nullptr with
// *err set when the board has no sound configuration.
snd_config_t* sound_config(std::string* err);

}  // namespace board
