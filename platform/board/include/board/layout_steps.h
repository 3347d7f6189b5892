// Layout steps of the board's areas (declared here, defined in
// src/layout_<area>.cpp, listed in src/layout.cpp). Each lays out its nodes
// under the absolute board root and returns 0, or -1 with *err set.
#pragma once

#include <string>

namespace board {

// Writes a node's initial text at `host_path` (parents created), for the
// steps below; 0, or -1 with *err set.
int write_layout_file(const std::string& host_path, const char* text, std::string* err);

// The G-sensor attribute nodes with a resting sample.
int layout_gsensor(const std::string& root, std::string* err);
// The device's working directory /app (bin/fenwix, etc/) and the kernel
// nodes the engine's start-up tunes.
int layout_app(const std::string& root, std::string* err);
// The rear camera's presence and control nodes, the image processor's reset.
int layout_video(const std::string& root, std::string* err);
// The sound card: ALSA configuration and the codec's folder.
int layout_sound(const std::string& root, std::string* err);
// The text of that configuration for a board root and the plugins' folder.
std::string sound_config_text(const std::string& root, const std::string& plugins);

// The report driver: its input device (a FIFO) and arming nodes.
int layout_report(const std::string& root, std::string* err);

// The SD card's block devices (the usable card unless one is there).
int layout_card(const std::string& root, std::string* err);

// The attribute nodes of the image processor, the rear camera and the GPIO block.
int layout_controls(const std::string& root, std::string* err);

// The card's size (board/card_size), the default when none is stored yet.
int layout_card_size(const std::string& root, std::string* err);

// Display and touch: dev/fb0, its sysfs nodes, the touch FIFO and controller.
int layout_gui(const std::string& root, std::string* err);

}  // namespace board
