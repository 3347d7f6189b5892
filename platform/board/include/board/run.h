// The one command runner: outside programs run as argument vectors, never
// through a shell. On the simulated board argv[0] is looked up under the board
// root (absolute names mapped, bare names in /usr/bin, /bin, /sbin, /usr/sbin,
// /nand1 there) and the host's PATH is never used.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace board {

// Resolves argv[0] to the file to exec; "" when there is none.
std::string resolve_program(const std::string& name);

// Runs and waits. Returns the exit status, 128+signal when killed, -1 when
// the program could not be started (logged).
int run(const std::vector<std::string>& argv);
// Same, with standard output captured into *out.
int run_capture(const std::vector<std::string>& argv, std::string* out);
// Starts without waiting; returns the pid or -1. The caller reaps it.
pid_t spawn(const std::vector<std::string>& argv);

// "a b c": the command words for log lines.
std::string join_words(const std::vector<std::string>& argv);

}  // namespace board
