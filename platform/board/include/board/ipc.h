// System V keys and permissions. On the simulated board every key is shifted
// by BOARD_IPC_OFFSET (default 0) so that test runs live side by side.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace board {

// Queues and segments are created owner- and group-only: no other local user
// may command the recorder, read its reports or inject stamp text.
constexpr int kIpcMode = 0660;

// The key for a device key: device_key + BOARD_IPC_OFFSET on the simulated
// board. An offset that is not a whole number, or gives a key outside
// 1..INT32_MAX, aborts with a message instead of falling back to the
// device's own keys.
key_t ipc_key(int32_t device_key);

}  // namespace board
