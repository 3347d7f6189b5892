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

// The board's sound card as a program opens it: from the configuration above
// on the simulated board, by name on a real one. Each returns 0 or a negative
// ALSA error, with *err saying why when the board has no configuration.
int sound_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, std::string* err);
// Attaches the controls of card `card` to the mixer, which owns them from here.
int sound_mixer_attach(snd_mixer_t* mixer, const char* card, std::string* err);

}  // namespace board
