// Opening a PCM of the sound layer: on the simulated board from the board's
// own ALSA configuration, elsewhere from the system's.
#pragma once

#include <alsa/asoundlib.h>

namespace fenwix {

int hal_audio_open_pcm(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream);

}  // namespace fenwix
