// The LED page: how the front and the rear recording LED behave (dark, or
// lit while recording with a blink pattern for events). Leaving after a
// change switches both LEDs to their steady state.
#pragma once

#include "screens/SettingsScreen.h"

class SetLEDCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/set_led.xml";
  SetLEDCtrl();

  void getSysInfo() override;

 protected:
  bool registerWidgets() override;
  bool storeChanges(SysInfo* record) override;
  void applyChanges() override;
};
