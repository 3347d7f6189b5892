// debug.xml and the start-up checks.
#include "DebugConfig.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AppState.h"
#include "DeviceUtil.h"
#include "FileUtil.h"
#include "Log.h"
#include "board/clock.h"
#include "board/paths.h"

namespace {

const char* const kLog = "SysCtrl";

// The match is exact and case-sensitive, so "True", "1" and a missing attribute (null) all read as
// false.
bool is_true(const char* v) { return v != nullptr && std::strcmp(v, "true") == 0; }

struct Switch {
  const char* name;
  // A pointer to member lets one loop in parseDebugFunc set whichever field the table row names.
  AppWord AppState::*field;
};

constexpr Switch kBooleans[] = {
    {"temperature", &AppState::temperature},       {"nodelete", &AppState::nodelete},
    {"highTempNoCheck", &AppState::highTempNoCheck}, {"versionDebug", &AppState::versionDebug},
    {"debugGensor", &AppState::debugGensor},       {"twoMinute", &AppState::twoMinute},
};

// An attribute's text, freed with xmlFree.
struct Attr {
  xmlChar* v;
  // xmlGetProp returns an allocated copy, or null when the attribute is absent. The destructor
  // frees it, so an Attr must stay the only owner of its string.
  Attr(xmlNode* n, const char* name) : v(xmlGetProp(n, reinterpret_cast<const xmlChar*>(name))) {}
  ~Attr() { xmlFree(v); }
  const char* c() const { return reinterpret_cast<const char*>(v); }
};

// The type is checked first because child lists also hold text nodes, such as the white space
// between elements.
bool named(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

}  // namespace

// Unknown names are ignored. A name from the table with a null value turns its switch off, while
// tempCheckTimeSet with a null value keeps its current setting.
void parseDebugFunc(const char* name, const char* value) {
  if (name == nullptr) return;
  for (const Switch& s : kBooleans) {
    if (std::strcmp(name, s.name) == 0) {
      (appState.*s.field) = is_true(value) ? 1 : 0;
      return;
    }
  }
  if (std::strcmp(name, "tempCheckTimeSet") == 0 && value != nullptr) {
    // Decimal; anything unreadable or out of range counts as the floor.
    errno = 0;
    char* end = nullptr;
    long ms = std::strtol(value, &end, 10);
    // Too large a value falls back to 250 rather than to the upper limit: "3600000" is kept,
    // "3600001" gives 250. Trailing text is accepted, so "500ms" gives 500, and "100" is raised to
    // 250 below.
    if (end == value || errno != 0 || ms > 3600000) ms = 250;
    appState.tempCheckTimeSet = ms < 250 ? 250 : static_cast<int32_t>(ms);
  }
}

void loadDebugConfig() {
  if (!cockpit::pathExists(kDebugConfigPath)) return;
  LIBXML_TEST_VERSION
  const std::string file = board::path(kDebugConfigPath);
  // No network, no entity expansion, no DTD loading.
  xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    CLOG_AS(kLog, "Could not parse file: %s", kDebugConfigPath);
    return;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr) {
    CLOG_AS(kLog, "Could not parse file: %s", kDebugConfigPath);
    xmlFreeDoc(doc);
    return;
  }
  // A wrong root name is only logged; its children are still read.
  if (!named(root, "debug")) CLOG_AS(kLog, "invalid mapfile %s", kDebugConfigPath);
  for (xmlNode* f = root->children; f; f = f->next) {
    if (!named(f, "function")) continue;
    Attr fname(f, "name");
    if (fname.c() == nullptr || std::strcmp(fname.c(), "active") != 0) continue;
    for (xmlNode* s = f->children; s; s = s->next) {
      if (!named(s, "func")) continue;
      Attr n(s, "name"), v(s, "enable");
      parseDebugFunc(n.c(), v.c());
    }
  }
  xmlFreeDoc(doc);
}

int resetInvalidClock() {
  struct tm tm = board::wall_tm();
  // tm_mon counts from 0, so 6 is July: 30 June 2013 is reset, 1 July 2013 is kept.
  if (tm.tm_year + 1900 > 2013 || (tm.tm_year + 1900 == 2013 && tm.tm_mon >= 6)) return 0;
  tm.tm_year = 2013 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // The board clock holds local time as plain seconds (no zone applied).
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return -1;
  board::set_wall(t);
  // hwclock -w copies the system time to the hardware clock, so the new time has to be set before
  // this runs.
  runCommand({"/sbin/hwclock", "-uw"});
  ::sleep(1);
  std::printf("Date & Time Reset to July 1, 2013, 00:00:00AM \n");
  return 0;
}

void DumpSysinfo() {
  const SysInfo& s = appState.sysInfo;
  CLOG_AS(kLog, "\n============ LDWS PARAMETER =======================");
  CLOG_AS(kLog, "pSysInfo->ldwsOnSwitch      = %3d", s.ldwsOnSwitch);
  CLOG_AS(kLog, "pSysInfo->TopHLineYPoint    = %3d", s.TopHLineYPoint);
  CLOG_AS(kLog, "pSysInfo->BottomHLineYPoint = %3d", s.BottomHLineYPoint);
  CLOG_AS(kLog, "pSysInfo->lTireXPoint       = %3d", s.lTireXPoint);
  CLOG_AS(kLog, "pSysInfo->rTireXPoint       = %3d", s.rTireXPoint);
}

// The caller must supply at least kOverlayTextSize bytes, as the array bound in the parameter is
// not enforced.
void setOverlayString(char overlayText[kOverlayTextSize]) {
  std::memset(overlayText, 0, kOverlayTextSize);
  FILE* f = std::fopen(board::path(kOverlayTextPath).c_str(), "r");
  if (f == nullptr) {
    std::perror("Error opening file");
    std::snprintf(overlayText, kOverlayTextSize, "%s", kDefaultOverlayText);
    return;
  }
  // fgets stores at most 20 characters here plus the terminator, so a longer first line is cut.
  char line[21] = {};
  if (std::fgets(line, sizeof line, f) == nullptr || line[0] == '\n' || line[0] == '\0') {
    std::snprintf(overlayText, kOverlayTextSize, "%s", kDefaultOverlayText);
  } else {
    // strcspn gives the index of the first line-end character, 3 for "ABC\r\n". Without one it
    // gives the length, and the write just repeats the terminator.
    line[std::strcspn(line, "\r\n")] = '\0';
    std::printf("%s\n", line);
    std::snprintf(overlayText, kOverlayTextSize, "%s", line);
    CLOG_AS(kLog, "%s", line);
  }
  std::fclose(f);
}
