// The key-frame test and the decoder restart.
#include "playback/playback.playutil.h"

#include "hal/orchard/hal_decoder.h"
#include "playback/playback.internal.h"

namespace fenwix {

int is_h264_sps(const uint8_t* b, size_t length) {
  if (b == nullptr) return -1;
  if (length < 5) return 0;
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && b[4] == 0x67 ? 1 : 0;
}

void decoder_restart(uint32_t ms) {
  if (ms > 0) playback_sleep(ms);
  hal_decoder_cmd44();
}

}  // namespace fenwix
