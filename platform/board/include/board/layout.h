// Laying out a fresh simulated board: the card, internal flash, device and
// attribute nodes with their defaults, the system font, the stand-in programs
// of the device and the journal.
#pragma once

#include <string>

namespace board {

// Lays out `dir` (created when missing). `stub` is the stand-in program to
// link under the device's outside-program names ("" to find boardstub next to
// the running program). Returns 0, or -1 with *err set.
int layout(const std::string& dir, const std::string& stub, std::string* err);

// The device's outside programs that the board provides as stand-ins, by
// logical path.
const char* const* standin_programs();

}  // namespace board
