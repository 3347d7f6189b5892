// The one path mapping of the simulated board: every absolute device path
// (/mnt/SD0, /nand1, /dev, /sys, /proc, /tmp, /usr/share/font, outside
// programs) lives under BOARD_ROOT. Names that are stored, sent or logged stay
// logical; map them only at the system call.
#pragma once

#include <string>
#include <string_view>

namespace board {

// The board root ("" on a real-board build).
const std::string& root();

// Checks BOARD_ROOT at program start. On the simulated board an unset or
// empty root, one that names this machine's / ("/", "//", "/tmp/..", a link
// to /) and one that is not an existing directory are refused: prints
// "<program>: ..." to stderr and returns false.
bool check_root(const char* program);

// True when `dir` is this machine's root directory under another spelling.
// A board root (BOARD_ROOT, boardsim layout DIR) must never be one.
bool names_host_root(std::string_view dir);

// Where an absolute logical path lives: BOARD_ROOT + path, with "." and ".."
// resolved as inside a chroot ("/mnt/SD0/../../etc" is the board's /etc), so
// no logical path leaves the board root. Relative paths
// (./etc/..., ./bin/fenwix) are returned unchanged. On the simulated board a
// missing root aborts the process rather than touch this machine.
std::string path(std::string_view logical);

// The logical name for a mapped path (strips the root), for log lines.
std::string logical(std::string_view mapped);

}  // namespace board
