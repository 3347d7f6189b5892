// Device settings helpers: LEDs, backlight, touch controller, GPS power, the
// rear camera's mirror and presence reports, the microphone, the language.
#include <unistd.h>

#include <string>

#include "BaseCtrl.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "mmswindowmanager.h"

namespace {

const char* const kLog = "BaseCtrl";

// The number goes out as decimal text, so 80 reaches the node as the characters "80".
void echo(const char* node, int value) { echoToNode(node, std::to_string(value)); }

void sleep_ms(unsigned ms) { ::usleep(ms * 1000); }

struct Theme {
  int code;
  const char* name;
};
// The codes have gaps, so the table is searched and never indexed by code.
constexpr Theme kThemes[] = {{1, "Korea"}, {2, "default"}, {3, "Japan"}, {12, "China"}, {16, "Russia"}};

// Returns a pointer into the constant table, valid for the whole run, or nullptr for an unknown
// code; both callers turn that into "default".
const Theme* theme_of(int code) {
  for (const Theme& t : kThemes)
    if (t.code == code) return &t;
  return nullptr;
}

}  // namespace

void BaseCtrl::setFrontLed(int state) {
  if (state == 0 || state == 1) echo(nodes::kFrontLed, state);
}

// Patterns 1 to 4 are written as 2 to 5, because 0 and 1 on this node are plain off and on.
// Anything else turns the LED off (5 gives 0), whereas setFrontLed ignores a bad state.
void BaseCtrl::setFrontLedTwinkle(int pattern) { echo(nodes::kFrontLed, pattern >= 1 && pattern <= 4 ? pattern + 1 : 0); }

void BaseCtrl::setRearLed(int state) {
  if (state != 0 && state != 1) return;
  // The node goes to 0 before it goes to 1; for state 0 this write is the whole job.
  echo(nodes::kRearLed, 0);
  if (state == 1) echo(nodes::kRearLed, 1);
}

void BaseCtrl::setRearLedTwinkle(int pattern) {
  echo(nodes::kRearLed, 0);
  // Pattern 2 is written as 3; an unknown pattern leaves the LED off from the write above.
  if (pattern == 1 || pattern == 2) echo(nodes::kRearLed, pattern + 1);
}

void BaseCtrl::setBacklight(int level) {
  static constexpr int kLevels[] = {80, 130, 170, 210};
  // Compared unsigned: a negative level from a damaged record is "off", not
  // an index before the table.
  if (static_cast<unsigned>(level) <= 3) {
    echo(nodes::kBacklight, kLevels[level]);
    appState.lcdOn = 1;
  } else {
    // Level 4 and above ends here, and so does -1, which is 4294967295 once unsigned.
    echo(nodes::kBacklight, 0);
    appState.lcdOn = 0;
  }
}

void BaseCtrl::setTouchEnable(bool on) {
  echoToNode(nodes::kTouchController, on ? "i" : "d");
  // Only switching off waits, so the caller goes on 5 ms after the "d" was written.
  if (!on) sleep_ms(5);
}

void BaseCtrl::setTouchResume(bool on) {
  echoToNode(nodes::kTouchController, on ? "r" : "s");
  if (!on) sleep_ms(5);
}

void BaseCtrl::setGpsEnable(bool on) { echo(nodes::kGpsEnable, on ? 1 : 0); }

void BaseCtrl::setRearCameraMirror(bool on) { echo(nodes::kRearMirror, on ? 1 : 0); }

// While parked with front-camera-only parking the rear camera does not
// matter: neither report is armed.
static bool rear_camera_ignored() { return appState.sysInfo.parkRecSet == 0 && appState.accOn == 0; }

void BaseCtrl::setRearCameraPlugOutCheck(bool on) {
  if (rear_camera_ignored() || !on) {
    echo(nodes::kReportOutEnable, 0);
    return;
  }
  CLOG_AS(kLog, "Mux Rear Camera Out Clear");
  echo(nodes::kReportClear, 1);
  CLOG_AS(kLog, "Mux Rear Camera Report Enable");
  echo(nodes::kReportOutEnable, 1);
}

void BaseCtrl::setRearCameraPlugInCheck(bool on) {
  // This returns before the presence node is touched, so kRearCheck keeps its value while parked.
  if (rear_camera_ignored()) {
    echo(nodes::kReportInEnable, 0);
    return;
  }
  echo(nodes::kReportInEnable, on ? 1 : 0);
  echo(nodes::kRearCheck, on ? 1 : 0);
}

void BaseCtrl::setMicSwitch(int toggle) {
  if (toggle != 0 && toggle != 1) return;
  // The switch is inverted: toggle 0 writes 1 and lets the microphone through, toggle 1 writes 0
  // and mutes it. Both controls get the same value.
  const std::string v = toggle == 0 ? "1" : "0";
  runCommand({"/usr/bin/amixer", "cset", "numid=59", v});
  runCommand({"/usr/bin/amixer", "cset", "numid=66", v});
}

std::string BaseCtrl::getLanguageDir(int code) {
  const Theme* t = theme_of(code);
  return std::string(t ? t->name : "default") + "/";
}

void BaseCtrl::setLanguage(int code) {
  const Theme* t = theme_of(code);
  MMSWindowManager* wm = MMSWindowManager::instance();
  wm->getThemeManager()->setTheme(t ? t->name : "default");
  // Code 2 is the table's "default" entry, so theme and translation fall back together.
  wm->getTranslator()->setTargetLang(t ? code : 2);
}
