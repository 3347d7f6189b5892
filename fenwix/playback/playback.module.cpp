// Playback's wiring into the engine: the system loop's player and still
// capture entries.
#include "playback/playback.module.h"

#include "encoder/encoder.snapshot.h"
#include "playback/playback.manager.h"
#include "system/system.ops.h"

namespace fenwix {

int playback_module_init() {
  playback_init();
  SystemOps& ops = system_ops();
  ops.playback_start_file = playback_start_file;
  ops.playback_next_channel = playback_next_channel;
  ops.playback_stop = playback_stop;
  ops.playback_get_state = playback_get_state;
  ops.playback_set_state = playback_set_state;
  ops.playback_get_position = playback_get_position;
  ops.playback_seek = playback_seek;
  ops.snapshot_capture = snapshot_capture;
  return 1;
}

void playback_module_deinit() { playback_deinit(); }

}  // namespace fenwix
