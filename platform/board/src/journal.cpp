// Board journal, appended with O_APPEND so several processes may write.
#include "board/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"

namespace board {

// Appends lines to the journal file under the board root and reads them back split at newlines.
// Writing is best effort: with no root set, or when the file cannot be opened, the line is dropped
// without telling the caller. The root test comes before path(), which aborts a BOARD_SIM build
// that has no root.
void journal(std::string_view line) {
  if (root().empty()) return;
  const std::string p = path(kJournalPath);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l(line);
  l.push_back('\n');
  // Text and newline go out in one write, so O_APPEND puts both at the end together.
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

void journal_argv(const std::vector<std::string>& argv) { journal(join_words(argv)); }

std::vector<std::string> read_journal() {
  std::string all;
  std::vector<std::string> out;
  if (read_node(kJournalPath, &all) != 0) return out;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    // A last line without a newline is still returned.
    if (nl == std::string::npos) nl = all.size();
    out.emplace_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace board
