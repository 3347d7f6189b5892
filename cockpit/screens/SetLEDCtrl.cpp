// The LED page (SetLEDCtrl.h).
#include "screens/SetLEDCtrl.h"

#include "screens/OptionItems.h"

// Offers a row of five blink patterns for the front LED and a row of three for the rear, fills
// both from the settings record and stores the picks there; applyChanges reads that same record,
// so it must run after storeChanges.
SetLEDCtrl::SetLEDCtrl() : SettingsScreen("SetLEDCtrl", kDialog) { makeBackSignal(); }

bool SetLEDCtrl::registerWidgets() {
  setButtonsConnWidthLabel(screenWindow, "front_led_twinkle", 5, "LED_TWINKLE_01_STR", "", "LED_TWINKLE_02_STR", "",
                           "LED_TWINKLE_03_STR", "", "LED_TWINKLE_04_STR", "", "LED_TWINKLE_05_STR", "");
  setButtonsConnWidthLabel(screenWindow, "rear_led_twinkle", 3, "LED_TWINKLE_01_STR", "", "LED_TWINKLE_02_STR", "",
                           "LED_TWINKLE_03_STR", "");
  return true;
}

void SetLEDCtrl::getSysInfo() {
  const SysInfo* r = getSysInfoRecord();
  setButtonsConnItemPos("front_led_twinkle", r->frontLedTwinkle);
  setButtonsConnItemPos("rear_led_twinkle", r->rearLedTwinkle);
}

bool SetLEDCtrl::storeChanges(SysInfo* r) {
  const int front = itemOrWord(*this, "front_led_twinkle", r->frontLedTwinkle);
  const int rear = itemOrWord(*this, "rear_led_twinkle", r->rearLedTwinkle);
  // Compared before the two writes below, since afterwards the old words are gone.
  const bool changed = front != r->frontLedTwinkle || rear != r->rearLedTwinkle;
  r->frontLedTwinkle = front;
  r->rearLedTwinkle = rear;
  return changed;
}

// Both LEDs to their steady state, whichever changed.
void SetLEDCtrl::applyChanges() {
  const SysInfo* r = getSysInfoRecord();
  // Item 0 gives 0 and each higher item gives 1, so pattern 3 is sent as plain on.
  setFrontLed(r->frontLedTwinkle > 0 ? 1 : 0);
  setRearLed(r->rearLedTwinkle > 0 ? 1 : 0);
}
