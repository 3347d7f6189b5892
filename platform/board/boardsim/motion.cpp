// boardsim motion DIR front|rear|still: what the board's cameras see, for
// the multiplexer's motion detector (board/motion). "front" or "rear" is
// motion in front of that camera until "still".
#include <unistd.h>

#include <cstdio>
#include <string>

#include "boardsim/commands.h"
#include "devices/mux_motion.h"

namespace boardsim {

int motion(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[0];
  const std::string scene = argv[1];
  if (scene != "front" && scene != "rear" && scene != "still") return 2;
  if (::access((root + "/board").c_str(), W_OK) != 0) {
    std::fprintf(stderr, "boardsim motion: no board under %s (lay it out first)\n", root.c_str());
    return 1;
  }
  // Replaced by a rename, so the multiplexer never reads half a word.
  const std::string node = root + devices::kMotionScene;
  const std::string tmp = node + ".new";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr || std::fprintf(f, "%s\n", scene.c_str()) < 0 || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), node.c_str()) != 0) {
    std::fprintf(stderr, "boardsim motion: cannot write %s\n", node.c_str());
    return 1;
  }
  return 0;
}

}  // namespace boardsim
