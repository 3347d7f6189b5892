// System settings page 2: the parking settings fenwix takes (impact while
// parked, parking quality, motion detection, what parking records), each
// sent when it changed; the motion-detection registers of the image
// processor are programmed here, also at every start. Leaving with "switch
// off while parked" chosen while the car is parked starts the shutdown.
#pragma once

#include <cstdint>

#include "screens/SettingsScreen.h"

class SetSystemCtrl2 : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/system_set2.xml";
  SetSystemCtrl2();

  void runHandleInput() override;
  void getSysInfo() override;
  // Writes the five motion-detection registers of a level (0..3; any
  // other is level 0's row), each read back; a failure is logged and the
  // next register written all the same.
  virtual void setMotionSense(int32_t level);

 protected:
  bool registerWidgets() override;
  bool storeChanges(SysInfo* record) override;
  void applyChanges() override;

 private:
  // Word 22 = 2 with ACC off: touch off and the shutdown event posted.
  bool parkedShutDown();
  // The words as they were when the save began: applyChanges sends those
  // that changed, in their order.
  SysInfo before_{};
};
