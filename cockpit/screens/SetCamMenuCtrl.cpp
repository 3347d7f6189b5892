// The camera page (SetCamMenuCtrl.h).
#include "screens/SetCamMenuCtrl.h"

#include <string>

#include "DeviceUtil.h"
#include "screens/OptionItems.h"

// Shows four camera options as groups of buttons and turns the chosen items back into stored
// words. getSysInfo puts the stored words on the buttons, and storeChanges reads the buttons back
// and keeps a copy of the old record. applyChanges sets the new record against that copy, so it
// has to run after storeChanges. The zoom lives in appState, not in the record: it counts as a
// change but applyChanges does not handle it.
SetCamMenuCtrl::SetCamMenuCtrl() : SettingsScreen("SetCamMenuCtrl", kDialog) {}

bool SetCamMenuCtrl::registerWidgets() {
  setButtonsConnWidthLabel(screenWindow, "setting-front-bright", 4, "SET_NIGHT_BRIGHTNESS_01_STR", "",
                           "SET_NIGHT_BRIGHTNESS_02_STR", "", "SET_NIGHT_BRIGHTNESS_03_STR", "",
                           "SET_NIGHT_BRIGHTNESS_04_STR", "");
  setButtonsConnWidthLabel(screenWindow, "setting-back-tint", 3, "15%", "", "30%", "", "50%", "");
  setButtonsConnWidthLabel(screenWindow, "setting-front-zoom", 2, "FUNC_OFF", "", "FUNC_ON", "");
  setButtonsConnWidthLabel(screenWindow, "setting-back-reversal", 2, "DIRECT_VIEW", "", "REVERSE_VIEW", "");
  backReversalButton_ = screenWindow->findWidget("setting-back-reversal");
  return backReversalButton_ != nullptr;
}

// Each stored word is passed straight on as an item position, so the order of the labels in
// registerWidgets gives the stored numbers their meaning. Needs backReversalButton_ to have been
// found.
void SetCamMenuCtrl::getSysInfo() {
  const SysInfo* r = getSysInfoRecord();
  setButtonsConnItemPos("setting-front-bright", r->frontBright);
  setButtonsConnItemPos("setting-front-zoom", appState.frontZoom);
  setButtonsConnItemPos("setting-back-tint", r->backTint);
  setButtonsConnItemPos("setting-back-reversal", r->backReversal);
  // The mirror pictures carry the language's own script: Korean's, or the
  // Japanese set for every other language.
  const std::string dir =
      appState.tinyCfg.language == 0 ? "share/images/camera-setting/" : "share/images/camera-setting/japan/";
  const std::string n = dir + "camera setting-back-reversal-n.png", p = dir + "camera setting-back-reversal-p.png";
  // The selected state takes the same picture as the normal one, so only a press changes the look.
  backReversalButton_->setImageName(n, false);
  backReversalButton_->setSelImageName(n, false);
  backReversalButton_->setPressedImageName(p, false);
  backReversalButton_->setSelPressedImageName(p);
}

bool SetCamMenuCtrl::storeChanges(SysInfo* r) {
  // Copied before the record is written below; later the old words would be lost to applyChanges.
  before_ = *r;
  const int bright = itemOrWord(*this, "setting-front-bright", r->frontBright);
  const int zoom = itemOrWord(*this, "setting-front-zoom", appState.frontZoom);
  const int tint = itemOrWord(*this, "setting-back-tint", r->backTint);
  const int mirror = itemOrWord(*this, "setting-back-reversal", r->backReversal);
  // Compared before appState takes the new zoom, otherwise the two would always be equal.
  const bool zoomChanged = zoom != appState.frontZoom;
  appState.frontZoom = zoom;
  r->frontBright = bright;
  r->backTint = tint;
  r->backReversal = mirror;
  return zoomChanged || bright != before_.frontBright || tint != before_.backTint || mirror != before_.backReversal;
}

// Each camera setting that changed, in its order.
void SetCamMenuCtrl::applyChanges() {
  const SysInfo* r = getSysInfoRecord();
  if (r->frontBright != before_.frontBright) setNightBrightness(r->frontBright);
  if (r->backTint != before_.backTint) setRearCameraTint(r->backTint);
  if (r->backReversal != before_.backReversal) setRearCameraMirror(r->backReversal != 0);
}
