// Speaker set-up at start-up: opens the sound output and records the speaker
// settings of the configuration in the sound layer.
#pragma once

#include <cstdint>

namespace fenwix {

// Speaker levels by volume index 0..9.
constexpr int kSpeakerLevels[] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};
constexpr int kSpeakerVolumeMax = 9;

// The level for a volume index; an index past the table takes its last level.
int speaker_level_for(int volume_index);

// Set-up with the configuration's System.bSpeakerOn and System.nSpeakerVolume.
int speaker_init();
// The same with explicit settings. Returns 0.
int speaker_init_with(int speaker_on, int volume_index);
// Closes the output again (for in-process harnesses).
void speaker_deinit();

}  // namespace fenwix
