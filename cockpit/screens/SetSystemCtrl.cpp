// System settings page 1 (SetSystemCtrl.h).
#include "screens/SetSystemCtrl.h"

#include "screens/OptionItems.h"
#include "screens/SetClockCtrl.h"
#include "screens/SetLCDCtrl.h"
#include "screens/SetLEDCtrl.h"
#include "screens/SetSystemCtrl2.h"
#include "screens/ToRecorder.h"

namespace {

// A child's back returns to this page: connect it where the child has one.
void linkBack(BaseCtrl* child, SettingsScreen* parent) {
  // A child that is not a SettingsScreen, or whose backSignal is null, is left unlinked. The
  // emitted bool is passed on to the parent's hideOwnWindow.
  if (auto* s = dynamic_cast<SettingsScreen*>(child); s && s->backSignal)
    s->backSignal->connect(sigc::mem_fun(*parent, &SettingsScreen::hideOwnWindow));
}

}  // namespace

SetSystemCtrl::SetSystemCtrl() : SettingsScreen("SetSystemCtrl", kDialog) {
  systemCtrl2_ = new SetSystemCtrl2();
  clockCtrl_ = new SetClockCtrl();
  ledCtrl_ = new SetLEDCtrl();
  lcdCtrl_ = new SetLCDCtrl();
  // Has to follow the constructors: SetSystemCtrl2 makes its backSignal while it is constructed,
  // and linkBack only connects a signal that already exists.
  for (BaseCtrl* c : {systemCtrl2_, clockCtrl_, ledCtrl_, lcdCtrl_}) linkBack(c, this);
}

SetSystemCtrl::~SetSystemCtrl() {
  // This page owns its children and deletes them in reverse creation order, so pointers taken from
  // the accessors end with it.
  delete lcdCtrl_;
  delete ledCtrl_;
  delete clockCtrl_;
  delete systemCtrl2_;
}

bool SetSystemCtrl::registerWidgets() {
  for (const char* link : {"system_down_page", "system_led", "system_lcd", "system_time"})
    setButtonsConn(screenWindow, link, 1);
  // Label order gives the stored number its meaning. Page 2's parking_impact skips
  // SET_SENSITIVITY_02_STR, so the same position can stand for different levels on the two pages.
  setButtonsConnWidthLabel(screenWindow, "driving_impact", 6, "SET_SENSITIVITY_01_STR", "", "SET_SENSITIVITY_02_STR",
                           "", "SET_SENSITIVITY_03_STR", "", "SET_SENSITIVITY_04_STR", "", "SET_SENSITIVITY_05_STR", "",
                           "SET_SENSITIVITY_06_STR", "");
  return true;
}

void SetSystemCtrl::getSysInfo() { setButtonsConnItemPos("driving_impact", getSysInfoRecord()->drivingImpact); }

void SetSystemCtrl::onButton(const std::string& name) {
  BaseCtrl* child = name == "system_down_page" ? systemCtrl2_
                    : name == "system_time"    ? clockCtrl_
                    : name == "system_led"     ? ledCtrl_
                    : name == "system_lcd"     ? lcdCtrl_
                                               : nullptr;
  // Option widgets such as driving_impact match no child and open nothing.
  if (child == nullptr) return;
  const bool page2 = child == systemCtrl2_;
  if (page2) setTouchEnable(false);
  openChild(child);
  if (page2) setTouchEnable(true);
}

bool SetSystemCtrl::storeChanges(SysInfo* r) {
  const int impact = itemOrWord(*this, "driving_impact", r->drivingImpact);
  // Compared before the record is overwritten. With 2 stored and 4 selected this is true and 4 is
  // kept; with 2 selected it is false.
  const bool changed = impact != r->drivingImpact;
  r->drivingImpact = impact;
  return changed;
}

// Reads the record, not the widget, so the new value must be stored before this runs.
void SetSystemCtrl::applyChanges() {
  screens::send(dashcam::MSG_UI_GSENSOR_SENSORTIVITY, getSysInfoRecord()->drivingImpact);
}
