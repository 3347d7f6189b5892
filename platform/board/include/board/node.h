// Reading and writing the board's attribute files (sysfs, procfs, GPIO and
// register nodes) under the board root: the "echo VALUE > NODE" of the device
// without a shell.
#pragma once

#include <string>
#include <string_view>

namespace board {

// Writes text to a node (truncating). Returns 0 or -errno.
int write_node(std::string_view logical, std::string_view text);
// Reads a whole node into *out. Returns 0 or -errno.
int read_node(std::string_view logical, std::string* out);
// Reads a node as an integer (first number in it). Returns 0 or -errno.
int read_node_int(std::string_view logical, long* out);
bool node_exists(std::string_view logical);

}  // namespace board
