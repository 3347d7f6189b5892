// Board layout of the SD card: its block devices with the usable card
// (board/card_image.h), unless the board already holds a card.
#include <sys/stat.h>

#include "board/card_image.h"
#include "board/layout_steps.h"

namespace board {

int layout_card(const std::string& root, std::string* err) {
  struct stat st{};
  if (::stat((root + kCardDisk).c_str(), &st) == 0 && st.st_size > 0) return 0;
  return card_make_image(root, "fat32-64k", err);
}

}  // namespace board
