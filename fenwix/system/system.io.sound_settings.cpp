// Reading the sound settings out of the configuration record.
#include "system/system.io.sound_settings.h"

#if __has_include("system/system.config.h")
#include "system/system.config.h"
#define FENWIX_HAVE_CONFIG 1
#endif

namespace fenwix {

SoundSettings sound_settings_from_config() {
#ifdef FENWIX_HAVE_CONFIG
  return SoundSettings{GetSpeakerOn(), GetSpeakerVolume(), GetMicVolume(), GetRecordAudio(0)};
#else
  // Without the configuration module the record is all zeros.
  return SoundSettings{0, 0, 0, 0};
#endif
}

}  // namespace fenwix
