// Recording file names as the screens read them: "yyyymmdd-hhmmss_KKK_Xn.EXT"
// (the time the file was opened, on the unit's local clock). The browser
// lists only names of this form and filters event files by their name time;
// the live view's parking-event window uses the same base.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace recnames {

// Whether a base name is a recording's, matched without regard to case.
bool isRecordingName(const std::string& name);
// The name's time as board seconds (the board clock's own base, no zone);
// false for a name that is not a recording's or holds no real date.
bool nameTime(const std::string& name, time_t* out);
// The last part of a path ("" after a trailing slash; the path itself
// without one).
inline std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// The recordings in `dir` whose name time lies in [from, to], sorted by name.
std::vector<std::string> filesInWindow(const std::string& dir, time_t from, time_t to);

}  // namespace recnames
