// System settings page 2 (SetSystemCtrl2.h).
#include "screens/SetSystemCtrl2.h"

#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "screens/OptionItems.h"
#include "screens/ToRecorder.h"

namespace {

// Entry i here goes with kMotionOff[i] and with kMotionTable entries 3i to 3i+2, so the three
// arrays must be reordered together.
constexpr uint32_t kMotionRegisters[5] = {0xE1B2, 0xE1B6, 0xE1BA, 0xE1BE, 0xE1C2};
// Register by register, levels 1, 2 and 3 of each; level 0 (and any other)
// is the row kMotionOff.
constexpr uint32_t kMotionTable[15] = {60, 60, 47, 18, 10, 0, 9, 6, 4, 23, 37, 60, 14, 19, 23};
constexpr uint32_t kMotionOff[5] = {60, 0, 4, 60, 23};

}  // namespace

SetSystemCtrl2::SetSystemCtrl2() : SettingsScreen("SetSystemCtrl2", kDialog) {
  // Must happen in the constructor, since page 1 looks for the signal as soon as its children
  // exist.
  makeBackSignal();
  // Puts the stored level into the registers at startup; applyChanges writes them only when the
  // level changes.
  setMotionSense(getSysInfoRecord()->motionSensitivity);
}

void SetSystemCtrl2::setMotionSense(int32_t level) {
  for (int i = 0; i < 5; ++i) {
    // Level 2 at i = 1 takes index 1 * 3 + 2 - 1 = 4, so 10 goes to 0xE1B6. Level 0 takes
    // kMotionOff[1], which is 0. The range check keeps other levels from indexing outside the
    // table.
    const uint32_t value = level >= 1 && level <= 3 ? kMotionTable[i * 3 + level - 1] : kMotionOff[i];
    // A failed write is logged and the loop goes on, so the registers can end up holding a mix of
    // old and new levels; the caller is not told.
    if (!nv2421_write_confirm(nodes::kIspWrite, kMotionRegisters[i], value))
      CLOG("0x%X Error", static_cast<unsigned>(kMotionRegisters[i]));
  }
}

bool SetSystemCtrl2::registerWidgets() {
  setButtonsConn(screenWindow, "system_up_page", 1);
  setButtonsConnWidthLabel(screenWindow, "parking_impact", 5, "SET_SENSITIVITY_01_STR", "", "SET_SENSITIVITY_03_STR", "",
                           "SET_SENSITIVITY_04_STR", "", "SET_SENSITIVITY_05_STR", "", "SET_SENSITIVITY_06_STR", "");
  setButtonsConnWidthLabel(screenWindow, "parking_rec_quality", 3, "SET_QUALITY_HIGH", "", "SET_QUALITY_NORMAL", "",
                           "SET_QUALITY_LOW", "");
  setButtonsConnWidthLabel(screenWindow, "motion_sensitivity", 4, "SET_SENSITIVITY_01_STR", "", "SET_SENSITIVITY_03_STR",
                           "", "SET_SENSITIVITY_04_STR", "", "SET_SENSITIVITY_05_STR", "");
  // Keep the label order: parkedShutDown tests the stored parkRecSet against 2.
  setButtonsConnWidthLabel(screenWindow, "parking_rec_set", 3, "FRONT_RECORDE", "", "FRONT_REAR_RECORDE", "",
                           "FRONT_RECORDE_SYSTEMOFF", "");
  return true;
}

void SetSystemCtrl2::getSysInfo() {
  const SysInfo* r = getSysInfoRecord();
  setButtonsConnItemPos("parking_impact", r->parkingImpact);
  setButtonsConnItemPos("parking_rec_quality", r->parkingRecQuality);
  setButtonsConnItemPos("motion_sensitivity", r->motionSensitivity);
  setButtonsConnItemPos("parking_rec_set", r->parkRecSet);
}

bool SetSystemCtrl2::storeChanges(SysInfo* r) {
  // Copied before any field is overwritten. Both the result below and applyChanges compare against
  // this copy, so storeChanges has to run first.
  before_ = *r;
  r->parkingImpact = itemOrWord(*this, "parking_impact", r->parkingImpact);
  r->parkingRecQuality = itemOrWord(*this, "parking_rec_quality", r->parkingRecQuality);
  r->motionSensitivity = itemOrWord(*this, "motion_sensitivity", r->motionSensitivity);
  r->parkRecSet = itemOrWord(*this, "parking_rec_set", r->parkRecSet);
  return r->parkingImpact != before_.parkingImpact || r->parkingRecQuality != before_.parkingRecQuality ||
         r->motionSensitivity != before_.motionSensitivity || r->parkRecSet != before_.parkRecSet;
}

void SetSystemCtrl2::applyChanges() {
  const SysInfo* r = getSysInfoRecord();
  using namespace dashcam;
  if (r->parkingImpact != before_.parkingImpact) screens::send(MSG_UI_PARK_GSENSOR_SENSORTIVITY, r->parkingImpact);
  if (r->parkingRecQuality != before_.parkingRecQuality) screens::send(MSG_UI_SET_PARK_QUALITY, r->parkingRecQuality);
  // The level itself goes only to the registers; the message carries just on or off. Level 3
  // writes the third value of each register and sends 1, level 0 writes kMotionOff and sends 0.
  if (r->motionSensitivity != before_.motionSensitivity) {
    setMotionSense(r->motionSensitivity);
    screens::send(MSG_UI_MOTION_SENSITIVITY, r->motionSensitivity > 0 ? 1 : 0);
  }
  if (r->parkRecSet != before_.parkRecSet) screens::send(MSG_UI_SET_PARK_REC, r->parkRecSet);
}

bool SetSystemCtrl2::parkedShutDown() {
  // Both conditions are needed: parkRecSet is 2 and accOn is 0. On true the shutdown event has
  // been sent and touch stays disabled, so the callers skip their own navigation.
  if (getSysInfoRecord()->parkRecSet != 2 || appState.accOn != 0) return false;
  setTouchEnable(false);
  MMSEvent e("VONKINPUTEVENT.PARKSHUTDOWN");
  e.send();
  return true;
}

void SetSystemCtrl2::runHandleInput() {
  MMSWidget* w = pressedWidget;
  const std::string name = w ? w->getName() : "";
  if (name == "common_home") {
    disableInput();
    // Stores first, so that parkedShutDown judges the parkRecSet just chosen here and not the
    // previous one.
    setSysInfo();
    if (!parkedShutDown()) goHome();
  } else if (name == "common_back") {
    setSysInfo();
    if (!parkedShutDown()) showCurrWindows(false);
  } else if (name == "system_up_page") {
    // Back to page 1 without storing.
    setTouchEnable(false);
    // The slot connected by page 1 runs inside emit, so page 1's hideOwnWindow(true) has finished
    // before this page hides itself.
    backSignal->emit(true);
    showCurrWindows(false);
    setTouchEnable(true);
  }
  // Reached for every name, including the empty one used when no widget was pressed, so the input
  // state is reset even if no branch ran.
  pressedWidget = nullptr;
  inputBusy = false;
}
