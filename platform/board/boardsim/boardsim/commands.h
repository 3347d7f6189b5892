// Sub-commands of boardsim beyond layout.
#pragma once

#include <string>

namespace boardsim {

// Starts the device's programs on the board in `dir` and waits for them.
int run_device(const std::string& dir, int argc, char** argv);

// G-sensor samples: "DIR rest [SECONDS]" or "DIR impact STRENGTH [AXIS]".
int gsensor(int argc, char** argv);

}  // namespace boardsim
