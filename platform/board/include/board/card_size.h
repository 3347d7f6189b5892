// The SD card's own size. The board's card is a folder on this machine's
// disk; without a size of its own it would seem as large as the host's free
// space, and a long run would fill this machine before the quotas recycle
// anything. `boardsim layout DIR --card-size SIZE` (default 32 GiB, never
// more than the host's free space less kCardHostMargin) stores the size in
// DIR/board/card_size; the card's capacity is that size, its free space the
// size less what the card's files take, and never more than the host still
// has (less the margin).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace board {

constexpr uint64_t kDefaultCardBytes = 32ull << 30;
// Host space the card never takes.
constexpr uint64_t kCardHostMargin = 1ull << 30;

// "32G", "2GiB", "512M", "1073741824": bytes, or 0 when not a size.
uint64_t parse_card_size(std::string_view text);
// Stores the size of the card of the board in `root` (clamped to the host's
// free space less the margin); the stored size, or 0 with *err set.
uint64_t set_card_size(const std::string& root, uint64_t bytes, std::string* err);
// The stored size of the card of the board in `root` (the default when none
// was stored).
uint64_t card_size_of(const std::string& root);

// What the files of the card of the board in `root` take (allocated blocks).
uint64_t card_used_bytes(const std::string& root);

// Capacity and free bytes of the card holding `logical` (/mnt/SD0...), on the
// board of board::root(), before the card's faults (board::card_space, which
// programs use, adds them). 0, or -1 with errno (ENOENT: no card there).
int card_size_space(std::string_view logical, uint64_t* capacity, uint64_t* free_bytes);

}  // namespace board
