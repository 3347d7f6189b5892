// The camera page: the front camera's night brightness and zoom, the rear
// camera's tint and mirror image. Shown at once on the buttons, applied to
// the cameras only when the page is left by back or home; the zoom is a
// run-time choice the live view sends fenwix when it is next shown.
#pragma once

#include "screens/SettingsScreen.h"

class SetCamMenuCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/main_menu_set_cam.xml";
  SetCamMenuCtrl();

  void getSysInfo() override;

 protected:
  bool registerWidgets() override;
  bool storeChanges(SysInfo* record) override;
  void applyChanges() override;

 private:
  MMSWidget* backReversalButton_ = nullptr;
  SysInfo before_{};  // the words as the save found them: what to apply
};
