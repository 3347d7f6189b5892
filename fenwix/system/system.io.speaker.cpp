// Speaker set-up.
#include "system/system.io.speaker.h"

#include <cstdio>

#include "hal/orchard/audio/hal_audio.h"
#include "system/system.io.sound_settings.h"

namespace fenwix {

// Turns the configuration's speaker switch and volume index into what the sound layer records,
// opening the output before the status and level are set. An index is held to 0..9 before the
// table lookup, so 14 uses entry 9, level 31.
int speaker_level_for(int volume_index) {
  if (volume_index < 0) volume_index = 0;
  if (volume_index > kSpeakerVolumeMax) volume_index = kSpeakerVolumeMax;
  return kSpeakerLevels[volume_index];
}

int speaker_init_with(int speaker_on, int volume_index) {
  hal_audio_out_open();
  // config.dat may hold any byte here; keep to the table.
  if (volume_index < 0) volume_index = 0;
  if (volume_index > kSpeakerVolumeMax) volume_index = kSpeakerVolumeMax;
  // Exactly 1 counts as on: 2 gives status 0 and prints mute:ON, though the level is still
  // recorded.
  const bool on = speaker_on == 1;
  hal_audio_set_speaker_status(on ? 1 : 0, speaker_level_for(volume_index));
  std::printf(">>>>> [%s:%d] audio Output status : mute:%s, volume:%d <<<<<\n", "speaker_init", __LINE__,
              on ? "OFF" : "ON", volume_index);
  std::fflush(stdout);
  return 0;
}

int speaker_init() {
  SoundSettings s = sound_settings_from_config();
  return speaker_init_with(s.speaker_on, s.speaker_volume);
}

void speaker_deinit() { hal_audio_out_close(); }

}  // namespace fenwix
