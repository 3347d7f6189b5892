// Key offset for System V objects on the simulated board.
#include "board/ipc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace board {

key_t ipc_key(int32_t device_key) {
#ifdef BOARD_SIM
  const char* off = std::getenv("BOARD_IPC_OFFSET");
  if (off == nullptr || off[0] == '\0') return static_cast<key_t>(device_key);
  // A mistyped offset must not quietly fall back to the device's own keys,
  // where it would command whatever board runs on them.
  char* end = nullptr;
  errno = 0;
  const long long o = std::strtoll(off, &end, 10);
  const bool number = errno == 0 && end != off && *end == '\0' && o > INT32_MIN && o < INT32_MAX;
  const long long key = number ? o + device_key : 0;
  if (key <= 0 || key > INT32_MAX) {
    std::fprintf(stderr, "board: BOARD_IPC_OFFSET \"%s\" is not a usable key offset; refusing to guess\n", off);
    std::abort();
  }
  return static_cast<key_t>(key);
#else
  return static_cast<key_t>(device_key);
#endif
}

}  // namespace board
