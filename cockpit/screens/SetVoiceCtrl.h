// The sound page: the touch click (stored at each press), the speaker level
// (set in the codec at each press, stored on leaving and handed to the
// prompt player) and voice recording (stored on leaving, capture switched).
#pragma once

#include <atomic>

#include "screens/SettingsScreen.h"

class SetVoiceCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/main_menu_set_sound.xml";
  SetVoiceCtrl();

  void getSysInfo() override;
  // Flips at every stored change of the click on this showing.
  bool touchChanged() const { return touchChanged_; }

 protected:
  bool registerWidgets() override;
  void onButton(const std::string& name) override;
  bool storeChanges(SysInfo* record) override;
  void applyChanges() override;

 private:
  void setTouchVolum(int item);
  void setMicToggleImage(int item);

  MMSWidget* touchVolumButton_ = nullptr;
  std::atomic<bool> touchChanged_{false};
};
