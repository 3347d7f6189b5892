// The board journal: one line per outside action of the device (a command
// run, a module load, a reboot asked for), appended under the board root so
// tests and people can see what the device would have done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace board {

constexpr const char* kJournalPath = "/board/journal.log";

void journal(std::string_view line);
void journal_argv(const std::vector<std::string>& argv);
// The journal's lines, oldest first (for tests).
std::vector<std::string> read_journal();

}  // namespace board
