// Recording names (RecordingNames.h).
#include "screens/RecordingNames.h"

#include <regex.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "board/paths.h"

namespace recnames {

bool isRecordingName(const std::string& name) {
  static const char* const kPattern =
      "^[0-9]{8}+-[0-9]{6}+_[A-Z]{3}+_[A-Z]{1}[0-9]{1}.[A-Z]{2}[A-Z0-9]{1}$";
  static regex_t re;
  // Compiled once, on the first call; if that fails, every name is refused.
  static const bool ok = regcomp(&re, kPattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
  return ok && regexec(&re, name.c_str(), 0, nullptr, 0) == 0;
}

bool nameTime(const std::string& name, time_t* out) {
  if (!isRecordingName(name)) return false;
  // The fixed offsets step over the hyphen at 8: 20261223-120000 gives tm_year 126, tm_mon 11,
  // tm_mday 23 and tm_hour 12.
  auto num = [&](size_t at, size_t len) { return std::atoi(name.substr(at, len).c_str()); };
  struct tm t = {};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(4, 2) - 1;
  t.tm_mday = num(6, 2);
  t.tm_hour = num(9, 2);
  t.tm_min = num(11, 2);
  t.tm_sec = num(13, 2);
  // timegm would carry month 13 into January of the next year, so such fields are refused first.
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60)
    return false;
  // The board clock holds local time as its seconds, so no zone applies.
  *out = timegm(&t);
  return true;
}

std::vector<std::string> filesInWindow(const std::string& dir, time_t from, time_t to) {
  std::vector<std::string> out;
  std::error_code ec;
  // Through ec, a directory that cannot be opened gives an empty list, not an exception.
  for (const auto& e : std::filesystem::directory_iterator(board::path(dir), ec)) {
    const std::string n = e.path().filename().string();
    time_t t;
    if (nameTime(n, &t) && t >= from && t <= to) out.push_back(n);
  }
  // Directory order is unspecified; the leading date and time digits make this oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace recnames
