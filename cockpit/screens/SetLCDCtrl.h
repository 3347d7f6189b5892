// The display and power page: the parking time limit, the battery voltage
// that switches the unit off while parked, the backlight (previewed at each
// tap) and the display time-out; it opens the touch test. Switching the
// battery cut-off off asks first: no, or no answer, drops every change.
// The values are only stored: the system controller and the live view act
// on them the next time they look.
#pragma once

#include "screens/SettingsScreen.h"

class SetTouchCtrl;

class SetLCDCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/set_lcd.xml";
  static constexpr int kCutOff = 4;      // the cut-off item meaning "no cut-off"
  static constexpr int kNeverOff = 4;    // the display-off item meaning "never while ACC is on"
  SetLCDCtrl();
  ~SetLCDCtrl() override;

  void getSysInfo() override;
  SetTouchCtrl* touchCtrl() const { return touchCtrl_; }

 protected:
  bool registerWidgets() override;
  void onButton(const std::string& name) override;
  bool storeChanges(SysInfo* record) override;

 private:
  // The yes/no question before the cut-off is switched off; true for yes.
  bool confirmCutOff();
  SetTouchCtrl* touchCtrl_ = nullptr;
};
