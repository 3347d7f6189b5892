// The card's own size: a layout keeps a size stored before (boardsim layout
// --card-size), and stores the default on a new board.
#include <filesystem>
#include <string>

#include "board/card_size.h"
#include "board/layout_steps.h"

namespace board {

int layout_card_size(const std::string& root, std::string* err) {
  if (std::filesystem::exists(root + "/board/card_size")) return 0;
  return set_card_size(root, kDefaultCardBytes, err) > 0 ? 0 : -1;
}

}  // namespace board
