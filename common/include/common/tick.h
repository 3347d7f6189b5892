// The millisecond tick shared by both programs: 0..999,999, wrapping every
// 1,000,000 ms. It is taken from the monotonic clock, so moving the wall
// clock (fenwix does at the first GPS fix) never bends a measured span.
#pragma once

#include <cstdint>

namespace dashcam {

constexpr uint32_t TICK_WRAP_MS = 1000000;

uint32_t get_tick_ms();
// later - earlier, adding one wrap when the later tick is the smaller.
uint32_t get_elapsed_ms(uint32_t earlier, uint32_t later);
// Monotonic milliseconds that never wrap, for time-outs.
uint64_t mono_ms();

}  // namespace dashcam
