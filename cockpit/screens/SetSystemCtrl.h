// System settings page 1: the driving impact sensitivity, and the hub to
// the clock, LED, display and second system pages (each opened over this
// page; the page stays loaded, hidden, under them).
#pragma once

#include "screens/SettingsScreen.h"

class SetSystemCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/system_set1.xml";
  SetSystemCtrl();
  ~SetSystemCtrl() override;

  void getSysInfo() override;
  BaseCtrl* systemCtrl2() const { return systemCtrl2_; }
  BaseCtrl* clockCtrl() const { return clockCtrl_; }
  BaseCtrl* ledCtrl() const { return ledCtrl_; }
  BaseCtrl* lcdCtrl() const { return lcdCtrl_; }

 protected:
  bool registerWidgets() override;
  void onButton(const std::string& name) override;
  bool storeChanges(SysInfo* record) override;
  void applyChanges() override;

 private:
  // In their creation order (and with it ctrlList's).
  BaseCtrl* systemCtrl2_ = nullptr;
  BaseCtrl* clockCtrl_ = nullptr;
  BaseCtrl* ledCtrl_ = nullptr;
  BaseCtrl* lcdCtrl_ = nullptr;
};
