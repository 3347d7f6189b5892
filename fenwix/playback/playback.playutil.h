// Small routines of the playback: the H.264 key-frame test of the AVI frame
// reader and the decoder restart after a resolution change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

// 1 when the frame begins 00 00 00 01 67 (a start code and a sequence
// parameter set, which the encoder puts before every key frame), 0 when not
// (also for fewer than five bytes), -1 for no buffer.
int is_h264_sps(const uint8_t* buffer, size_t length);
// Sleeps `ms` when above 0 (interruptibly: a stop of the run cuts it short),
// then issues the decoder's reset request.
void decoder_restart(uint32_t ms);

}  // namespace fenwix
