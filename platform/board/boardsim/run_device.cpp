// boardsim run: starts what exists of the device on a laid-out board.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "boardsim/commands.h"

namespace boardsim {

int run_device(const std::string& dir, int, char**) {
  setenv("BOARD_ROOT", dir.c_str(), 1);
  std::printf("board at %s: the device's programs are not built yet; the board is laid out\n",
              dir.c_str());
  return 0;
}

}  // namespace boardsim
