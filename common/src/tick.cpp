// Millisecond tick on the monotonic clock.
#include "common/tick.h"

#include <ctime>

namespace dashcam {

// Turns the monotonic clock into milliseconds, and into 32-bit ticks that wrap at TICK_WRAP_MS.
uint64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t get_tick_ms() { return static_cast<uint32_t>(mono_ms() % TICK_WRAP_MS); }

uint32_t get_elapsed_ms(uint32_t earlier, uint32_t later) {
  if (earlier <= later) return later - earlier;
  // A later tick that is smaller means one wrap in between; longer gaps cannot be told apart.
  return later + TICK_WRAP_MS - earlier;
}

}  // namespace dashcam
