// Layout steps of the board's areas (declared here, defined in
// src/layout_<area>.cpp, listed in src/layout.cpp). Each lays out its nodes
// under the absolute board root and returns 0, or -1 with *err set.
#pragma once

#include <string>

namespace board {

// The device's working directory /app (bin/fenwix, etc/) and the kernel
// nodes the engine's start-up tunes.
int layout_app(const std::string& root, std::string* err);
// The rear camera's presence and control nodes, the image processor's reset.
int layout_video(const std::string& root, std::string* err);

// Display and touch: dev/fb0, its sysfs nodes, the touch FIFO and controller.
int layout_gui(const std::string& root, std::string* err);

}  // namespace board
