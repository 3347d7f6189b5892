// The SD card's faults: a card that is full, one that answers every write
// with an I/O error, and one pulled out of its slot. `boardsim card DIR ...`
// sets them on a board; every program that writes to the card asks here
// before its writes, so a fault takes effect under a running engine.
//
// Model: full: the card's free space reads 0 and every write to it fails
// with ENOSPC (the card is filled by something the engine does not own);
// eio: opening a card file for writing, writing and syncing fail with EIO;
// removed: the card's tree is moved out of the board (the mount point
// /mnt/SD0 is absent, so nothing can be created where the card was) and the
// writes of files still open on it fail with EIO. Reads are never faulted.
// The faults live under DIR/board/card (one file per fault, the pulled card's
// tree in DIR/board/card/media), so they hold across processes and restarts.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace board {

constexpr const char* kCardMount = "/mnt/SD0";

// True for a logical path on the card (/mnt/SD0 or below it).
bool on_card(std::string_view logical);

struct CardFaults {
  bool full = false;
  bool eio = false;
  bool removed = false;
  bool stall = false;  // every write and sync waits until it is lifted
};
// The faults of the board in board::root() (none on a real-board build).
CardFaults card_faults();

// The errno a write to the card gets now, 0 when it may go ahead: EIO while
// I/O errors are on or the card is out, ENOSPC while it is full.
int card_write_errno();

// pwritev / write / fsync for a descriptor of a card file: the fault, if
// any, as -1 with errno, else the system call.
ssize_t card_pwritev(int fd, const iovec* iov, int n, off_t pos);
ssize_t card_write(int fd, const void* data, size_t len);
int card_fsync(int fd);
// open() of a logical path: a card path opened for writing or created gets
// the card's write fault; the path is mapped with board::path().
int card_open(std::string_view logical, int flags, mode_t mode = 0);
// openat() of a name in a card folder's descriptor, with the same fault.
int card_openat(int dirfd, const char* name, int flags, mode_t mode = 0);

// The card's size and free bytes (board/card_size.h for a card path,
// statfs elsewhere; free 0 while the card is full). -1 with errno (ENOENT
// while the card is out).
int card_space(std::string_view logical, uint64_t* capacity, uint64_t* free_bytes);

// ---- the board's side (boardsim card) ----
// Verbs on the board in `root`: "full" / "eio" / "stall" with on, "remove",
// "insert".
// Each returns 0, or -1 with *err set.
int card_set_fault(const std::string& root, std::string_view fault, bool on, std::string* err);
int card_remove(const std::string& root, std::string* err);
int card_insert(const std::string& root, std::string* err);
// The faults of the board in `root`.
CardFaults card_faults_of(const std::string& root);

}  // namespace board
