// boardsim: lays out and runs the simulated board.
//   boardsim layout DIR   lay out a fresh board root in DIR
//   boardsim run DIR      start the device on the board in DIR
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/layout.h"
#include "boardsim/commands.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: boardsim layout DIR\n"
               "       boardsim run DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  const std::string dir = argv[2];
  if (cmd == "layout") {
    std::string err;
    if (board::layout(dir, "", &err) != 0) {
      std::fprintf(stderr, "boardsim layout: %s\n", err.c_str());
      return 1;
    }
    std::printf("board laid out in %s\n", dir.c_str());
    return 0;
  }
  if (cmd == "run") return boardsim::run_device(dir, argc - 3, argv + 3);
  return usage();
}
