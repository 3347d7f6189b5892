// Key offset for System V objects on the simulated board.
#include "board/ipc.h"

#include <cstdlib>

namespace board {

key_t ipc_key(int32_t device_key) {
#ifdef BOARD_SIM
  const char* off = std::getenv("BOARD_IPC_OFFSET");
  long o = off ? std::strtol(off, nullptr, 10) : 0;
  return static_cast<key_t>(device_key + o);
#else
  return static_cast<key_t>(device_key);
#endif
}

}  // namespace board
