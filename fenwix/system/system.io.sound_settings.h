// The configuration's sound settings as the start-up set-ups read them.
#pragma once

namespace fenwix {

struct SoundSettings {
  int speaker_on;      // System.bSpeakerOn
  int speaker_volume;  // System.nSpeakerVolume, index 0..9
  int mic_volume;      // System.nMicVolume (only printed)
  int record_audio;    // Record.bAudio of channel 0
};

// From the configuration record as it stands (at start-up: before config.dat
// is loaded, so the record's initial contents).
SoundSettings sound_settings_from_config();

}  // namespace fenwix
