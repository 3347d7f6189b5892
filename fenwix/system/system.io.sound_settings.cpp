// Reading the sound settings out of the configuration record.
#include "system/system.io.sound_settings.h"

#include "system/system.config.h"

namespace fenwix {

SoundSettings sound_settings_from_config() {
  return SoundSettings{GetSpeakerOn(), GetSpeakerVolume(), GetMicVolume(), GetRecordAudio(0)};
}

}  // namespace fenwix
