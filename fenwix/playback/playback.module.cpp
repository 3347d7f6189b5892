// Playback's start step: the player runs from the start-up on; the system
// loop calls it by name.
#include "playback/playback.module.h"

#include "playback/playback.manager.h"

namespace fenwix {

int playback_module_init() {
  playback_init();
  return 1;
}

void playback_module_deinit() { playback_deinit(); }

}  // namespace fenwix
