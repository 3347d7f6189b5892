// The place of a screen of the menu's tree that this firmware does not have
// yet: it takes its place in ctrlList (so the creation order, and with it
// the event order, is already the tree's), and opening it only says so in
// the log; the menu stays where it is.
#pragma once

#include "BaseCtrl.h"

class NotBuiltScreen : public BaseCtrl {
 public:
  explicit NotBuiltScreen(const std::string& name);
  ~NotBuiltScreen() override;

  void createInputTimer() override {}
  void runHandleInput() override {}
  void startInputTimer() override {}
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  bool init() override { return false; }
  bool loadDialog() override { return false; }
  // Logs "<name> is not built yet"; nothing is shown.
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return false; }
};
