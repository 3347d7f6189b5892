// The memory-card page: format the card now, the period of the format
// reminder, and how the card's recording space is split between
// continuous, parking and event recordings. The split is only shown while
// choosing; leaving stores it and tells fenwix's disk manager, which
// recomputes its quotas at once.
#pragma once

#include <cstdint>

#include "screens/SettingsScreen.h"

class SetMemoryCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/main_menu_set_mem.xml";
  static constexpr int kPresets = 4;
  SetMemoryCtrl();

  void getSysInfo() override;
  // Preset 0..3: the button's pictures and the three share labels; any
  // other preset leaves them as they are.
  void showDiskRatio(MMSWidget* ratio, int32_t preset);
  // MSG_UI_SET_MEMORYRATIO to the disk manager (mailbox 100).
  bool sendMemoryRatio(int32_t preset);

 protected:
  bool registerWidgets() override;
  void onButton(const std::string& name) override;
  bool storeChanges(SysInfo* record) override;
  void applyChanges() override;
  // The unit restarts after a format that never started: fenwix is already
  // stopped, so nothing records until the reboot.
  virtual void rebootAfterFailedFormat();

 private:
  void formatNow();
  MMSWidget* shares_[3] = {};  // "inf_ratio", "mot_ratio", "evt_ratio"
};
